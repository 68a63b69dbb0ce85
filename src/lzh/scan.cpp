#include "lzh/scan.hpp"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/platform.hpp"

#if defined(__x86_64__)
uint32_t scan_lanes = __builtin_cpu_supports("avx2") ? 32 : 16;
#else
uint32_t scan_lanes = 1;
#endif

namespace {

// While more of the file may follow, a position is examined only with 101 bytes held from it:
// the last positions of a window wait for this many bytes of the next read.
constexpr uint32_t SCAN_CARRY = 100;
constexpr uint32_t MIN_CANDIDATE = 23; // bytes up to and including the name length, + 1
constexpr uint32_t LOOK_AHEAD = 21;    // the farthest offset that the bound reads
constexpr uint32_t GROUP = 64;         // positions tested at once by the wide filters
constexpr uint32_t GROUP_SPAN = GROUP + LOOK_AHEAD; // bytes that a group's wide loads read

const uint8_t* window; // the bytes being scanned: a span of a block, or the seam
uint32_t held;         // how many bytes of that buffer are the file's
scan_handlers handlers;

// Every read fills a whole block at an offset that is a multiple of its size, as a plain read
// loop would; the last positions of a block, whose bytes straddle two reads, are scanned
// here instead, from the bytes carried (fewer than SCAN_CARRY + GROUP) and the first SCAN_CARRY
// bytes of the next read.
uint8_t seam[2 * SCAN_CARRY + GROUP];

// Sums mod 256 of the first i held bytes, bytes past those held counted as zero. A window sums
// its first few checksums directly and builds this table only when it needs many, so that a
// checksum costs a bounded amount per position however many positions need one.
uint8_t prefix_sum[SCAN_WINDOW_SIZE + SCAN_CARRY + 1];
bool prefix_ready;
uint32_t direct_sums; // checksums summed directly in this window
constexpr uint32_t DIRECT_SUMS_MAX = 64;

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void start_window(const uint8_t* buffer, uint32_t count) {
    window = buffer;
    held = count;
    prefix_ready = false;
    direct_sums = 0;
}

// The sum of the h bytes at offsets 2 to h + 1 from index.
uint8_t checksum(uint32_t index, uint8_t h) {
    if (!prefix_ready && direct_sums < DIRECT_SUMS_MAX) {
        ++direct_sums;
        // Bytes past those held count as zero, so only the held ones are added.
        const uint32_t first = index + 2;
        const uint32_t count = first >= held ? 0 : (held - first < h ? held - first : h);
        const uint8_t* q = window + first;
        uint32_t sum = 0, i = 0;
#if defined(__x86_64__)
        __m128i wide = _mm_setzero_si128();
        for (; i + 16 <= count; i += 16)
            wide = _mm_add_epi64(
                wide, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)),
                                   _mm_setzero_si128()));
        sum = static_cast<uint32_t>(_mm_cvtsi128_si32(wide) + _mm_extract_epi16(wide, 4));
#endif
        for (; i < count; ++i) sum += q[i];
        return static_cast<uint8_t>(sum);
    }
    if (!prefix_ready) {
        uint8_t sum = 0;
        prefix_sum[0] = 0;
        for (uint32_t i = 0; i < held; ++i)
            prefix_sum[i + 1] = sum = static_cast<uint8_t>(sum + window[i]);
        std::memset(prefix_sum + held + 1, sum, sizeof prefix_sum - held - 1);
        prefix_ready = true;
    }
    return static_cast<uint8_t>(prefix_sum[index + h + 2] - prefix_sum[index + 2]);
}

// A bound on the score: the method bytes, the range point counted twice (it opens the checksum
// point), the name length with 8-bit wrap-around, and the sizes taken as agreeing. Positions
// whose bound stays below 5 cannot be listed and are passed over.
bool may_score(const uint8_t* p) {
    int bound = (p[2] == '-') + (p[3] == 'l') + (p[4] == 'h') + ((p[5] | 1) == '1') +
                (p[6] == '-') +
                2 * (static_cast<uint8_t>(p[0] - MIN_CANDIDATE) <= SCAN_SIZE_MAX - MIN_CANDIDATE) +
                (static_cast<uint8_t>(p[21] + 22) == p[0]) + 1;
    return bound >= SCAN_MIN_SCORE || (handlers.every_level && p[2] == '-' && p[6] == '-');
}

// Scores every position of a group whose bit is set.
void score_lanes(uint64_t mask, uint32_t index, uint64_t position) {
    for (; mask != 0; mask &= mask - 1) {
        uint32_t lane = static_cast<uint32_t>(__builtin_ctzll(mask));
        score_candidate(index + lane, position + lane);
    }
}

#if defined(__x86_64__)
// The wide filters test a group in two steps. The bound reaches 5 only where at least two of
// the five method tests and the name-length test hold (the range test gives at most 2 of the 4
// points needed beyond the sizes), so a count of those six tests rejects nearly every group in
// one pass over its bytes, and the few positions that it keeps go to the scorer.
// The count starts at 126, so that bit 7 of a lane is set exactly where two or more tests hold.
constexpr char PAIR_BASE = 126;

// The bound of may_score for 16 positions at once: bit i is set when position i may score 5.
inline uint32_t may_score_16(const uint8_t* p) {
    auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i h = at(0);
    // Each test that holds gives -1 in its lane, so the sum is minus the bound less its 1.
    __m128i sum = _mm_add_epi8(is(at(2), '-'), is(at(3), 'l'));
    sum = _mm_add_epi8(sum, is(at(4), 'h'));
    sum = _mm_add_epi8(sum, is(_mm_or_si128(at(5), _mm_set1_epi8(1)), '1'));
    sum = _mm_add_epi8(sum, is(at(6), '-'));
    const __m128i offset = _mm_sub_epi8(h, _mm_set1_epi8(static_cast<char>(MIN_CANDIDATE)));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(SCAN_SIZE_MAX - MIN_CANDIDATE));
    const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(offset, limit), offset);
    sum = _mm_add_epi8(sum, _mm_add_epi8(in_range, in_range));
    sum = _mm_add_epi8(sum, _mm_cmpeq_epi8(_mm_add_epi8(at(21), _mm_set1_epi8(22)), h));
    // bound >= 5 means sum <= 1 - 5.
    __m128i possible = _mm_cmplt_epi8(sum, _mm_set1_epi8(2 - SCAN_MIN_SCORE));
    if (handlers.every_level)
        possible = _mm_or_si128(possible, _mm_and_si128(is(at(2), '-'), is(at(6), '-')));
    return static_cast<uint32_t>(_mm_movemask_epi8(possible));
}

// may_score_16 for 32 positions, on processors that have AVX2.
__attribute__((target("avx2"), always_inline)) inline uint32_t may_score_32(const uint8_t* p) {
#define AT(k) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (k)))
#define IS(v, c) _mm256_cmpeq_epi8((v), _mm256_set1_epi8(c))
    const __m256i h = AT(0);
    __m256i sum = _mm256_add_epi8(IS(AT(2), '-'), IS(AT(3), 'l'));
    sum = _mm256_add_epi8(sum, IS(AT(4), 'h'));
    sum = _mm256_add_epi8(sum, IS(_mm256_or_si256(AT(5), _mm256_set1_epi8(1)), '1'));
    sum = _mm256_add_epi8(sum, IS(AT(6), '-'));
    const __m256i offset = _mm256_sub_epi8(h, _mm256_set1_epi8(static_cast<char>(MIN_CANDIDATE)));
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(SCAN_SIZE_MAX - MIN_CANDIDATE));
    const __m256i in_range = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, limit), offset);
    sum = _mm256_add_epi8(sum, _mm256_add_epi8(in_range, in_range));
    sum = _mm256_add_epi8(sum, _mm256_cmpeq_epi8(_mm256_add_epi8(AT(21), _mm256_set1_epi8(22)), h));
    __m256i possible = _mm256_cmpgt_epi8(_mm256_set1_epi8(2 - SCAN_MIN_SCORE), sum);
    if (handlers.every_level)
        possible = _mm256_or_si256(possible, _mm256_and_si256(IS(AT(2), '-'), IS(AT(6), '-')));
#undef IS
#undef AT
    return static_cast<uint32_t>(_mm256_movemask_epi8(possible));
}

// The full bound of a group, for the last positions of a range, fewer than a group.
__attribute__((noinline)) uint64_t group_bound_sse2(const uint8_t* p) {
    return may_score_16(p) | static_cast<uint64_t>(may_score_16(p + 16)) << 16 |
           static_cast<uint64_t>(may_score_16(p + 32)) << 32 |
           static_cast<uint64_t>(may_score_16(p + 48)) << 48;
}

__attribute__((target("avx2"), noinline)) uint64_t group_bound_avx2(const uint8_t* p) {
    return may_score_32(p) | static_cast<uint64_t>(may_score_32(p + 32)) << 32;
}

// The pair count, for 16 positions. The constants are made opaque to the compiler, which would
// otherwise build them again in every pass of the loop; made opaque one by one, not as members
// of the struct, they stay in registers instead of passing through the stack.
struct narrow_constants {
    __m128i dash, ell, aitch, one, digit, name, base;
};

narrow_constants make_narrow() {
    __m128i dash = _mm_set1_epi8('-'), ell = _mm_set1_epi8('l'), aitch = _mm_set1_epi8('h');
    __m128i one = _mm_set1_epi8(1), digit = _mm_set1_epi8('1'), name = _mm_set1_epi8(22);
    __m128i base = _mm_set1_epi8(PAIR_BASE);
    __asm__("" : "+x"(dash), "+x"(ell), "+x"(aitch), "+x"(one));
    __asm__("" : "+x"(digit), "+x"(name), "+x"(base));
    return {dash, ell, aitch, one, digit, name, base};
}

inline __m128i pairs_16(const narrow_constants& k, const uint8_t* p) {
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    __m128i t = _mm_sub_epi8(k.base, _mm_cmpeq_epi8(at(2), k.dash));
    t = _mm_sub_epi8(t, _mm_cmpeq_epi8(at(3), k.ell));
    t = _mm_sub_epi8(t, _mm_cmpeq_epi8(at(4), k.aitch));
    t = _mm_sub_epi8(t, _mm_cmpeq_epi8(_mm_or_si128(at(5), k.one), k.digit));
    t = _mm_sub_epi8(t, _mm_cmpeq_epi8(at(6), k.dash));
    return _mm_sub_epi8(t, _mm_cmpeq_epi8(_mm_add_epi8(at(21), k.name), at(0)));
}

// The groups from p on, of groups, where the pair count reaches 2 somewhere: their numbers go to
// found and their positions where it does to lanes, in order; returns how many. Nothing is
// called from the loop, so that its constants stay in registers.
uint32_t pass_over_sse2(const uint8_t* p, uint32_t groups, uint32_t* found, uint64_t* lanes) {
    const narrow_constants k = make_narrow();
    uint32_t n = 0;
    for (uint32_t g = 0; g < groups; ++g, p += GROUP) {
        const __m128i t0 = pairs_16(k, p), t1 = pairs_16(k, p + 16);
        const __m128i t2 = pairs_16(k, p + 32), t3 = pairs_16(k, p + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(t0, t1), _mm_or_si128(t2, t3))) == 0)
            continue;
        found[n] = g;
        lanes[n++] = static_cast<uint64_t>(_mm_movemask_epi8(t0)) |
                     static_cast<uint64_t>(_mm_movemask_epi8(t1)) << 16 |
                     static_cast<uint64_t>(_mm_movemask_epi8(t2)) << 32 |
                     static_cast<uint64_t>(_mm_movemask_epi8(t3)) << 48;
    }
    return n;
}

struct wide_constants {
    __m256i dash, ell, aitch, one, digit, name, base;
};

__attribute__((target("avx2"), always_inline)) inline wide_constants make_wide() {
    __m256i dash = _mm256_set1_epi8('-'), ell = _mm256_set1_epi8('l'),
            aitch = _mm256_set1_epi8('h');
    __m256i one = _mm256_set1_epi8(1), digit = _mm256_set1_epi8('1'), name = _mm256_set1_epi8(22);
    __m256i base = _mm256_set1_epi8(PAIR_BASE);
    __asm__("" : "+x"(dash), "+x"(ell), "+x"(aitch), "+x"(one));
    __asm__("" : "+x"(digit), "+x"(name), "+x"(base));
    return {dash, ell, aitch, one, digit, name, base};
}

__attribute__((target("avx2"), always_inline)) inline __m256i pairs_32(const wide_constants& k,
                                                                       const uint8_t* p) {
#define AT(i) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (i)))
    __m256i t = _mm256_sub_epi8(k.base, _mm256_cmpeq_epi8(AT(2), k.dash));
    t = _mm256_sub_epi8(t, _mm256_cmpeq_epi8(AT(3), k.ell));
    t = _mm256_sub_epi8(t, _mm256_cmpeq_epi8(AT(4), k.aitch));
    t = _mm256_sub_epi8(t, _mm256_cmpeq_epi8(_mm256_or_si256(AT(5), k.one), k.digit));
    t = _mm256_sub_epi8(t, _mm256_cmpeq_epi8(AT(6), k.dash));
    return _mm256_sub_epi8(t, _mm256_cmpeq_epi8(_mm256_add_epi8(AT(21), k.name), AT(0)));
#undef AT
}

__attribute__((target("avx2"), always_inline)) inline __m256i any_32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// pass_over_sse2 with 32 lanes.
__attribute__((target("avx2"))) uint32_t pass_over_avx2(const uint8_t* p, uint32_t groups,
                                                        uint32_t* found, uint64_t* lanes) {
    const wide_constants k = make_wide();
    uint32_t g = 0, n = 0;
    // Two groups at a time, where a loop turn costs least; the last odd group alone.
    for (; g + 2 <= groups; g += 2, p += 2 * GROUP) {
        // Runs of zero bytes, common in disk images, fail every test: one look passes them over.
        // They are long, so the look is taken only where the first bytes are zero.
        const __m256i head = any_32(p);
        if (_mm256_testz_si256(head, head)) {
            __m256i any =
                _mm256_or_si256(_mm256_or_si256(any_32(p + 32), any_32(p + 64)), any_32(p + 96));
            any = _mm256_or_si256(any, any_32(p + GROUP + GROUP_SPAN - 32));
            if (_mm256_testz_si256(any, any)) continue;
        }
        const __m256i t0 = pairs_32(k, p), t1 = pairs_32(k, p + 32);
        const __m256i t2 = pairs_32(k, p + 64), t3 = pairs_32(k, p + 96);
        if (_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_or_si256(t0, t1), _mm256_or_si256(t2, t3))) == 0)
            continue;
        found[n] = g;
        lanes[n] = static_cast<uint32_t>(_mm256_movemask_epi8(t0)) |
                   static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(t1))) << 32;
        n += lanes[n] != 0;
        found[n] = g + 1;
        lanes[n] = static_cast<uint32_t>(_mm256_movemask_epi8(t2)) |
                   static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(t3))) << 32;
        n += lanes[n] != 0;
    }
    if (g < groups) {
        const __m256i low = pairs_32(k, p), high = pairs_32(k, p + 32);
        found[n] = g;
        lanes[n] = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                   static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
        n += lanes[n] != 0;
    }
    return n;
}

// Scores the positions first..end-1 of the window, the first of them at file offset position,
// a group at a time; the last positions, fewer than a group, as one group whose bytes past
// those held read as zero and whose lanes past end are dropped.
void scan_wide(uint32_t first, uint32_t end, uint64_t position) {
    const bool avx2 = scan_lanes == 32;
    const uint32_t groups = (end - first) / GROUP;
    // The groups are filtered first and their few kept positions scored afterwards, in order.
    uint32_t found[SCAN_WINDOW_SIZE / GROUP];
    uint64_t lanes[SCAN_WINDOW_SIZE / GROUP];
    const uint8_t* p = window + first;
    const uint32_t n =
        avx2 ? pass_over_avx2(p, groups, found, lanes) : pass_over_sse2(p, groups, found, lanes);
    for (uint32_t i = 0; i < n; ++i)
        score_lanes(lanes[i], first + found[i] * GROUP, position + found[i] * GROUP);
    const uint32_t index = first + groups * GROUP;
    const uint32_t rest = end - index;
    if (rest == 0) return;
    uint8_t tail[GROUP_SPAN] = {};
    std::memcpy(tail, window + index, held - index < GROUP_SPAN ? held - index : GROUP_SPAN);
    uint64_t mask = avx2 ? group_bound_avx2(tail) : group_bound_sse2(tail);
    mask &= (uint64_t{1} << rest) - 1;
    if (mask != 0) score_lanes(mask, index, position + groups * GROUP);
}

// The filter's pass over a whole block read ahead, which the reading threads make (it reads the
// block's bytes and scan_lanes alone): the groups of its examined positions that the pass keeps,
// as noted_groups lays them out, so that the scan of the block needs to score only those.
// A block that more may follow examines whole groups up to SCAN_CARRY bytes before its end.
uint32_t groups_of_block(uint32_t block_size) {
    return (block_size - SCAN_CARRY) / GROUP;
}

// notes: the count kept, then the lanes of each, then their group numbers in the block.
struct noted_groups {
    uint64_t count;
    const uint64_t* lanes;
    const uint32_t* found;
};

noted_groups read_notes(const void* notes, uint32_t block_size) {
    const auto* words = static_cast<const uint64_t*>(notes);
    const uint32_t most = groups_of_block(block_size);
    return {words[0], words + 1, reinterpret_cast<const uint32_t*>(words + 1 + most)};
}

uint32_t notes_size(uint32_t block_size) {
    return static_cast<uint32_t>((1 + groups_of_block(block_size)) * sizeof(uint64_t) +
                                 groups_of_block(block_size) * sizeof(uint32_t));
}

void examine_block(const uint8_t* bytes, uint32_t count, void* notes) {
    auto* words = static_cast<uint64_t*>(notes);
    const uint32_t most = groups_of_block(count);
    uint64_t* lanes = words + 1;
    auto* found = reinterpret_cast<uint32_t*>(words + 1 + most);
    words[0] = scan_lanes == 32 ? pass_over_avx2(bytes, most, found, lanes)
                                : pass_over_sse2(bytes, most, found, lanes);
}

// Scores the kept groups of the examined positions first..end-1 of a block (whole groups, a
// window's span), whose window starts at block offset at; *next is the first kept group not yet
// scored.
void score_noted(const noted_groups& kept, uint64_t* next, uint32_t at, uint32_t end,
                 uint64_t position) {
    const uint32_t last_group = end / GROUP;
    for (; *next < kept.count && kept.found[*next] < last_group; ++*next) {
        const uint32_t index = kept.found[*next] * GROUP;
        score_lanes(kept.lanes[*next], index - at, position + index);
    }
}
#endif

// Scores the positions first..end-1 of the window, the first of them at file offset position.
void scan_range(uint32_t first, uint32_t end, uint64_t position) {
    if (first >= end) return;
#if defined(__x86_64__)
    if (scan_lanes > 1) return scan_wide(first, end, position);
#endif
    for (uint32_t index = first; index < end; ++index)
        if (may_score(window + index)) score_candidate(index, position + (index - first));
}

// Hands a listed position to the handler; kept apart, so that the many positions rejected
// before it cost no frame for the candidate record.
__attribute__((noinline)) void report_candidate(uint32_t index, uint64_t position, int score,
                                                char method) {
    const uint8_t* p = window + index;
    scan_candidate c;
    c.position = position;
    c.score = static_cast<uint8_t>(score);
    c.method = method;
    c.held = held - index < SCAN_RECORD_SIZE ? held - index : SCAN_RECORD_SIZE;
    std::memcpy(c.bytes, p, c.held);
    std::memset(c.bytes + c.held, 0, SCAN_RECORD_SIZE - c.held);
    handlers.candidate(c, handlers.context);
}

} // namespace

void score_candidate(uint32_t index, uint64_t position) {
    const uint8_t* p = window + index;
    const uint8_t h = p[0];
    const uint8_t n = p[21];
    const bool in_range = h >= MIN_CANDIDATE && h <= SCAN_SIZE_MAX;
    const bool digit = p[5] == '0' || p[5] == '1';
    int score = in_range + (n + 22 == h) + (p[2] == '-') + (p[3] == 'l') + (p[4] == 'h') + digit +
                (p[6] == '-') + (get32(p + 7) <= get32(p + 11));
    // The checksum point is looked at only where it decides whether the position is listed, and
    // then for the score that a listed position reports.
    const bool decides = score == SCAN_MIN_SCORE - 1;
    if (in_range && decides && checksum(index, h) == p[1]) ++score;
    if (score < SCAN_MIN_SCORE) {
        // Levels 1 to 3 follow other rules, which their reader applies.
        if (handlers.every_level && p[2] == '-' && p[6] == '-' && p[20] - 1u < 3u)
            report_candidate(index, position, score, digit ? static_cast<char>(p[5]) : '?');
        return;
    }
    if (in_range && !decides && checksum(index, h) == p[1]) ++score;
    report_candidate(index, position, score, digit ? static_cast<char>(p[5]) : '?');
}

namespace {

// Whether the last sector that the scan tried was unreadable: a run of bad sectors is reported
// once, whatever blocks it spans.
bool in_bad_run;

// count bytes of the file from start into buffer again, a sector at a time, so that only the
// sectors that cannot be read are lost; those read as zeros, and the first of each run of them
// is reported.
void reread_in_sectors(int16_t handle, int64_t start, uint8_t* buffer, uint32_t count) {
    constexpr uint32_t SECTOR = 512;
    for (uint32_t at = 0; at < count; at += SECTOR) {
        const uint32_t n = count - at < SECTOR ? count - at : SECTOR;
        const uint64_t failures = failed_reads().count;
        seek_file(handle, start + at, SEEK_FROM_START);
        const int32_t got = read_file(handle, buffer + at, n);
        const bool failed = failed_reads().count != failures || got < static_cast<int32_t>(n);
        if (failed) {
            const uint32_t kept = got > 0 ? static_cast<uint32_t>(got) : 0;
            std::memset(buffer + at + kept, 0, n - kept);
            if (!in_bad_run) handlers.read_error(failed_reads(), handlers.context);
        }
        in_bad_run = failed;
    }
}

// Scores the first examined positions of a block of fresh bytes, a window's worth at a time,
// each with the bytes behind it that its last positions need; from the examiner's notes where
// they cover the block's examined groups (null: the filter runs here).
void scan_block(const uint8_t* bytes, uint32_t fresh, uint32_t examined, uint64_t position,
                const void* notes) {
#if defined(__x86_64__)
    noted_groups kept{};
    if (notes != nullptr && examined == groups_of_block(fresh) * GROUP)
        kept = read_notes(notes, fresh);
    else
        notes = nullptr;
    uint64_t next = 0;
#else
    notes = nullptr;
#endif
    for (uint32_t at = 0; at < examined; at += SCAN_WINDOW_SIZE) {
        const uint32_t span = examined - at < SCAN_WINDOW_SIZE ? examined - at : SCAN_WINDOW_SIZE;
        const uint32_t rest = fresh - at;
        start_window(bytes + at,
                     rest < SCAN_WINDOW_SIZE + SCAN_CARRY ? rest : SCAN_WINDOW_SIZE + SCAN_CARRY);
#if defined(__x86_64__)
        if (notes != nullptr) {
            score_noted(kept, &next, at, at + span, position);
            continue;
        }
#endif
        scan_range(0, span, position + at);
    }
}

} // namespace

void scan_file(int16_t handle, uint8_t* window_buffer, const scan_handlers& on,
               uint32_t block_size) {
    handlers = on;
    in_bad_run = false;
#if defined(__x86_64__)
    const block_examiner examiner{examine_block, notes_size(block_size)};
    const block_examiner* filter = scan_lanes > 1 ? &examiner : nullptr;
#else
    const block_examiner* filter = nullptr;
#endif
    const bool in_place = block_size > SCAN_WINDOW_SIZE && read_ahead(handle, block_size, filter);
    int64_t start = tell_position(handle); // of the block being read
    uint64_t position = 0; // file offset of the first position not yet examined; 64 bits: disk
                           // images pass 4 GB
    uint32_t carried = 0;  // bytes from position on, held at the start of the seam
    for (;;) {
        const uint64_t failures = failed_reads().count; // others may read the file between
        const uint8_t* bytes = window_buffer;
        const void* notes = nullptr;
        int32_t got = in_place ? read_block(handle, &bytes, &notes)
                               : read_file(handle, window_buffer, block_size);
        uint32_t fresh = got > 0 ? static_cast<uint32_t>(got) : 0;
        // A read that fails or brings nothing ends the scan as the end of the file does, unless
        // the handler takes read errors: then what could not be read counts as zeros, as a
        // rescue of a failing disk needs, and the scan goes on behind it. A block read ahead is
        // the last when it is short; a read of the handle's own asks the file's length.
        bool last = got <= 0 || (in_place ? fresh < block_size : at_eof(handle) != 0);
        if (handlers.read_error != nullptr && failed_reads().count != failures) {
            const int64_t length = file_length(handle);
            const int64_t rest = length - start;
            const uint32_t whole =
                rest < block_size ? static_cast<uint32_t>(rest > 0 ? rest : 0) : block_size;
            // The sectors before the bad one were read; the rest of the block is tried again.
            if (bytes != window_buffer) std::memcpy(window_buffer, bytes, fresh);
            bytes = window_buffer;
            notes = nullptr;
            if (fresh > 0) in_bad_run = false;
            if (whole > fresh)
                reread_in_sectors(handle, start + fresh, window_buffer + fresh, whole - fresh);
            fresh = whole;
            if (!in_place) seek_file(handle, start + fresh, SEEK_FROM_START);
            last = start + fresh >= length;
        } else if (fresh > 0) {
            in_bad_run = false;
        }
        start += in_place ? block_size : fresh;
        const uint32_t joined = fresh < SCAN_CARRY ? fresh : SCAN_CARRY;
        std::memcpy(seam + carried, bytes, joined);
        const uint32_t in_seam = carried + joined;
        // Positions need 101 bytes held, or 23 at the end of the file.
        const uint32_t need = last ? MIN_CANDIDATE - 1 : SCAN_CARRY;
        start_window(seam, in_seam);
        if (fresh < SCAN_CARRY) {
            // Everything not yet examined is in the seam.
            const uint32_t examined = in_seam > need ? in_seam - need : 0;
            scan_range(0, examined, position);
            position += examined;
            if (last) {
                position += in_seam - examined;
                break;
            }
            std::memmove(seam, seam + examined, in_seam - examined);
            carried = in_seam - examined;
        } else {
            scan_range(0, carried, position);
            position += carried;
            // The block examines whole groups; the rest of its positions go to the seam.
            uint32_t examined = fresh - need;
            if (!last) examined -= examined % GROUP;
            scan_block(bytes, fresh, examined, position, notes);
            position += examined;
            if (last) {
                position += fresh - examined;
                break;
            }
            carried = fresh - examined;
            std::memcpy(seam, bytes + examined, carried);
        }
        if (handlers.window != nullptr) handlers.window(position, handlers.context);
    }
    if (handlers.window != nullptr) handlers.window(position, handlers.context);
}

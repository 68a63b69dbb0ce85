#include "dov/scan.hpp"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "LZHUF/sink.hpp"
#include "dov/header.hpp"
#include "dov/messages.hpp"
#include "dov/run.hpp"
#include "platform/platform.hpp"

#if defined(__x86_64__)
uint32_t scan_lanes = __builtin_cpu_supports("avx2") ? 32 : 16;
#else
uint32_t scan_lanes = 1;
#endif

namespace {

// While more of the file may follow, a position is examined only with 101 bytes held from it,
// so the bytes not yet examined that move to the next window are at most this many.
constexpr uint32_t SCAN_CARRY = 100;
constexpr uint32_t MIN_CANDIDATE = 23; // bytes up to and including the name length, + 1

uint8_t* window = io_buffer; // the buffer that holds the file's bytes: io_buffer for dov
uint32_t held;               // fill count of the window
scan_handlers handlers;

// Sums mod 256 of the first i held bytes, bytes past those held counted as zero. A window sums
// its first few checksums directly and builds this table only when it needs many, so that a
// checksum costs a bounded amount per position however many positions need one.
uint8_t prefix_sum[IO_BUFFER_SIZE + SCAN_CARRY + 1];
bool prefix_ready;
uint32_t direct_sums; // checksums summed directly in this window
constexpr uint32_t DIRECT_SUMS_MAX = 64;

uint8_t held_byte(uint32_t index) {
    return index < held ? window[index] : 0;
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void start_window() {
    prefix_ready = false;
    direct_sums = 0;
}

// The sum of the h bytes at offsets 2 to h + 1 from index.
uint8_t checksum(uint32_t index, uint8_t h) {
    if (!prefix_ready && direct_sums < DIRECT_SUMS_MAX) {
        ++direct_sums;
        uint8_t sum = 0;
        for (uint32_t i = index + 2; i <= index + h + 1; ++i)
            sum = static_cast<uint8_t>(sum + held_byte(i));
        return sum;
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
    int bound =
        (p[2] == '-') + (p[3] == 'l') + (p[4] == 'h') + ((p[5] | 1) == '1') + (p[6] == '-') +
        2 * (static_cast<uint8_t>(p[0] - MIN_CANDIDATE) <= MAX_HEADER_SIZE - MIN_CANDIDATE) +
        (static_cast<uint8_t>(p[21] + 22) == p[0]) + 1;
    return bound >= SCAN_MIN_SCORE;
}

#if defined(__x86_64__)
constexpr uint32_t LOOK_AHEAD = 21; // the farthest offset that the bound reads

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
    const __m128i limit = _mm_set1_epi8(static_cast<char>(MAX_HEADER_SIZE - MIN_CANDIDATE));
    const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(offset, limit), offset);
    sum = _mm_add_epi8(sum, _mm_add_epi8(in_range, in_range));
    sum = _mm_add_epi8(sum, _mm_cmpeq_epi8(_mm_add_epi8(at(21), _mm_set1_epi8(22)), h));
    // bound >= 5 means sum <= 1 - 5.
    const __m128i possible = _mm_cmplt_epi8(sum, _mm_set1_epi8(2 - SCAN_MIN_SCORE));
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
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(MAX_HEADER_SIZE - MIN_CANDIDATE));
    const __m256i in_range = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, limit), offset);
    sum = _mm256_add_epi8(sum, _mm256_add_epi8(in_range, in_range));
    sum = _mm256_add_epi8(sum, _mm256_cmpeq_epi8(_mm256_add_epi8(AT(21), _mm256_set1_epi8(22)), h));
#undef IS
#undef AT
    const __m256i possible = _mm256_cmpgt_epi8(_mm256_set1_epi8(2 - SCAN_MIN_SCORE), sum);
    return static_cast<uint32_t>(_mm256_movemask_epi8(possible));
}

// Scores every position of a group whose bit is set.
void score_lanes(uint64_t mask, uint32_t index, uint64_t position) {
    for (; mask != 0; mask &= mask - 1) {
        uint32_t lane = static_cast<uint32_t>(__builtin_ctzll(mask));
        score_candidate(index + lane, position + lane);
    }
}

// Both loops test 64 positions at a time, since a group with a possible position is rare, and
// stop where their wide loads would pass the held bytes.
constexpr uint32_t GROUP = 64;

__attribute__((target("avx2"))) uint32_t scan_groups_avx2(uint32_t index, uint32_t end,
                                                          uint64_t position) {
    for (; index + GROUP <= end && index + GROUP + LOOK_AHEAD <= held;
         index += GROUP, position += GROUP) {
        const uint8_t* p = window + index;
        uint64_t mask = may_score_32(p) | static_cast<uint64_t>(may_score_32(p + 32)) << 32;
        if (mask != 0) score_lanes(mask, index, position);
    }
    return index;
}

uint32_t scan_groups_sse2(uint32_t index, uint32_t end, uint64_t position) {
    for (; index + GROUP <= end && index + GROUP + LOOK_AHEAD <= held;
         index += GROUP, position += GROUP) {
        const uint8_t* p = window + index;
        uint64_t mask = may_score_16(p) | static_cast<uint64_t>(may_score_16(p + 16)) << 16 |
                        static_cast<uint64_t>(may_score_16(p + 32)) << 32 |
                        static_cast<uint64_t>(may_score_16(p + 48)) << 48;
        if (mask != 0) score_lanes(mask, index, position);
    }
    return index;
}
#endif

// Scores the positions first..end-1 of the window, the first of them at file offset position.
void scan_range(uint32_t first, uint32_t end, uint64_t position) {
    uint32_t index = first;
#if defined(__x86_64__)
    if (scan_lanes == 32) index = scan_groups_avx2(index, end, position);
    if (scan_lanes == 16) index = scan_groups_sse2(index, end, position);
#endif
    // The few positions after the last full group go one by one.
    for (; index < end; ++index)
        if (may_score(window + index)) score_candidate(index, position + (index - first));
}

} // namespace

void score_candidate(uint32_t index, uint64_t position) {
    const uint8_t* p = window + index;
    const uint8_t h = p[0];
    const uint8_t n = p[21];
    const bool in_range = h >= MIN_CANDIDATE && h <= MAX_HEADER_SIZE;
    const char method = (p[5] == '0' || p[5] == '1') ? static_cast<char>(p[5]) : '?';
    const uint32_t original = get32(p + 11);
    int score = in_range + (n + 22 == h) + (p[2] == '-') + (p[3] == 'l') + (p[4] == 'h') +
                (method != '?') + (p[6] == '-') + (get32(p + 7) <= original);
    // The checksum point is looked at only where it decides whether the position is listed, and
    // then for the score that a listed position reports.
    const bool decides = score == SCAN_MIN_SCORE - 1;
    if (in_range && decides && checksum(index, h) == p[1]) ++score;
    if (score < SCAN_MIN_SCORE) return;
    if (in_range && !decides && checksum(index, h) == p[1]) ++score;

    scan_candidate c;
    c.position = position;
    c.score = static_cast<uint8_t>(score);
    c.method = method;
    c.held = held - index < HEADER_RECORD_SIZE ? held - index : HEADER_RECORD_SIZE;
    std::memcpy(c.bytes, p, c.held);
    std::memset(c.bytes + c.held, 0, HEADER_RECORD_SIZE - c.held);
    handlers.candidate(c, handlers.context);
}

void scan_file(int16_t handle, uint8_t* window_buffer, const scan_handlers& on) {
    window = window_buffer;
    handlers = on;
    held = 0;
    uint64_t position = 0; // 64 bits: disk images pass 4 GB
    uint32_t index = 0;
    for (;;) {
        int32_t got = read_file(handle, window + held, IO_BUFFER_SIZE - held);
        held += got > 0 ? static_cast<uint32_t>(got) : 0;
        start_window();
        index = 0;
        if (held > SCAN_CARRY) {
            index = held - SCAN_CARRY;
            scan_range(0, index, position);
            position += index;
        }
        // A read that fails or brings nothing ends the scan as the end of the file does.
        if (got <= 0 || at_eof(handle) != 0) break;
        std::memmove(window, window + index, held - index);
        held -= index;
        if (handlers.window != nullptr) handlers.window(position, handlers.context);
    }
    if (held >= MIN_CANDIDATE && index < held - (MIN_CANDIDATE - 1))
        scan_range(index, held - (MIN_CANDIDATE - 1), position);
    if (handlers.window != nullptr) handlers.window(position + (held - index), handlers.context);
    window = io_buffer;
}

namespace {

// dov's report: one line per candidate, in the syntax of the recovery argument.
void print_candidate(const scan_candidate& c, void* /*context*/) {
    const uint8_t h = c.bytes[0];
    const uint8_t n = c.bytes[21];
    const uint32_t original = get32(c.bytes + 11);
    char shown[SCAN_NAME_MAX + 1];
    int length = n < SCAN_NAME_MAX ? n : SCAN_NAME_MAX;
    for (int i = 0; i < length; ++i) {
        uint8_t b = c.bytes[22 + i];
        shown[i] = (b < 0x20 || b >= 0x80) ? '?' : static_cast<char>(b);
    }
    shown[length] = '\0';
    print(MSG_SCAN_LINE, static_cast<long>(c.position), static_cast<long>(c.position + h + 2u),
          static_cast<long>(c.position + n + 24u),
          static_cast<long>(original > 99999999 ? 0 : original), c.method, shown);
}

} // namespace

void scan_archive(int16_t handle) {
    print(MSG_SCANNING, visible(archive_path.c_str()).c_str());
    scan_file(handle, io_buffer, {print_candidate, nullptr, nullptr});
}

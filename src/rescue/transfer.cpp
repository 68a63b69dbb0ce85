#include "rescue/transfer.hpp"

#include <algorithm>
#include <cstring>

#include "lzh/header.hpp"
#include "platform/platform.hpp"
#include "rescue/member.hpp"
#include "rescue/output.hpp"
#include "rescue/salvage.hpp"
#include "rescue/verify.hpp"

namespace {

constexpr uint32_t CHUNK = 1u << 20;
constexpr uint32_t CHECK_CHUNK = 64u << 10;

alignas(64) uint8_t in_chunk[CHUNK];
alignas(64) uint8_t out_chunk[CHUNK];

} // namespace

bool lf_became_crlf(int16_t handle) {
    seek_file(handle, 0, SEEK_FROM_START);
    bool pairs = false;
    uint8_t before = 0; // the byte before the chunk
    for (;;) {
        // A lone LF comes within a few hundred bytes of almost any file, so the reads are short.
        const int32_t n = read_file(handle, in_chunk, CHECK_CHUNK);
        if (n <= 0) break;
        const uint8_t* p = in_chunk;
        const uint8_t* end = in_chunk + n;
        while ((p = static_cast<const uint8_t*>(std::memchr(p, 0x0A, end - p))) != nullptr) {
            const uint8_t previous = p == in_chunk ? before : p[-1];
            if (previous != 0x0D) {
                seek_file(handle, 0, SEEK_FROM_START);
                return false;
            }
            pairs = true;
            ++p;
        }
        before = in_chunk[n - 1];
    }
    seek_file(handle, 0, SEEK_FROM_START);
    return pairs;
}

int undo_crlf(int16_t handle, int slot, std::string* path, std::vector<uint64_t>* removed) {
    removed->clear();
    const int16_t copy = create_temporary(path);
    if (copy < 0) return -1;
    watch_temporary(slot, FOLDER_CURRENT, path->c_str());
    seek_file(handle, 0, SEEK_FROM_START);
    uint64_t written = 0;
    bool held_cr = false; // a CR ended the last chunk: whether it goes depends on the next byte
    bool failed = false;
    for (;;) {
        const int32_t n = read_file(handle, in_chunk, CHUNK);
        if (n <= 0) break;
        uint32_t out = 0;
        if (held_cr && in_chunk[0] != 0x0A) out_chunk[out++] = 0x0D;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = in_chunk[i];
            if (b == 0x0D && i + 1 == n) break; // decided with the next chunk
            if (b == 0x0D && in_chunk[i + 1] == 0x0A) continue;
            if (b == 0x0A && (i > 0 ? in_chunk[i - 1] == 0x0D : held_cr))
                removed->push_back(written + out);
            out_chunk[out++] = b;
        }
        held_cr = in_chunk[n - 1] == 0x0D;
        if (write_file(copy, out_chunk, out) != static_cast<int32_t>(out) && out > 0) {
            failed = true;
            break;
        }
        written += out;
    }
    if (!failed && held_cr) failed = write_file(copy, "\r", 1) != 1;
    const int code = platform_error;
    close_file(copy);
    seek_file(handle, 0, SEEK_FROM_START);
    if (failed) {
        remove_entry(FOLDER_CURRENT, path->c_str());
        watch_temporary(slot, FOLDER_CURRENT, nullptr);
        platform_error = code;
        return -1;
    }
    return 0;
}

uint64_t offset_before_undo(const std::vector<uint64_t>& removed, uint64_t at) {
    return at + static_cast<uint64_t>(std::lower_bound(removed.begin(), removed.end(), at) -
                                      removed.begin());
}

bool undone_within(const std::vector<uint64_t>& removed, uint64_t start, uint64_t end) {
    const auto first = std::lower_bound(removed.begin(), removed.end(), start);
    return first != removed.end() && *first < end;
}

namespace {

// The choices of CR positions tried for one member, and the bytes that their decodings may read.
constexpr uint64_t CHOICES_MAX = 100000;
constexpr uint64_t CHOICE_WORK = 256u << 20;
// The choices whose decoding may reach the CRC: each passes a wrong one with a chance of 2^-16.
constexpr uint32_t CRC_CHECKS_MAX = 64;
// The most CRs a member may have lost for a search.
constexpr uint32_t DROPPED_MAX = 64;
// How far past the bytes that a failed decoding used its damage may lie: a block header that it
// failed to read there, and the bytes that its input read ahead.
constexpr uint64_t FAILURE_REACH = 4096;

// Whether a member header may begin at p (its method's dashes and a level of 0 to 3).
bool header_at(const uint8_t* p) {
    int dicbit;
    return p[2] == '-' && p[6] == '-' && p[20] <= 3 &&
           method_kind(p + 2, &dicbit) != METHOD_UNKNOWN;
}

// C(n, k), or more than limit.
uint64_t choices(uint64_t n, uint64_t k, uint64_t limit) {
    uint64_t c = 1;
    for (uint64_t i = 0; i < k; ++i) {
        c = c * (n - i) / (i + 1);
        if (c > limit) return limit + 1;
    }
    return c;
}

// The attempt decoded from bytes held in memory, written unless dry.
attempt decode_held(file_run& run, const lzh_header& h, const decoding& d,
                    const std::vector<uint8_t>& bytes, const std::string& shown, bool dry) {
    rescue_options quiet = *run.options;
    quiet.dry_run = quiet.dry_run || dry;
    const rescue_options* options = run.options;
    const int16_t input = run.input;
    const uint64_t length = run.length;
    run.options = &quiet;
    run.input = open_memory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    run.length = bytes.size();
    attempt a;
    if (run.input > 0) a = try_data(run, true, h, d, 0, SLOT_FIRST, shown, false);
    close_file(run.input);
    run.options = options;
    run.input = input;
    run.length = length;
    return a;
}

} // namespace

bool restore_dropped_crs(file_run& run, const lzh_header& h, const decoding& d,
                         const std::string& shown, attempt* a) {
    if (h.packed < 2 || h.packed > SALVAGE_MAX || h.original > SALVAGE_MAX || a->data >= run.length)
        return false;
    // The member's data and what follows, far enough to find the next header in it.
    // Zeros where a read failed would be taken for the file's bytes: such data is not tried.
    const uint64_t failures = failed_reads().count;
    std::vector<uint8_t> held = read_data(run, a->data, saturating_add(h.packed, 32));
    if (failed_reads().count != failures) return false;
    const uint64_t span = held.size();
    held.resize(span + 32, 0);
    // How many bytes are missing: up to the next header, or to the end of the file.
    uint64_t missing = 0;
    const uint64_t to_end = run.length - a->data;
    if (h.packed > to_end - 1 && held[to_end - 1] == 0) {
        missing = h.packed - (to_end - 1); // before the byte that ends the archive
    } else if (h.packed > to_end) {
        missing = h.packed - to_end;
    } else {
        for (uint32_t k = 1; k <= DROPPED_MAX && k < h.packed; ++k) {
            if (header_at(held.data() + h.packed - k)) {
                missing = k;
                break;
            }
        }
    }
    if (missing == 0 || missing > DROPPED_MAX) return false;
    const uint64_t kept = h.packed - missing;
    std::vector<uint32_t> lfs;
    for (uint32_t i = 0; i < kept; ++i) {
        if (held[i] == 0x0D && i + 1 < kept && held[i + 1] == 0x0A) return false; // a CR LF stayed
        if (held[i] == 0x0A) lfs.push_back(i);
    }
    if (lfs.size() < missing) return false;
    // The decoding is the original's up to the first lost CR, so where a code failed, that CR's
    // LF is one of those before the place (a block header's length after it at most); a
    // decoding that reached the CRC bounds nothing.
    uint64_t firsts = lfs.size() - missing + 1;
    if (a->reason != "CRC mismatch") {
        const uint64_t reach = saturating_add(a->consumed, FAILURE_REACH);
        firsts = std::min<uint64_t>(firsts,
                                    std::upper_bound(lfs.begin(), lfs.end(), reach) - lfs.begin());
    }
    if (firsts == 0) return false;
    uint64_t count = 0;
    for (uint64_t first = 0; first < firsts && count <= CHOICES_MAX; ++first)
        count += choices(lfs.size() - first - 1, missing - 1, CHOICES_MAX);
    if (count > CHOICES_MAX) return false;
    // The decodings are work that a hostile file could ask for at every member: they are charged
    // as they are done, to the member and to the run. A wrong choice of a block method fails soon
    // after its CR, so its trials take a budget of their own; the other methods decode on to the
    // CRC at every trial and take theirs from the share of failed candidates.
    const bool localised = d.kind == METHOD_BLOCK;
    uint64_t& left = localised ? run.repair_left : run.overlap_left;
    const uint64_t budget = std::min(CHOICE_WORK, localised ? left : left / 2);
    uint64_t spent = 0;
    // Every choice of missing LFs, in order, each tried with its CRs put back.
    std::vector<uint32_t> pick(missing);
    for (uint32_t i = 0; i < missing; ++i) pick[i] = i;
    std::vector<uint8_t> bytes(h.packed), chosen;
    uint32_t checks = 0;
    for (;;) {
        uint64_t out = 0, from = 0;
        for (uint32_t i = 0; i < missing; ++i) {
            const uint32_t lf = lfs[pick[i]];
            std::memcpy(bytes.data() + out, held.data() + from, lf - from);
            out += lf - from;
            bytes[out++] = 0x0D;
            from = lf;
        }
        std::memcpy(bytes.data() + out, held.data() + from, kept - from);
        attempt tried = decode_held(run, h, d, bytes, shown, true);
        const uint64_t work = saturating_add(tried.consumed, tried.produced);
        left = less_size(left, work);
        spent = saturating_add(spent, work);
        if (spent > budget) return false;
        // A choice whose decoding reached the CRC is a check of 16 bits: one wrong choice in
        // 65,536 passes it, so few are made, and a repair must be the only choice that passes.
        if (tried.verdict == VERDICT_OK || tried.reason == "CRC mismatch") ++checks;
        if (checks > CRC_CHECKS_MAX) return false;
        if (tried.verdict == VERDICT_OK) {
            if (!chosen.empty()) return false;
            chosen = bytes;
        }
        // The next choice: the last index that can move moves, those after it follow it.
        int32_t i = static_cast<int32_t>(missing) - 1;
        while (i >= 0 && pick[i] == lfs.size() - missing + i) --i;
        if (i < 0 || (i == 0 && pick[0] + 1 >= firsts)) break;
        ++pick[i];
        for (uint32_t j = i + 1; j < missing; ++j) pick[j] = pick[j - 1] + 1;
    }
    if (chosen.empty()) return false;
    // The damaged output goes first: the repaired one is watched in the same slot.
    discard(run, *a);
    attempt written = decode_held(run, h, d, chosen, shown, false);
    if (written.verdict != VERDICT_OK) {
        discard(run, written);
        return false;
    }
    written.data = a->data;
    written.shortfall = missing;
    written.reason = "CRs had been dropped";
    *a = written;
    return true;
}

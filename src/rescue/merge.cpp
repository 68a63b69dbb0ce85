#include "rescue/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"
#include "rescue/output.hpp"
#include "rescue/report.hpp"

namespace {

// The copies of one member are all held in memory while they are combined.
constexpr uint64_t MAX_PACKED = 64u << 20;
constexpr uint64_t MAX_HELD = 128u << 20;
// An entry takes no more copies, so that a member is combined thrice at most.
constexpr size_t MAX_COPIES = 4;
constexpr uint64_t REGION_GAP = 8;
// A CRC of 16 bits passes a wrong combination once in 65536: the combinations decoded are few,
// so that a repair stays nearly as sure as a member that verified by itself.
constexpr uint32_t MAX_TRIES = 64;
constexpr uint64_t MAX_COMBINATIONS = 4096; // counted through, most of them skipped unread
constexpr uint64_t WORK_SHARE = 64;         // decoding work, in packed plus original sizes
// All repairs of a file together decode at most this share of its size, plus a constant: a
// member's sizes, which a hostile header chooses, bound one repair only.
constexpr uint64_t FILE_SHARE = 16;
constexpr uint64_t FILE_CONSTANT = 1u << 30;
// A decoding that fails on a bad code has read its bits within this many bytes past what its
// completed steps used (a block header is the longest step, under 2 KB): any combination that
// agrees with it before there fails alike.
constexpr uint64_t FAILURE_REACH = 4096;
constexpr uint64_t PACKED_SLACK = 2; // an LZHUF decoding's look-ahead, as in the verification
constexpr uint64_t EVERYTHING = UINT64_MAX;

block_state merge_block;

std::string key_of(const lzh_header& h) {
    std::string key(reinterpret_cast<const char*>(h.method), 5);
    for (uint64_t v : {h.original, h.packed, uint64_t{h.data_crc}})
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
    return key + header_path(h);
}

// The block decoder's input, from memory, and its output file.
struct block_memory {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t next;
    int16_t output;
};

int32_t read_memory(void* context, uint8_t* buffer, uint32_t count) {
    block_memory& in = *static_cast<block_memory*>(context);
    const uint64_t left = in.size - in.next;
    const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
    std::memcpy(buffer, in.bytes + in.next, n);
    in.next += n;
    return static_cast<int32_t>(n);
}

int write_handle(void* context, const uint8_t* bytes, uint32_t count) {
    const int16_t output = static_cast<block_memory*>(context)->output;
    return write_file(output, bytes, count) == static_cast<int32_t>(count) ? 0 : -1;
}

struct trial {
    bool finished = false; // decoded to the end, so that the CRC alone judged it
    bool verified = false;
    bool write_failed = false;
    uint64_t failed_before = EVERYTHING; // a failure that no byte from here on could have changed
    uint64_t produced = 0;
    uint64_t consumed = 0;
};

// Decodes the combined data into output (0: none), as the verification decodes a file's.
trial decode_packed(const lzh_header& h, const decoding& d, const std::vector<uint8_t>& packed,
                    int16_t output) {
    trial t;
    const uint64_t size = packed.size();
    if (d.kind == METHOD_STORED) {
        t.produced = t.consumed = size;
        t.finished = true;
        t.verified = size == h.packed &&
                     crc16_update(0, packed.data(), static_cast<uint32_t>(size)) == h.data_crc;
        if (output > 0 && size > 0)
            t.write_failed = write_file(output, packed.data(), static_cast<uint32_t>(size)) !=
                             static_cast<int32_t>(size);
        return t;
    }
    if (d.kind == METHOD_LZHUF) {
        const int16_t input = open_memory(packed.data(), static_cast<uint32_t>(size));
        if (input < 0) return t;
        clear_window();
        start_expansion(input, output, static_cast<uint32_t>(h.original));
        expand_report report;
        expand_bounded(std::min(h.packed + PACKED_SLACK, size), &report);
        out_handle = 0;
        close_file(input);
        t.produced = report.produced;
        t.consumed = report.consumed;
        t.finished = report.result == EXPAND_DONE;
        t.verified = report.result == EXPAND_DONE && crc_accum == h.data_crc &&
                     report.consumed <= h.packed + PACKED_SLACK;
        t.write_failed = report.result == EXPAND_WRITE_FAILED;
        return t;
    }
    block_memory files{packed.data(), size, 0, output};
    block_io io{read_memory, output > 0 ? write_handle : nullptr, &files};
    block_result r = block_decode(&merge_block, d.dicbit, h.original, size, io);
    t.produced = r.produced;
    t.consumed = r.consumed;
    t.finished = r.result == BLOCK_DONE;
    t.verified = r.result == BLOCK_DONE && r.crc == h.data_crc;
    t.write_failed = r.result == BLOCK_WRITE_FAILED;
    if (r.result == BLOCK_BAD_CODE || r.result == BLOCK_BAD_MATCH)
        t.failed_before = r.consumed + FAILURE_REACH;
    return t;
}

// The bytes of a copy, as many as its file holds of the packed data; a sector that cannot be
// read gives zeros, which the CRC then refuses as any other damage.
bool read_copy(const file_run& run, const merge_registry& registry, const merge_copy& c,
               uint64_t packed, std::vector<uint8_t>* out) {
    const bool here = c.file == run.file_index;
    const int16_t handle = here ? run.input : open_archive(registry.files[c.file].path.c_str());
    if (handle < 0) return false;
    const int64_t length = file_length(handle);
    const uint64_t end = length < 0 ? 0 : static_cast<uint64_t>(length);
    const uint64_t held = c.data >= end ? 0 : std::min(packed, end - c.data);
    out->assign(held, 0);
    uint64_t got = 0;
    seek_file(handle, static_cast<int64_t>(c.data), SEEK_FROM_START);
    while (got < held) {
        const uint64_t want = std::min<uint64_t>(held - got, 1u << 20);
        const int32_t n = read_file(handle, out->data() + got, static_cast<uint32_t>(want));
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) break;
        const uint64_t sector = ((c.data + got) / 512 + 1) * 512;
        got = std::min(held, sector - c.data);
        seek_file(handle, static_cast<int64_t>(c.data + got), SEEK_FROM_START);
    }
    out->resize(got);
    if (!here) close_file(handle);
    return got > 0;
}

// Per region, the copies that hold each of its distinct contents, those that most copies share
// first; only copies that reach past the region have a say in it.
std::vector<std::vector<std::vector<uint32_t>>>
variants_of(const std::vector<std::vector<uint8_t>>& copies,
            const std::vector<merge_region>& regions) {
    std::vector<std::vector<std::vector<uint32_t>>> all;
    for (const merge_region& r : regions) {
        std::vector<std::vector<uint32_t>> groups;
        for (uint32_t i = 0; i < copies.size(); ++i) {
            if (copies[i].size() < r.end) continue;
            auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
                return std::memcmp(copies[g[0]].data() + r.start, copies[i].data() + r.start,
                                   r.end - r.start) == 0;
            });
            if (same == groups.end())
                groups.push_back({i});
            else
                same->push_back(i);
        }
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        all.push_back(groups);
    }
    return all;
}

// A combination that some copy holds whole is that copy, which failed already.
bool is_a_copy(const std::vector<std::vector<std::vector<uint32_t>>>& variants,
               const std::vector<uint32_t>& choice, const std::vector<std::vector<uint8_t>>& copies,
               uint64_t size) {
    for (uint32_t i = 0; i < copies.size(); ++i) {
        if (copies[i].size() != size) continue;
        bool all = true;
        for (size_t r = 0; r < choice.size() && all; ++r) {
            const auto& g = variants[r][choice[r]];
            all = std::find(g.begin(), g.end(), i) != g.end();
        }
        if (all) return true;
    }
    return false;
}

// CRC-16/ARC starts at 0 and ends without an XOR, so it is linear: the CRC of data changed in
// one place is the data's XOR the CRC of the change alone, the rest zeros, and zeros before the
// change add nothing. Zeros after it act on the CRC as a linear map, of one bit per column.
struct crc_map {
    uint16_t column[16];
};

uint16_t apply(const crc_map& m, uint16_t crc) {
    uint16_t out = 0;
    for (int i = 0; i < 16; ++i)
        if ((crc >> i) & 1) out ^= m.column[i];
    return out;
}

// The CRC after count more zero bytes, by the map of one byte squared.
uint16_t after_zeros(uint16_t crc, uint64_t count) {
    crc_map step;
    const uint8_t zero = 0;
    for (int i = 0; i < 16; ++i)
        step.column[i] = crc16_update(static_cast<uint16_t>(1u << i), &zero, 1);
    for (; count > 0; count >>= 1) {
        if (count & 1) crc = apply(step, crc);
        crc_map twice;
        for (int i = 0; i < 16; ++i) twice.column[i] = apply(step, step.column[i]);
        step = twice;
    }
    return crc;
}

// Every combination of the regions' choices, those with the most copies behind them first.
std::vector<std::vector<uint32_t>>
combinations_of(const std::vector<std::vector<std::vector<uint32_t>>>& variants) {
    std::vector<std::vector<uint32_t>> all(1);
    for (const auto& v : variants) {
        std::vector<std::vector<uint32_t>> longer;
        for (const auto& c : all) {
            for (uint32_t k = 0; k < v.size(); ++k) {
                longer.push_back(c);
                longer.back().push_back(k);
            }
        }
        all.swap(longer);
    }
    auto rank = [](const std::vector<uint32_t>& c) {
        uint64_t sum = 0;
        for (uint32_t k : c) sum += k;
        return sum;
    };
    std::stable_sort(all.begin(), all.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return all;
}

void set_choice(const std::vector<std::vector<uint8_t>>& copies,
                const std::vector<merge_region>& regions,
                const std::vector<std::vector<std::vector<uint32_t>>>& variants,
                const std::vector<uint32_t>& choice, std::vector<uint8_t>* combined) {
    for (size_t r = 0; r < regions.size(); ++r)
        std::memcpy(combined->data() + regions[r].start,
                    copies[variants[r][choice[r]][0]].data() + regions[r].start,
                    regions[r].end - regions[r].start);
}

struct failure {
    size_t regions; // the regions before the point of failure
    std::vector<uint32_t> choice;
};

// Tries the combinations, likeliest first, until one verifies: true with it in *combined. Only
// a decoding that reaches the end is a test of the CRC; one that fails before leaves the
// combinations that agree with it up to there untried.
bool combine(const lzh_header& h, const decoding& d,
             const std::vector<std::vector<uint8_t>>& copies,
             const std::vector<merge_region>& regions, uint64_t* work_left,
             std::vector<uint8_t>* combined) {
    const auto variants = variants_of(copies, regions);
    uint64_t count = 1;
    for (const auto& v : variants) {
        count *= v.size();
        if (count > MAX_COMBINATIONS) return false;
    }
    size_t longest = 0;
    for (size_t i = 1; i < copies.size(); ++i)
        if (copies[i].size() > copies[longest].size()) longest = i;
    *combined = copies[longest];
    const uint64_t size = combined->size();
    // Stored data is its own output: each choice's change of the CRC is found once, and a
    // combination's CRC is theirs together.
    std::vector<std::vector<uint16_t>> change;
    uint16_t first = 0;
    if (d.kind == METHOD_STORED) {
        if (size != h.packed) return false;
        set_choice(copies, regions, variants, std::vector<uint32_t>(regions.size(), 0), combined);
        first = crc16_update(0, combined->data(), static_cast<uint32_t>(size));
        for (size_t r = 0; r < regions.size(); ++r) {
            const uint64_t length = regions[r].end - regions[r].start;
            const uint8_t* zero = copies[variants[r][0][0]].data() + regions[r].start;
            change.emplace_back();
            for (const auto& g : variants[r]) {
                std::vector<uint8_t> delta(
                    copies[g[0]].begin() + static_cast<std::ptrdiff_t>(regions[r].start),
                    copies[g[0]].begin() + static_cast<std::ptrdiff_t>(regions[r].end));
                for (uint64_t i = 0; i < length; ++i) delta[i] ^= zero[i];
                change.back().push_back(
                    after_zeros(crc16_update(0, delta.data(), static_cast<uint32_t>(length)),
                                size - regions[r].end));
            }
        }
    }
    const uint64_t budget = std::min(WORK_SHARE * (h.packed + h.original), *work_left);
    uint64_t work = 0;
    uint32_t tries = 0;
    std::vector<failure> failures;
    for (const std::vector<uint32_t>& choice : combinations_of(variants)) {
        const bool known = std::any_of(failures.begin(), failures.end(), [&](const failure& f) {
            return std::equal(f.choice.begin(),
                              f.choice.begin() + static_cast<std::ptrdiff_t>(f.regions),
                              choice.begin());
        });
        if (known || is_a_copy(variants, choice, copies, size)) continue;
        if (tries == MAX_TRIES || work > budget) return false;
        if (d.kind == METHOD_STORED) {
            ++tries;
            uint16_t crc = first;
            for (size_t r = 0; r < regions.size(); ++r) crc ^= change[r][choice[r]];
            if (crc != h.data_crc) continue;
            set_choice(copies, regions, variants, choice, combined);
            return true;
        }
        set_choice(copies, regions, variants, choice, combined);
        const trial t = decode_packed(h, d, *combined, 0);
        if (t.verified) return true;
        if (t.finished) ++tries;
        work += t.consumed + t.produced;
        *work_left -= std::min(*work_left, t.consumed + t.produced);
        size_t before = 0;
        while (before < regions.size() && regions[before].start < t.failed_before) ++before;
        if (before < regions.size()) failures.push_back({before, choice});
    }
    return false;
}

std::string copies_text(const file_run& run, const merge_registry& registry,
                        const std::vector<merge_copy>& used) {
    std::string text = "merged from the copies at ";
    for (size_t i = 0; i < used.size(); ++i) {
        if (i > 0) text += i + 1 == used.size() ? " and " : ", ";
        text += std::to_string(used[i].offset);
        if (used[i].file != run.file_index) text += " of " + registry.files[used[i].file].path;
    }
    return text;
}

} // namespace

std::vector<merge_region> differing_regions(const std::vector<std::vector<uint8_t>>& copies,
                                            uint64_t gap) {
    std::vector<merge_region> regions;
    if (copies.empty()) return regions;
    size_t longest = 0;
    for (size_t i = 1; i < copies.size(); ++i)
        if (copies[i].size() > copies[longest].size()) longest = i;
    const std::vector<uint8_t>& base = copies[longest];
    // Most of the data agrees: a chunk is looked at byte by byte only when it differs.
    constexpr uint64_t CHUNK = 4096;
    for (uint64_t at = 0; at < base.size(); at += CHUNK) {
        const uint64_t chunk_end = std::min<uint64_t>(at + CHUNK, base.size());
        const bool differs = std::any_of(copies.begin(), copies.end(), [&](const auto& c) {
            const uint64_t end = std::min<uint64_t>(chunk_end, c.size());
            return end > at && std::memcmp(c.data() + at, base.data() + at, end - at) != 0;
        });
        if (!differs) continue;
        for (uint64_t i = at; i < chunk_end; ++i) {
            const bool here = std::any_of(copies.begin(), copies.end(), [&](const auto& c) {
                return i < c.size() && c[i] != base[i];
            });
            if (!here) continue;
            if (!regions.empty() && regions.back().end + gap > i)
                regions.back().end = i + 1;
            else
                regions.push_back({i, i + 1});
        }
    }
    return regions;
}

void merge_start_file(merge_registry& registry, file_run& run) {
    run.merges = &registry;
    run.file_index = static_cast<uint32_t>(registry.files.size());
    registry.files.push_back({run.file, true, 0, 0});
}

void merge_end_file(merge_registry& registry, const file_run& run, uint32_t failures,
                    bool readable) {
    merge_file& f = registry.files[run.file_index];
    f.failures = failures;
    f.readable = readable;
}

bool merge_damage_left(const merge_registry& registry) {
    return std::any_of(registry.files.begin(), registry.files.end(),
                       [](const merge_file& f) { return f.failures > f.absolved; });
}

attempt merge_copies(file_run& run, const lzh_header& h, const decoding& d, uint64_t offset,
                     uint64_t data, int slot, bool write) {
    attempt a;
    a.data = data;
    a.slot = slot;
    merge_registry& registry = *run.merges;
    // Offsets in a copy read without a transfer's CRs are not the file's: its copies stay apart.
    if (h.packed == 0 || h.packed > MAX_PACKED || run.undone != nullptr) return a;
    merge_entry& entry = registry.members[key_of(h)];
    if (entry.repaired) {
        ++registry.files[run.file_index].absolved;
        return a;
    }
    if (entry.copies.size() >= MAX_COPIES) return a;
    const merge_copy self{run.file_index, offset, data, true};
    std::vector<merge_copy> used;
    std::vector<std::vector<uint8_t>> copies;
    for (const merge_copy& c : entry.copies) {
        if (c.file != run.file_index && !registry.files[c.file].readable) continue;
        if ((copies.size() + 2) * h.packed > MAX_HELD) break;
        copies.emplace_back();
        if (read_copy(run, registry, c, h.packed, &copies.back()))
            used.push_back(c);
        else
            copies.pop_back();
    }
    entry.copies.push_back(self);
    if (used.empty()) return a;
    copies.emplace_back();
    if (!read_copy(run, registry, self, h.packed, &copies.back())) return a;
    used.push_back(self);
    const std::vector<merge_region> regions = differing_regions(copies, REGION_GAP);
    std::vector<uint8_t> combined;
    if (registry.work_file != run.file_index + 1) {
        registry.work_file = run.file_index + 1;
        registry.work_left = FILE_SHARE * run.length + FILE_CONSTANT;
    }
    if (regions.empty() || !combine(h, d, copies, regions, &registry.work_left, &combined))
        return a;

    // The repair: the copies that went into it no longer count as damage.
    entry.repaired = true;
    entry.copies.pop_back();
    for (merge_copy& c : entry.copies) {
        const bool taken = std::any_of(used.begin(), used.end(), [&](const merge_copy& u) {
            return u.file == c.file && u.data == c.data;
        });
        if (taken && c.counted) {
            c.counted = false;
            ++registry.files[c.file].absolved;
        }
    }
    a.verdict = VERDICT_OK;
    a.reason = copies_text(run, registry, used);
    a.produced = h.original;
    a.consumed = h.packed;
    if (!write || !ready_directory(run)) return a;
    const int16_t output =
        create_watched(run.out->held, slot, ".dov-rescue-", ".tmp", &a.temporary);
    if (output < 0) {
        report_error(run.out->path, platform_error);
        run.out->failed = run.error = true;
        a.temporary.clear();
        return a;
    }
    const trial t = decode_packed(h, d, combined, output);
    const int code = platform_error;
    close_file(output);
    if (t.write_failed || !t.verified) {
        discard(run, a);
        a.verdict = VERDICT_UNWRITTEN;
        a.reason = "not written: " + error_text(code);
    }
    return a;
}

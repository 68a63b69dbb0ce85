// The salvage of damaged block-method members, against the plain decoder on the undamaged data:
// no byte is ever mapped good that differs from the original, the map covers the member in order,
// and on lha's members a damage that decoding meets gives back nearly all that an ideal salvage,
// told where the blocks are, could. A table of damages prints the shares; a small hand-made
// stream pins the exact ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "addbfcrc/addbfcrc.hpp"
#include "block/salvage.hpp"
#include "block_support.hpp"

using namespace blocktest;

namespace {

struct range {
    uint64_t offset, length;
    int state;
    bool operator==(const range&) const = default;
};

// What a salvage handed over: the member as a file of its size that starts as zeros, the
// unplaced runs, and every run's map.
struct salvaged {
    block_salvage_result r;
    bytes member;
    std::vector<bytes> runs;
    std::vector<std::vector<range>> maps; // by run
    bool out_of_order = false;
};

int take_bytes(void* context, uint32_t run, uint64_t offset, const uint8_t* b, uint32_t count) {
    salvaged* s = static_cast<salvaged*>(context);
    if (run == 0) {
        if (offset + count > s->member.size()) {
            s->out_of_order = true;
            return 0;
        }
        std::memcpy(s->member.data() + offset, b, count);
        return 0;
    }
    if (run > s->runs.size()) s->runs.resize(run);
    bytes& r = s->runs[run - 1];
    if (offset != r.size()) s->out_of_order = true;
    r.insert(r.end(), b, b + count);
    return 0;
}

int take_range(void* context, uint32_t run, uint64_t offset, uint64_t length, int state) {
    salvaged* s = static_cast<salvaged*>(context);
    if (run >= s->maps.size()) s->maps.resize(run + 1);
    s->maps[run].push_back({offset, length, state});
    return 0;
}

block_salvage_state* state() {
    static std::unique_ptr<block_salvage_state> s(new block_salvage_state);
    return s.get();
}

salvaged salvage(const bytes& data, int dicbit, uint64_t original, uint16_t crc) {
    salvaged s;
    s.member.assign(original, 0);
    block_salvage_io io{take_bytes, take_range, &s};
    s.r = block_salvage(state(), data.data(), data.size(), dicbit, original, crc, io);
    s.maps.resize(std::max<size_t>(s.maps.size(), 1 + s.runs.size()));
    return s;
}

// A map covers [0, length) in order, with no two neighbours in one state.
void expect_covers(const std::vector<range>& map, uint64_t length) {
    uint64_t at = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].offset, at) << "range " << i;
        EXPECT_GT(map[i].length, 0u) << "range " << i;
        if (i > 0) {
            EXPECT_NE(map[i].state, map[i - 1].state) << "range " << i;
        }
        at = map[i].offset + map[i].length;
    }
    EXPECT_EQ(at, length);
}

// Where a run's good bytes sit in the original: the offsets where its first stretch of good bytes
// occurs, kept when all its good bytes match there. The run's length when it has none good.
uint64_t place_of(const bytes& run, const std::vector<range>& map, const bytes& original) {
    const range* first = nullptr;
    for (const range& g : map)
        if (g.state == BLOCK_GOOD && (first == nullptr || g.length > first->length)) first = &g;
    if (first == nullptr) return 0;
    auto needle = run.begin() + static_cast<long>(first->offset);
    uint64_t n = std::min<uint64_t>(first->length, 64);
    for (auto at = original.begin();; ++at) {
        at = std::search(at, original.end(), needle, needle + static_cast<long>(n));
        if (at == original.end()) return UINT64_MAX;
        uint64_t start = static_cast<uint64_t>(at - original.begin());
        if (start < first->offset) continue;
        start -= first->offset;
        if (start + run.size() > original.size()) continue;
        bool all = true;
        for (const range& g : map)
            if (g.state == BLOCK_GOOD)
                all = all && std::equal(run.begin() + static_cast<long>(g.offset),
                                        run.begin() + static_cast<long>(g.offset + g.length),
                                        original.begin() + static_cast<long>(start + g.offset));
        if (all) return start;
    }
}

// Everything a salvage must keep, whatever the damage: the maps cover the member and each run,
// the counts add up, good bytes are the original's (an unplaced run's, somewhere in it), and
// lost bytes of the member read as zeros.
void expect_sound(const salvaged& s, const bytes& original, bool strict) {
    EXPECT_EQ(s.r.result, BLOCK_DONE);
    EXPECT_FALSE(s.out_of_order);
    ASSERT_EQ(s.runs.size(), s.r.unplaced);
    const std::vector<range>& map = s.maps[0];
    expect_covers(map, original.size());
    uint64_t by_state[3] = {};
    for (const range& g : map) {
        by_state[g.state] += g.length;
        for (uint64_t k = g.offset; k < g.offset + g.length; ++k) {
            if (strict && g.state == BLOCK_GOOD && s.member[k] != original[k]) {
                ADD_FAILURE() << "false good byte at " << k << " of range " << g.offset << " +"
                              << g.length << ", of " << map.size() << " ranges, " << s.r.unplaced
                              << " unplaced";
                return;
            }
            if (g.state == BLOCK_LOST && s.member[k] != 0) {
                ADD_FAILURE() << "lost byte " << k << " is not zero";
                return;
            }
        }
    }
    EXPECT_EQ(by_state[BLOCK_GOOD], s.r.good);
    EXPECT_EQ(by_state[BLOCK_SUSPECT], s.r.suspect);
    EXPECT_EQ(by_state[BLOCK_LOST], s.r.lost);
    for (size_t i = 0; i < s.runs.size(); ++i) {
        SCOPED_TRACE("unplaced run " + std::to_string(i + 1));
        expect_covers(s.maps[i + 1], s.runs[i].size());
        EXPECT_LE(s.runs[i].size(), original.size());
        if (strict) {
            EXPECT_NE(place_of(s.runs[i], s.maps[i + 1], original), UINT64_MAX)
                << "good bytes that are nowhere in the original";
        }
    }
}

uint16_t crc_of(const bytes& b) {
    return crc16_update(0, b.data(), static_cast<uint32_t>(b.size()));
}

// ---- Damage ------------------------------------------------------------------------------------

struct damage {
    const char* name;
    double at;      // where the first region starts, as a share of the packed size
    int kind;       // 0 a byte changed, 1 a bit flipped, 2 512 zeros, 3 4 KB of noise
    double at2 = 0; // a second region (512 zeros) there, 0 for none
};

// [from, to) of the packed data that the damage changes.
struct region {
    uint64_t from, to;
};

std::vector<region> apply(const damage& d, bytes* data, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<region> out;
    auto hit = [&](uint64_t from, int kind) {
        from = std::min<uint64_t>(from, data->size() - 1);
        uint64_t size = kind == 2 ? 512 : kind == 3 ? 4096 : 1;
        uint64_t to = std::min<uint64_t>(from + size, data->size());
        for (uint64_t k = from; k < to; ++k) {
            uint8_t& b = (*data)[k];
            if (kind == 0) b = static_cast<uint8_t>(b ^ (1 + g() % 255));
            if (kind == 1) b = static_cast<uint8_t>(b ^ (1u << (g() % 8)));
            if (kind == 2) b = 0;
            if (kind == 3) b = static_cast<uint8_t>(g());
        }
        out.push_back({from, to});
    };
    hit(static_cast<uint64_t>(d.at * static_cast<double>(data->size())), d.kind);
    if (d.at2 > 0) hit(static_cast<uint64_t>(d.at2 * static_cast<double>(data->size())), 2);
    return out;
}

// What an ideal salvage gives back good of the member damaged in regions.
uint64_t ideal_good(const member& m, int dicbit, const std::vector<region>& regions) {
    std::vector<uint8_t> out;
    block_trace t;
    block_decode_plain(m.data.data(), m.data.size(), dicbit, m.original, UINT64_MAX, &out, &t);
    return block_ideal_good(t, out.size(), regions.front().from, regions.back().to);
}

const damage DAMAGES[] = {
    {"one byte changed", 0.4, 0},
    {"one bit flipped", 0.4, 1},
    {"512 zeros", 0.4, 2},
    {"4 KB of noise", 0.4, 3},
    {"one bit near the start", 0.01, 1},
    {"512 zeros, then 512 more", 0.3, 2, 0.7},
    {"4 KB of noise, then 512 zeros", 0.2, 3, 0.6},
};

// ---- Tests -------------------------------------------------------------------------------------

TEST(BlockSalvage, UndamagedMembersAreWholeAndGood) {
    const lha_archives& a = archives();
    if (!a.made) GTEST_SKIP() << a.why;
    for (const auto& [digit, members] : a.members) {
        for (const member& m : members) {
            if (m.method == "-lh0-") continue;
            SCOPED_TRACE("-lh" + std::string(1, digit) + "- member " + m.name);
            const bytes& file = a.inputs.at(m.name);
            salvaged s = salvage(m.data, block_dicbit(digit), m.original, m.crc);
            EXPECT_TRUE(s.r.intact);
            EXPECT_TRUE(s.member == file);
            EXPECT_EQ(s.maps[0], (std::vector<range>{{0, m.original, BLOCK_GOOD}}));
            // The wrong CRC: whatever decodes cannot be vouched for.
            salvaged wrong = salvage(m.data, block_dicbit(digit), m.original, ~m.crc & 0xFFFF);
            EXPECT_FALSE(wrong.r.intact);
            EXPECT_TRUE(wrong.member == file);
            EXPECT_EQ(wrong.maps[0], (std::vector<range>{{0, m.original, BLOCK_SUSPECT}}));
        }
    }
}

// The table of damages over lha's members: sound every time, and where decoding meets the damage
// (a code that fails), 95% of the ideal's good bytes. A change that decodes in step is seen only
// by the CRC, which says nothing of where: such a member is all suspect, and the table counts
// them.
TEST(BlockSalvage, DamagedLhaMembers) {
    const lha_archives& a = archives();
    if (!a.made) GTEST_SKIP() << a.why;
    std::printf("%-8s %-12s %-30s %9s %9s %9s %9s %6s\n", "method", "member", "damage", "good %",
                "ideal %", "of ideal", "suspect %", "runs");
    auto share = [](uint64_t part, uint64_t whole) {
        return 100.0 * static_cast<double>(part) /
               static_cast<double>(std::max<uint64_t>(whole, 1));
    };
    uint64_t kind_good[std::size(DAMAGES)] = {}, kind_ideal[std::size(DAMAGES)] = {};
    uint64_t met_good[std::size(DAMAGES)] = {}, met_ideal[std::size(DAMAGES)] = {};
    int silent[std::size(DAMAGES)] = {}, cases = 0;
    for (char digit : {'5', '6', '7'}) {
        for (const char* name : {"big.txt", "binary.bin", "runs.bin"}) {
            const member& m = find_member(digit, name);
            const bytes& file = archives().inputs.at(name);
            int dicbit = block_dicbit(digit);
            for (size_t dk = 0; dk < std::size(DAMAGES); ++dk) {
                const damage& d = DAMAGES[dk];
                SCOPED_TRACE(std::string(name) + " -lh" + digit + "- " + d.name);
                bytes data = m.data;
                std::vector<region> regions = apply(d, &data, 7);
                salvaged s = salvage(data, dicbit, m.original, m.crc);
                expect_sound(s, file, true);
                uint64_t ideal = ideal_good(m, dicbit, regions);
                kind_good[dk] += s.r.good;
                kind_ideal[dk] += ideal;
                std::vector<uint8_t> plain;
                int decoded = block_decode_plain(data.data(), data.size(), dicbit, m.original,
                                                 data.size(), &plain)
                                  .result;
                bool met = decoded == BLOCK_BAD_CODE;
                if (met) {
                    EXPECT_GE(s.r.good * 100, ideal * 95);
                    met_good[dk] += s.r.good;
                    met_ideal[dk] += ideal;
                }
                if (decoded == BLOCK_DONE) {
                    EXPECT_TRUE(s.r.intact || s.r.good == 0) << "only the CRC tells of it";
                }
                silent[dk] += !met;
                cases += dk == 0;
                std::printf("-lh%c-    %-12s %-30s %9.1f %9.1f %9.1f %9.1f %6u\n", digit, name,
                            d.name, share(s.r.good, m.original), share(ideal, m.original),
                            share(s.r.good, ideal), share(s.r.suspect, m.original), s.r.unplaced);
            }
        }
    }
    std::printf("%-30s %9s %14s %12s\n", "damage", "of ideal", "where it shows", "no bad code");
    for (size_t dk = 0; dk < std::size(DAMAGES); ++dk)
        std::printf("%-30s %9.1f %14.1f %9d/%d\n", DAMAGES[dk].name,
                    share(kind_good[dk], kind_ideal[dk]), share(met_good[dk], met_ideal[dk]),
                    silent[dk], cases);
}

// A damage that leaves nothing to stand on: every byte after the first is noise.
TEST(BlockSalvage, NoiseAfterTheFirstByteGivesNoFalseGood) {
    const lha_archives& a = archives();
    if (!a.made) GTEST_SKIP() << a.why;
    std::mt19937_64 g(3);
    for (char digit : {'5', '6', '7'}) {
        const member& m = find_member(digit, "big.txt");
        bytes data = m.data;
        for (size_t k = 1; k < data.size(); ++k) data[k] = static_cast<uint8_t>(g());
        salvaged s = salvage(data, block_dicbit(digit), m.original, m.crc);
        expect_sound(s, archives().inputs.at("big.txt"), true);
        EXPECT_EQ(s.r.good, 0u);
    }
}

// Random damage of every kind, anywhere, over lha's members and streams built of random codes
// (which give -lh4-'s window too): never a false good byte.
TEST(BlockSalvage, RandomDamageIsSound) {
    const lha_archives& a = archives();
    std::mt19937_64 g(11);
    for (int n = 0; n < 160; ++n) {
        uint64_t seed = g();
        std::mt19937_64 h(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        bytes data, original;
        int dicbit;
        uint16_t crc;
        if (n % 2 == 0 && a.made) {
            static const char* const names[] = {"text.txt", "binary.bin", "runs.bin", "t65536.txt"};
            char digit = "567"[h() % 3];
            const member& m = find_member(digit, names[h() % 4]);
            data = m.data;
            original = a.inputs.at(m.name);
            dicbit = block_dicbit(digit);
            crc = m.crc;
        } else {
            dicbit = BLOCK_MIN_DICBIT + static_cast<int>(h() % 5);
            generated gen = generate(seed, dicbit, 2 + static_cast<int>(h() % 4));
            data = gen.w.data;
            original = gen.output;
            crc = crc_of(original);
        }
        int regions = 1 + static_cast<int>(h() % 3);
        for (int r = 0; r < regions; ++r) {
            uint64_t at = h() % data.size();
            uint64_t size = std::min<uint64_t>(h() % 4 == 0 ? 1 + h() % 5000 : 1, data.size() - at);
            int kind = static_cast<int>(h() % 3);
            for (uint64_t k = at; k < at + size; ++k)
                data[k] = kind == 0   ? static_cast<uint8_t>(h())
                          : kind == 1 ? 0
                                      : static_cast<uint8_t>(data[k] ^ (1u << (h() % 8)));
        }
        bool cut = h() % 8 == 0;
        if (cut) data.resize(h() % data.size());
        salvaged s = salvage(data, dicbit, original.size(), crc);
        expect_sound(s, original, regions == 1 && !cut);
    }
}

// ---- A hand-made stream ------------------------------------------------------------------------

// 43 bits of header and a bit for each of count literals: NT's one symbol, 3, gives NC lengths of
// 1 in no bits, so bytes 0 and 1 take a bit each; the count is written as given.
void bit_literals(bit_writer* w, uint32_t count, uint32_t written_count, uint32_t pattern) {
    w->put(written_count, 16);
    w->put(0, 5), w->put(3, 5); // NT: one symbol
    w->put(2, 9);               // NC: two lengths, each NT's symbol
    w->put(0, 4), w->put(0, 4); // NP: one symbol
    for (uint32_t k = 0; k < count; ++k) w->put(pattern >> (k % 4) & 1, 1);
}

// Blocks of literals with one count made 0, and maybe a run of zeros over literals of an earlier
// block, which decodes in step: the block before the count is suspect (its end was never
// confirmed), the zeros' block too, the block of the count lost, and the last found again and
// placed by the member's size.
TEST(BlockSalvage, HandMadeRanges) {
    const uint32_t patterns[] = {0x9, 0x5, 0xF, 0x3, 0x6};
    struct hand_case {
        const char* name;
        uint32_t literals;
        uint32_t blocks;
        uint32_t zero_count;           // the block whose count is 0
        uint64_t zeros_from, zeros_to; // bytes of the data made zeros
        std::vector<range> want;
    };
    const hand_case cases[] = {
        {"a count of 0",
         100,
         4,
         2,
         0,
         0,
         {{0, 100, BLOCK_GOOD},
          {100, 100, BLOCK_SUSPECT},
          {200, 100, BLOCK_LOST},
          {300, 100, BLOCK_GOOD}}},
        {"zeros that decode in step, then a count of 0",
         1000,
         5,
         3,
         140,
         204,
         {{0, 1000, BLOCK_GOOD},
          {1000, 2000, BLOCK_SUSPECT},
          {3000, 1000, BLOCK_LOST},
          {4000, 1000, BLOCK_GOOD}}},
        // More symbols after the count than the record keeps: the run is written from the
        // record, then decoded on from the middle of a block.
        {"a count of 0 before more symbols than the record",
         60000,
         22,
         2,
         0,
         0,
         {{0, 60000, BLOCK_GOOD},
          {60000, 60000, BLOCK_SUSPECT},
          {120000, 60000, BLOCK_LOST},
          {180000, 19 * 60000, BLOCK_GOOD}}},
    };
    static_assert(19 * 60000 > BLOCK_RECORD, "the third case outgrows the record");
    for (const hand_case& c : cases) {
        SCOPED_TRACE(c.name);
        bit_writer whole, damaged;
        bytes original;
        for (uint32_t b = 0; b < c.blocks; ++b) {
            uint32_t pattern = patterns[b % std::size(patterns)];
            bit_literals(&whole, c.literals, c.literals, pattern);
            bit_literals(&damaged, c.literals, b == c.zero_count ? 0 : c.literals, pattern);
            for (uint32_t k = 0; k < c.literals; ++k) original.push_back(pattern >> (k % 4) & 1);
        }
        for (uint64_t k = c.zeros_from; k < c.zeros_to; ++k) damaged.data[k] = 0;
        uint64_t size = original.size();
        std::vector<uint8_t> plain;
        block_decode_plain(whole.data.data(), whole.data.size(), 13, size, UINT64_MAX, &plain);
        ASSERT_TRUE(plain == original);
        salvaged s = salvage(damaged.data, 13, size, crc_of(original));
        expect_sound(s, original, true);
        EXPECT_FALSE(s.r.intact);
        EXPECT_EQ(s.maps[0], c.want);
        EXPECT_EQ(s.r.unplaced, 0u);
        EXPECT_TRUE(std::equal(s.member.begin(), s.member.begin() + c.literals, original.begin()));
    }
}

} // namespace

// The block decoder, both forms: on archives that the system's lha writes, on streams built here
// from random codes and symbols (whose outcome the builder knows for every limit and size), on
// those streams and lha's damaged at random, and on a table of hand-made streams with their exact
// outcome. The fast form must agree with the plain one on all that it reports, whatever the input
// and however read hands it over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"
#include "block_support.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using namespace blocktest;

namespace {

constexpr uint64_t NO_LIMIT = UINT64_MAX;

// ---- Running both forms ------------------------------------------------------------------------

// Both ends of a decoding: the packed data as read hands it over (in pieces of random size when
// pieces is set; failing once read_fails_at bytes are read), and what write got (failing at
// write call write_fails_at, 0 for none).
struct channel {
    const uint8_t* data;
    uint64_t size;
    std::mt19937_64* pieces = nullptr;
    uint64_t read_fails_at = NO_LIMIT;
    uint64_t at = 0;
    int reads = 0;
    bytes written = {};
    int writes = 0;
    int write_fails_at = 0;
    uint64_t handed = 0;
};

int32_t channel_read(void* context, uint8_t* buffer, uint32_t count) {
    channel* c = static_cast<channel*>(context);
    ++c->reads;
    if (c->at >= c->read_fails_at) return -1;
    uint64_t n = std::min<uint64_t>({count, c->size - c->at, c->read_fails_at - c->at});
    if (c->pieces != nullptr && (*c->pieces)() % 3 == 0)
        n = std::min<uint64_t>(n, 1 + (*c->pieces)() % 9);
    std::memcpy(buffer, c->data + c->at, n);
    c->at += n;
    return static_cast<int32_t>(n);
}

int channel_write(void* context, const uint8_t* b, uint32_t count) {
    channel* c = static_cast<channel*>(context);
    c->handed += count;
    if (++c->writes == c->write_fails_at) return -1;
    c->written.insert(c->written.end(), b, b + count);
    return 0;
}

block_io io_of(channel* c, bool dry = false) {
    return {channel_read, dry ? nullptr : channel_write, c};
}

block_state* state() {
    static std::unique_ptr<block_state> s(new block_state);
    return s.get();
}

struct outcome {
    block_result r;
    bytes out;
};

outcome run_plain(const bytes& in, uint64_t size, int dicbit, uint64_t original, uint64_t limit) {
    outcome o;
    o.r = block_decode_plain(in.data(), size, dicbit, original, limit, &o.out);
    return o;
}

// The fast form reading in pieces of random size from seed (0: whole reads).
outcome run_fast(const bytes& in, uint64_t size, int dicbit, uint64_t original, uint64_t limit,
                 uint64_t seed, bool dry = false) {
    std::mt19937_64 pieces(seed);
    channel c{in.data(), size, seed != 0 ? &pieces : nullptr};
    outcome o{block_decode(state(), dicbit, original, limit, io_of(&c, dry)), {}};
    if (!dry) {
        EXPECT_EQ(o.r.produced, c.written.size());
    }
    o.out = std::move(c.written);
    return o;
}

std::string describe(const block_result& r) {
    return "result " + std::to_string(r.result) + " produced " + std::to_string(r.produced) +
           " consumed " + std::to_string(r.consumed) + " crc " + std::to_string(r.crc);
}

void expect_same(const block_result& a, const block_result& b) {
    EXPECT_EQ(a.result, b.result) << describe(a) << " against " << describe(b);
    EXPECT_EQ(a.produced, b.produced) << describe(a) << " against " << describe(b);
    EXPECT_EQ(a.consumed, b.consumed) << describe(a) << " against " << describe(b);
    EXPECT_EQ(a.crc, b.crc) << describe(a) << " against " << describe(b);
}

// Both forms, and the fast one again without writes: all must agree. Returns the plain outcome.
outcome agree(const bytes& in, uint64_t size, int dicbit, uint64_t original, uint64_t limit,
              uint64_t seed) {
    outcome p = run_plain(in, size, dicbit, original, limit);
    outcome f = run_fast(in, size, dicbit, original, limit, seed);
    expect_same(f.r, p.r);
    EXPECT_TRUE(f.out == p.out) << "the bytes written differ";
    expect_same(run_fast(in, size, dicbit, original, limit, seed + 1, true).r, p.r);
    EXPECT_LE(p.out.size(), original);
    return p;
}

uint16_t crc_of(const bytes& b) {
    return crc16_update(0, b.data(), static_cast<uint32_t>(b.size()));
}

// What decoding gen must give for this original size and limit: steps run in order while the
// output is short, a step past the limit stops it, and past the stream a header of zero bits
// says a count of 0.
block_result expected(const generated& gen, uint64_t original, uint64_t limit) {
    uint64_t limit_bits = limit > UINT64_MAX / 8 ? UINT64_MAX : limit * 8;
    uint64_t out = 0, bits = 0;
    block_result r{BLOCK_DONE, 0, 0, 0};
    if (original == 0) return r;
    size_t i = 0;
    for (; i < gen.steps.size() && out < original; ++i) {
        if (gen.steps[i].bit_end > limit_bits) {
            r.result = BLOCK_INPUT_LIMIT;
            break;
        }
        out = gen.steps[i].output_end;
        bits = gen.steps[i].bit_end;
    }
    if (i == gen.steps.size() && out < original)
        r.result = bits + 16 > limit_bits ? BLOCK_INPUT_LIMIT : BLOCK_BAD_CODE;
    r.produced = std::min(out, original);
    r.consumed = (bits + 7) / 8;
    r.crc = crc16_update(0, gen.output.data(), static_cast<uint32_t>(r.produced));
    return r;
}

// ---- Tests
// -----------------------------------------------------------------------------------------

TEST(Block, MethodDigits) {
    EXPECT_EQ(block_dicbit('4'), 12);
    EXPECT_EQ(block_dicbit('5'), 13);
    EXPECT_EQ(block_dicbit('6'), 15);
    EXPECT_EQ(block_dicbit('7'), 16);
    for (char c : {'0', '1', '3', '8', 'd', 's', '\0'}) EXPECT_EQ(block_dicbit(c), 0) << c;
}

TEST(BlockLha, MembersDecodeToTheirFiles) {
    const lha_archives& a = archives();
    if (!a.made) GTEST_SKIP() << a.why;
    for (const auto& [digit, members] : a.members) {
        ASSERT_EQ(members.size(), a.inputs.size()) << "method " << digit;
        for (const member& m : members) {
            SCOPED_TRACE("-lh" + std::string(1, digit) + "- member " + m.name);
            const bytes& file = a.inputs.at(m.name);
            ASSERT_EQ(m.original, file.size());
            if (m.name == "empty" || m.name == "one") {
                ASSERT_EQ(m.method, "-lh0-"); // stored: too small to gain
                continue;
            }
            ASSERT_EQ(m.method, "-lh" + std::string(1, digit) + "-");
            int dicbit = block_dicbit(digit);
            for (uint64_t limit : {static_cast<uint64_t>(m.data.size()), NO_LIMIT}) {
                outcome p = agree(m.data, m.data.size(), dicbit, m.original, limit, 7 + limit);
                EXPECT_EQ(p.r.result, BLOCK_DONE);
                EXPECT_TRUE(p.out == file);
                EXPECT_EQ(p.r.crc, m.crc);
                EXPECT_EQ(p.r.consumed, m.data.size()); // lha ends the data with the last symbol
            }
        }
    }
}

// Every early cut of real streams, by the limit and by the end of the data, and random damage.
TEST(BlockLha, CutAndDamagedStreamsAgree) {
    const lha_archives& a = archives();
    if (!a.made) GTEST_SKIP() << a.why;
    std::mt19937_64 g(99);
    for (char digit : {'5', '7'}) {
        for (const char* name : {"big.txt", "binary.bin", "nomatch.txt"}) {
            const member& m = find_member(digit, name);
            int dicbit = block_dicbit(digit);
            uint64_t packed = m.data.size();
            for (uint64_t k = 0; k <= std::min<uint64_t>(packed, 300); ++k) {
                SCOPED_TRACE(std::string(name) + " -lh" + digit + "- cut at " + std::to_string(k));
                outcome p = agree(m.data, packed, dicbit, m.original, k, k + 1);
                EXPECT_EQ(p.r.result, k == packed ? BLOCK_DONE : BLOCK_INPUT_LIMIT);
                if (k % 16 == 0) agree(m.data, k, dicbit, m.original, packed, k + 2);
            }
            for (int n = 0; n < 100; ++n) {
                uint64_t seed = g();
                std::mt19937_64 h(seed);
                SCOPED_TRACE(std::string(name) + " -lh" + digit + "- damage seed " +
                             std::to_string(seed));
                bytes d = m.data;
                uint64_t reach = h() % 2 == 0 ? std::min<uint64_t>(packed, 400) : packed;
                for (int flips = 1 + static_cast<int>(h() % 4); flips > 0; --flips) {
                    uint64_t at = h() % reach;
                    d[at] = static_cast<uint8_t>(d[at] ^ (1 + h() % 255));
                }
                uint64_t size = h() % 4 == 0 ? h() % packed : packed;
                uint64_t limit = h() % 4 == 0 ? h() % packed : packed;
                agree(d, size, dicbit, m.original, limit, seed);
            }
        }
    }
}

// Streams of random codes and symbols decode as built, for every dicbit, original size and limit.
TEST(BlockGenerated, DecodeAsBuilt) {
    std::mt19937_64 g(1234);
    for (int n = 0; n < 150; ++n) {
        uint64_t seed = g();
        int dicbit = BLOCK_MIN_DICBIT + n % 5;
        generated gen = generate(seed, dicbit, 1 + static_cast<int>(seed % 3));
        SCOPED_TRACE("seed " + std::to_string(seed) + " dicbit " + std::to_string(dicbit));
        uint64_t total = gen.output.size();
        uint64_t bytes_of = gen.w.data.size();
        struct {
            uint64_t original, limit;
        } runs[] = {{total, bytes_of},
                    {total, NO_LIMIT},
                    {1 + g() % total, bytes_of},
                    {total, g() % (bytes_of + 1)},
                    {total + 1 + g() % 1000, bytes_of + 2 + g() % 3},
                    {total + 1, bytes_of + 3}};
        for (const auto& run : runs) {
            SCOPED_TRACE("original " + std::to_string(run.original) + " limit " +
                         std::to_string(run.limit));
            block_result want = expected(gen, run.original, run.limit);
            outcome p = agree(gen.w.data, bytes_of, dicbit, run.original, run.limit, seed);
            expect_same(p.r, want);
            ASSERT_LE(p.out.size(), gen.output.size());
            EXPECT_TRUE(std::equal(p.out.begin(), p.out.end(), gen.output.begin()));
        }
    }
}

// The plain form's trace of a built stream: its blocks where they were written, and every byte's
// source the byte that it copies.
TEST(BlockGenerated, TraceShowsBlocksAndSources) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        int dicbit = BLOCK_MIN_DICBIT + static_cast<int>(seed % 5);
        generated gen = generate(seed, dicbit, 1 + static_cast<int>(seed % 4));
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<uint8_t> out;
        block_trace t;
        block_decode_plain(gen.w.data.data(), gen.w.data.size(), dicbit, gen.output.size(),
                           NO_LIMIT, &out, &t);
        ASSERT_EQ(t.blocks.size(), gen.blocks.size());
        for (size_t b = 0; b < t.blocks.size(); ++b) {
            EXPECT_EQ(t.blocks[b].start_bit, gen.blocks[b].bit_end);
            EXPECT_EQ(t.blocks[b].output_start, gen.blocks[b].output_end);
            EXPECT_EQ(t.blocks[b].end_bit,
                      b + 1 < t.blocks.size() ? gen.blocks[b + 1].bit_end : gen.w.count);
        }
        ASSERT_EQ(t.distance.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            uint32_t d = t.distance[i];
            if (d > 0) {
                ASSERT_EQ(out[i], i >= d ? out[i - d] : ' ') << "byte " << i;
            }
        }
    }
}

// The same streams damaged: a few bytes changed, cut, limited; and bytes at random.
TEST(BlockGenerated, DamagedAndRandomStreamsAgree) {
    std::mt19937_64 g(5678);
    for (int n = 0; n < 600; ++n) {
        uint64_t seed = g();
        std::mt19937_64 h(seed);
        int dicbit = BLOCK_MIN_DICBIT + n % 5;
        SCOPED_TRACE("seed " + std::to_string(seed) + " dicbit " + std::to_string(dicbit));
        bytes d;
        uint64_t original;
        if (n % 4 == 3) {
            d.resize(1 + h() % 3000);
            for (uint8_t& b : d) b = static_cast<uint8_t>(h());
            original = 1 + h() % 200000;
        } else {
            generated gen = generate(seed, dicbit, 1 + static_cast<int>(h() % 2));
            d = gen.w.data;
            original = h() % 8 == 0 ? 1 + h() % (2 * gen.output.size()) : gen.output.size();
            uint64_t reach = h() % 2 == 0 ? std::min<uint64_t>(d.size(), 200) : d.size();
            for (int flips = 1 + static_cast<int>(h() % 3); flips > 0; --flips)
                d[h() % reach] ^= static_cast<uint8_t>(1u << (h() % 8));
        }
        uint64_t size = h() % 4 == 0 ? h() % (d.size() + 1) : d.size();
        uint64_t limit = h() % 3 == 0 ? h() % (d.size() + 8) : NO_LIMIT;
        agree(d, size, dicbit, original, limit, seed);
    }
}

// ---- Hand-made streams
// ---------------------------------------------------------------------------

void nt_single(bit_writer* w, uint32_t s) {
    w->put(0, 5), w->put(s, 5);
}
void nc_single(bit_writer* w, uint32_t s) {
    w->put(0, 9), w->put(s, 9);
}
void np_single(bit_writer* w, uint32_t s, int pbit = 4) {
    w->put(0, pbit), w->put(s, pbit);
}
// 52 bits: a block of count symbols, all three codes of one symbol, so the symbols take no bits.
void all_single(bit_writer* w, uint32_t count, uint32_t nc) {
    w->put(count, 16), nt_single(w, 0), nc_single(w, nc), np_single(w, 0);
}
// 19 bits: an NT code of symbols 3 (code 0: an NC length of 1), 1 (10: zeros, 4 bits) and 2
// (11: zeros, 9 bits).
void nt_runs(bit_writer* w) {
    w->put(4, 5);
    w->put(0, 3), w->put(2, 3), w->put(2, 3), w->put(0, 2), w->put(1, 3);
}
// 43 bits: bytes 0 and 1 at one bit each (NT's one symbol, 3, gives NC lengths of 1 in no bits).
void two_literals(bit_writer* w, uint32_t count) {
    w->put(count, 16), nt_single(w, 3), w->put(2, 9), np_single(w, 0);
}

struct hand_case {
    const char* name;
    int dicbit;
    uint64_t original;
    uint64_t limit;
    int result;
    std::string_view output; // what is produced
    uint64_t consumed;       // bytes; 0 for a BLOCK_DONE: the whole stream
    void (*build)(bit_writer*);
};

const hand_case HAND_CASES[] = {
    {"all three codes of one symbol", 13, 5, NO_LIMIT, BLOCK_DONE, "AAAAA", 7,
     [](bit_writer* w) { all_single(w, 5, 'A'); }},
    {"NT's one symbol past its alphabet", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), nt_single(w, 19), nc_single(w, 'A'), np_single(w, 0); }},
    {"NC's one symbol past its alphabet", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { all_single(w, 5, 510); }},
    {"NP's one symbol past -lh5-'s 14", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), nt_single(w, 0), nc_single(w, 'A'), np_single(w, 14); }},
    {"NP's one symbol the last of -lh7-'s 17", 16, 2, NO_LIMIT, BLOCK_DONE, "AA", 7,
     [](bit_writer* w) { w->put(2, 16), nt_single(w, 0), nc_single(w, 'A'), np_single(w, 16, 5); }},
    {"NP's one symbol past -lh7-'s 17", 16, 2, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(2, 16), nt_single(w, 0), nc_single(w, 'A'), np_single(w, 17, 5); }},
    {"NT count 20 of 19", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), w->put(20, 5); }},
    {"NC count 511 of 510", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), nt_single(w, 3), w->put(511, 9); }},
    {"NP count 15 of 14", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), nt_single(w, 0), nc_single(w, 'A'), w->put(15, 4); }},
    {"NT lengths 1, 2: a quarter of the space free", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), w->put(2, 5), w->put(1, 3), w->put(2, 3); }},
    {"NT lengths 1, 1, 1: over the space", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(5, 16), w->put(3, 5), w->put(1, 3), w->put(1, 3), w->put(1, 3), w->put(0, 2);
     }},
    {"NT lengths all 0", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { w->put(5, 16), w->put(2, 5), w->put(0, 3), w->put(0, 3); }},
    {"NT length 17", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(5, 16), w->put(2, 5), w->put(7, 3);
         for (int k = 0; k < 10; ++k) w->put(1, 1);
     }},
    // The tenth 1 bit refuses the length, before the 0 that would end it, past the limit here.
    {"NT length 17 refused at its tenth 1 bit", 13, 5, 5, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(5, 16), w->put(2, 5), w->put(7, 3);
         for (int k = 0; k < 10; ++k) w->put(1, 1);
         w->put(0, 1), w->put(7, 3), w->put(0xFFFF, 16);
     }},
    {"NT lengths 1 to 16 and 16 again", 13, 3, NO_LIMIT, BLOCK_DONE, "BBB", 0,
     [](bit_writer* w) {
         w->put(3, 16), w->put(17, 5);
         for (uint32_t len = 1; len <= 16; ++len) {
             put_length(w, len);
             if (len == 3) w->put(0, 2);
         }
         put_length(w, 16);
         nc_single(w, 'B'), np_single(w, 0);
     }},
    // lhasa and 7-Zip read these 2 bits too.
    {"NT count 3 still has the 2 bits after the third length", 13, 5, NO_LIMIT, BLOCK_DONE, "AAAAA",
     8,
     [](bit_writer* w) {
         w->put(5, 16), w->put(3, 5), w->put(1, 3), w->put(2, 3), w->put(2, 3), w->put(0, 2);
         nc_single(w, 'A'), np_single(w, 0);
     }},
    {"NT zeros after the third length past the count", 13, 5, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(5, 16), w->put(4, 5), w->put(1, 3), w->put(2, 3), w->put(2, 3), w->put(3, 2);
     }},
    // NC lengths 1, 1, then 3 zeros up to the count of 5; then 4 zeros, past it.
    {"NC zeros of 4 bits up to the count", 13, 3, NO_LIMIT, BLOCK_DONE, "\1\0\1"sv, 0,
     [](bit_writer* w) {
         w->put(3, 16), nt_runs(w), w->put(5, 9), w->put(0, 2), w->put(2, 2), w->put(0, 4);
         np_single(w, 0), w->put(5, 3);
     }},
    {"NC zeros of 4 bits past the count", 13, 3, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(3, 16), nt_runs(w), w->put(5, 9), w->put(0, 2), w->put(2, 2), w->put(1, 4);
     }},
    {"NC zeros of 9 bits up to the count", 13, 3, NO_LIMIT, BLOCK_DONE, "\0\0\1"sv, 0,
     [](bit_writer* w) {
         w->put(3, 16), nt_runs(w), w->put(22, 9), w->put(0, 2), w->put(3, 2), w->put(0, 9);
         np_single(w, 0), w->put(1, 3);
     }},
    {"NC zeros of 9 bits past the count", 13, 3, NO_LIMIT, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) {
         w->put(3, 16), nt_runs(w), w->put(22, 9), w->put(0, 2), w->put(3, 2), w->put(1, 9);
     }},
    // A limit: a decoder that took the count for a block would read empty headers to the end.
    {"a block count of 0", 13, 5, 64, BLOCK_BAD_CODE, "", 0,
     [](bit_writer* w) { all_single(w, 0, 'A'); }},
    {"a second block of count 0", 13, 9, NO_LIMIT, BLOCK_BAD_CODE, "AAA", 7,
     [](bit_writer* w) { all_single(w, 3, 'A'), w->put(0, 16); }},
    {"two blocks", 13, 5, NO_LIMIT, BLOCK_DONE, "AAABB", 13,
     [](bit_writer* w) { all_single(w, 3, 'A'), all_single(w, 2, 'B'); }},
    {"the last block says more", 13, 4, NO_LIMIT, BLOCK_DONE, "AAAA", 7,
     [](bit_writer* w) { all_single(w, 9, 'A'), all_single(w, 2, 'B'); }},
    // A match of 3 (NC 256) with offset class 13 and 12 zero bits: offset 4096, distance 4097.
    {"-lh4- match past its window", 12, 3, NO_LIMIT, BLOCK_BAD_MATCH, "", 7,
     [](bit_writer* w) {
         w->put(1, 16), nt_single(w, 0), nc_single(w, 256), np_single(w, 13), w->put(0, 12);
     }},
    {"the same in -lh5-'s window: spaces", 13, 3, NO_LIMIT, BLOCK_DONE, "   ", 8,
     [](bit_writer* w) {
         w->put(1, 16), nt_single(w, 0), nc_single(w, 256), np_single(w, 13), w->put(0, 12);
     }},
    {"-lh4- match of distance 4096", 12, 3, NO_LIMIT, BLOCK_DONE, "   ", 8,
     [](bit_writer* w) {
         w->put(1, 16), nt_single(w, 0), nc_single(w, 256), np_single(w, 12), w->put(0x7FF, 11);
     }},
    // NC lengths 1 for byte 0 and for 256 (zeros between in 9 bits): a literal, then the match.
    {"-lh4- match past its window after a literal", 12, 9, NO_LIMIT, BLOCK_BAD_MATCH, "\0"sv, 9,
     [](bit_writer* w) {
         w->put(2, 16), nt_runs(w), w->put(257, 9), w->put(0, 1), w->put(3, 2), w->put(235, 9);
         w->put(0, 1), np_single(w, 13), w->put(1, 2), w->put(0, 12);
     }},
    {"limit inside the header", 13, 100, 5, BLOCK_INPUT_LIMIT, "", 0,
     [](bit_writer* w) { two_literals(w, 100); }},
    {"limit after 37 literals", 13, 100, 10, BLOCK_INPUT_LIMIT,
     "\1\0\1\0\1\0\1\0\1\0"
     "\1\0\1\0\1\0\1\0\1\0"
     "\1\0\1\0\1\0\1\0\1\0"
     "\1\0\1\0\1\0\1"sv,
     10,
     [](bit_writer* w) {
         two_literals(w, 100);
         for (int k = 0; k < 100; ++k) w->put(~k & 1, 1);
     }},
    {"zero bits past the end of the data", 13, 30, NO_LIMIT, BLOCK_DONE,
     "\1\0\0\0\0\0\0\0\0\0"
     "\0\0\0\0\0\0\0\0\0\0"
     "\0\0\0\0\0\0\0\0\0\0"sv,
     10, [](bit_writer* w) { two_literals(w, 100), w->put(1, 1); }},
    {"zero bits up to the limit", 13, 30, 8, BLOCK_INPUT_LIMIT,
     "\1\0\0\0\0\0\0\0\0\0"
     "\0\0\0\0\0\0\0\0\0\0"
     "\0"sv,
     8, [](bit_writer* w) { two_literals(w, 100), w->put(1, 1); }},
    {"a match cut at the original size", 13, 10, NO_LIMIT, BLOCK_DONE, "          ", 7,
     [](bit_writer* w) { all_single(w, 1, 509); }},
    // 'x' (120) at code 0 and a match of 6 (259) at code 1, NP's one offset 0.
    {"a run through NP's one symbol", 13, 13, NO_LIMIT, BLOCK_DONE, "xxxxxxxxxxxxx", 0,
     [](bit_writer* w) {
         w->put(3, 16), nt_runs(w), w->put(260, 9);
         w->put(3, 2), w->put(100, 9), w->put(0, 1), w->put(3, 2), w->put(118, 9), w->put(0, 1);
         np_single(w, 0), w->put(3, 3);
     }},
};

TEST(BlockHand, ExactOutcomes) {
    for (const hand_case& c : HAND_CASES) {
        SCOPED_TRACE(c.name);
        bit_writer w;
        c.build(&w);
        bytes want(c.output.begin(), c.output.end());
        outcome p = agree(w.data, w.data.size(), c.dicbit, c.original, c.limit, 3);
        EXPECT_EQ(p.r.result, c.result) << describe(p.r);
        EXPECT_TRUE(p.out == want) << std::string(p.out.begin(), p.out.end());
        EXPECT_EQ(p.r.crc, crc_of(want));
        uint64_t consumed =
            c.consumed == 0 && c.result == BLOCK_DONE ? (w.count + 7) / 8 : c.consumed;
        EXPECT_EQ(p.r.consumed, consumed);
    }
}

// A bad match deep in a long stream, where the main loop finds it: a literal 0 at code 0 and a
// match of 3 (256) at code 1, whose offset class 13 reaches past -lh4-'s window only.
TEST(BlockHand, BadMatchAfterManyLiterals) {
    bit_writer w;
    w.put(5000, 16), nt_runs(&w), w.put(257, 9), w.put(0, 1), w.put(3, 2), w.put(235, 9);
    w.put(0, 1), np_single(&w, 13);
    for (int k = 0; k < 4000; ++k) w.put(0, 1);
    uint64_t before_match = w.count;
    w.put(1, 1), w.put(0xABC, 12);
    for (int k = 0; k < 100; ++k) w.put(0, 8);
    for (int dicbit : {12, 13}) {
        SCOPED_TRACE("dicbit " + std::to_string(dicbit));
        outcome p = agree(w.data, w.data.size(), dicbit, 4003, NO_LIMIT, 5);
        bytes want(4000, 0);
        if (dicbit == 12) {
            EXPECT_EQ(p.r.result, BLOCK_BAD_MATCH);
            EXPECT_EQ(p.r.consumed, (before_match + 7) / 8);
        } else {
            EXPECT_EQ(p.r.result, BLOCK_DONE);
            want.insert(want.end(), 3, ' '); // 6845 bytes back: before the member's start
            EXPECT_EQ(p.r.consumed, (before_match + 13 + 7) / 8);
        }
        EXPECT_TRUE(p.out == want);
    }
}

// blocks of 65535 'A's from codes that take no bits.
bytes big_stream(int blocks) {
    bit_writer w;
    for (int b = 0; b < blocks; ++b) all_single(&w, 65535, 'A');
    return w.data;
}

TEST(BlockCallbacks, WriteFailureStopsAndCounts) {
    bytes s = big_stream(4);
    for (int fail : {1, 2, 3}) {
        SCOPED_TRACE("write fails at call " + std::to_string(fail));
        channel c{s.data(), s.size()};
        c.write_fails_at = fail;
        block_result r = block_decode(state(), 13, 4 * 65535, NO_LIMIT, io_of(&c));
        EXPECT_EQ(r.result, BLOCK_WRITE_FAILED);
        EXPECT_EQ(c.writes, fail);
        EXPECT_EQ(r.produced, c.handed); // the refused bytes were handed over too
        EXPECT_EQ(r.crc, crc_of(bytes(r.produced, 'A')));
        EXPECT_EQ(c.written, bytes(c.written.size(), 'A'));
        EXPECT_LT(c.written.size(), r.produced);
    }
}

TEST(BlockCallbacks, ReadFailureStops) {
    generated gen = generate(42, 13, 3);
    for (uint64_t fail :
         {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{gen.w.data.size() / 2}}) {
        SCOPED_TRACE("read fails after " + std::to_string(fail) + " bytes");
        channel c{gen.w.data.data(), gen.w.data.size()};
        c.read_fails_at = fail;
        block_result r = block_decode(state(), 13, gen.output.size(), NO_LIMIT, io_of(&c));
        EXPECT_EQ(r.result, BLOCK_READ_FAILED);
        EXPECT_LE(r.consumed, fail);
        ASSERT_LE(r.produced, gen.output.size());
        EXPECT_TRUE(std::equal(c.written.begin(), c.written.end(), gen.output.begin()));
        EXPECT_EQ(r.crc, crc16_update(0, gen.output.data(), static_cast<uint32_t>(r.produced)));
    }
}

TEST(BlockCallbacks, NothingReadForAnEmptyMemberOrAnUnknownWindow) {
    bytes s = big_stream(1);
    for (int dicbit : {13, 11, 17}) {
        SCOPED_TRACE("dicbit " + std::to_string(dicbit));
        channel c{s.data(), s.size()};
        uint64_t original = dicbit == 13 ? 0 : 5;
        block_result r = block_decode(state(), dicbit, original, NO_LIMIT, io_of(&c));
        EXPECT_EQ(r.result, dicbit == 13 ? BLOCK_DONE : BLOCK_BAD_CODE);
        EXPECT_EQ(c.reads, 0);
        expect_same(r, run_plain(s, s.size(), dicbit, original, NO_LIMIT).r);
    }
}

// An outside reader takes the streams that the tests build, so the builder writes the format
// that archivers read.
TEST(BlockGenerated, LhasaReadsBuiltStreams) {
    if (!have_program("lhasa")) GTEST_SKIP() << "the lhasa program is not installed";
    std::vector<member> members;
    for (char digit : {'4', '5', '6', '7'}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            generated gen =
                generate(seed * 31 + static_cast<uint64_t>(digit), block_dicbit(digit), 2);
            member m{std::string("g") + digit + std::to_string(seed),
                     std::string("-lh") + digit + "-", static_cast<uint32_t>(gen.output.size()),
                     crc_of(gen.output), gen.w.data};
            members.push_back(m);
        }
    }
    fs::path path = fs::temp_directory_path() /
                    ("block_test_" + std::to_string(std::random_device{}()) + ".lzh");
    bytes a = level0_archive(members);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    int status = std::system(("lhasa t '" + path.string() + "' >/dev/null 2>&1").c_str());
    fs::remove(path);
    EXPECT_EQ(status, 0);
}

} // namespace

// The decoder against a plain twin written from the rules of the format: one bit per tree level,
// one byte at a time into a 4096-byte ring and a byte-by-byte sink. Both run on the same
// generated streams, members one after another, and must agree on every byte written, the CRC,
// the result and, through the next member, the ring positions that carry over.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "LZHUF/bitin.hpp"
#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "cli.hpp"
#include "lzh_builder.hpp"
#include "platform/platform.hpp"

namespace {

struct plain_decoder {
    uint8_t ring[4096] = {}; // zero bytes before the first member, as in the program
    uint16_t weight[628];
    int16_t child[627];
    int16_t parent[941];
    std::string input;
    size_t bit_position = 0;
    std::string block;   // the sink's buffer
    std::string written; // what reached the file
    uint16_t crc = 0;
    bool writes_fail = false;
    uint64_t limit_bits = ~uint64_t{0}; // the bounded form stops before a symbol past it
    bool limited = false;               // it did

    int bit() {
        size_t byte = bit_position / 8;
        int b = byte < input.size() ? static_cast<uint8_t>(input[byte]) : 0;
        return (b >> (7 - bit_position++ % 8)) & 1;
    }

    void model_init() {
        for (int s = 0; s < 314; ++s) {
            weight[s] = 1;
            child[s] = static_cast<int16_t>(627 + s);
            parent[627 + s] = static_cast<int16_t>(s);
        }
        for (int i = 0, j = 314; j < 627; i += 2, ++j) {
            weight[j] = static_cast<uint16_t>(weight[i] + weight[i + 1]);
            child[j] = static_cast<int16_t>(i);
            parent[i] = parent[i + 1] = static_cast<int16_t>(j);
        }
        weight[627] = 0xFFFF;
        parent[626] = 0;
    }

    void link(int c, int p) {
        parent[c] = static_cast<int16_t>(p);
        if (c < 627) parent[c + 1] = static_cast<int16_t>(p);
    }

    void rebuild() {
        int j = 0;
        for (int i = 0; i < 627; ++i) {
            if (child[i] >= 627) {
                weight[j] = static_cast<uint16_t>((weight[i] + 1) / 2);
                child[j] = child[i];
                ++j;
            }
        }
        for (int i = 0; j < 627; i += 2, ++j) {
            auto f = static_cast<uint16_t>(weight[i] + weight[i + 1]);
            int k = j - 1;
            while (weight[k] > f) --k;
            ++k;
            for (int m = j; m > k; --m) {
                weight[m] = weight[m - 1];
                child[m] = child[m - 1];
            }
            weight[k] = f;
            child[k] = static_cast<int16_t>(i);
        }
        for (int i = 0; i < 627; ++i) link(child[i], i);
    }

    void count(int s) {
        if (weight[626] == 0x8000) rebuild();
        int c = parent[627 + s];
        do {
            unsigned w = ++weight[c];
            if (weight[c + 1] < w) {
                int l = c + 1;
                while (weight[l] < w) ++l;
                --l;
                weight[c] = weight[l];
                weight[l] = static_cast<uint16_t>(w);
                int a = child[c], b = child[l];
                link(a, l);
                child[l] = static_cast<int16_t>(a);
                link(b, c);
                child[c] = static_cast<int16_t>(b);
                c = l;
            }
            c = parent[c];
        } while (c != 0);
    }

    int symbol() {
        int c = child[626];
        while (c < 627) c = child[c + bit()];
        count(c - 627);
        return c - 627;
    }

    int offset() {
        int i = 0;
        for (int k = 0; k < 8; ++k) i = i * 2 + bit();
        int v = i;
        for (int k = 0; k < OFFSET_TABLES.bits[i] - 2; ++k) v = v * 2 + bit();
        return OFFSET_TABLES.high[i] * 64 + (v & 63);
    }

    void add_crc() {
        for (unsigned char b : block) {
            crc ^= b;
            for (int k = 0; k < 8; ++k)
                crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        }
    }

    int flush() {
        if (block.empty()) return 0;
        add_crc();
        if (writes_fail) return 1;
        written += block;
        block.clear();
        return 0;
    }

    int put(uint8_t b) {
        block += static_cast<char>(b);
        return block.size() < 8192 ? 0 : flush();
    }

    int expand(const std::string& packed, uint32_t target) {
        input = packed;
        bit_position = 0;
        block.clear();
        written.clear();
        crc = 0;
        if (target == 0) return 0;
        model_init();
        std::memset(ring, ' ', 4036);
        int r = 4036;
        limited = false;
        for (uint32_t produced = 0; produced < target;) {
            int s = symbol();
            int start = r, length = 1;
            if (s >= 256) {
                start = (r - offset() - 1) & 4095;
                length = s - 253;
            }
            if (bit_position > limit_bits) {
                limited = true;
                break;
            }
            for (int k = 0; k < length; ++k, ++produced) {
                uint8_t b = s < 256 ? static_cast<uint8_t>(s) : ring[(start + k) & 4095];
                // A last match that runs past the target is written only up to it, while the
                // ring takes it whole.
                if (produced < target && put(b) != 0) {
                    flush();
                    return 1;
                }
                ring[r] = b;
                r = (r + 1) & 4095;
            }
        }
        return flush();
    }
};

plain_decoder twin;

int16_t open_packed(const std::string& packed) {
    return open_memory(reinterpret_cast<const uint8_t*>(packed.data()),
                       static_cast<uint32_t>(packed.size()));
}

// One member through the program's decoder and through the twin, to a file or to a full device.
void expect_same(const std::vector<lzh::token>& tokens, bool full_device, const char* what) {
    std::string packed = lzh::lzhuf_encode(tokens);
    uint32_t target = 0;
    for (const lzh::token& t : tokens)
        target += t.literal >= 0 ? 1u : static_cast<uint32_t>(t.length);
    twin.writes_fail = full_device;
    int expected = twin.expand(packed, target);

    std::string dir = cli::make_temp_dir();
    std::string path = dir + "/out";
    start_expansion(open_packed(packed),
                    full_device ? cli::failing_output() : create_output(path.c_str()), target);
    ASSERT_GT(out_handle, 0);
    EXPECT_EQ(expand_stream(), expected) << what;
    // Where the one-byte refill leaves the archive: a byte past the last bit used, if there is one.
    if (twin.bit_position > 0) {
        size_t position = std::min(packed.size(), (twin.bit_position - 1) / 8 + 2);
        EXPECT_EQ(tell_file(in_handle), static_cast<int32_t>(position)) << what;
    }
    close_file(in_handle);
    close_file(out_handle);
    out_handle = 0;
    EXPECT_EQ(crc_accum, twin.crc) << what;
    if (full_device) {
        ASSERT_EQ(sink_fill, static_cast<int16_t>(twin.block.size())) << what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(io_buffer), twin.block.size()),
                  twin.block)
            << what << ": the block that failed stays in io_buffer";
    } else {
        EXPECT_EQ(cli::read_file(path), twin.written) << what;
    }
    cli::remove_tree(dir);
}

// The bounded form on the same member, cut at input_limit bytes: what it produces and reports.
void expect_same_bounded(const std::string& packed, uint32_t target, uint64_t input_limit) {
    twin.writes_fail = false;
    twin.limit_bits = input_limit * 8;
    int expected = twin.expand(packed, target);
    twin.limit_bits = ~uint64_t{0};
    std::string dir = cli::make_temp_dir();
    std::string path = dir + "/out";
    start_expansion(open_packed(packed), create_output(path.c_str()), target);
    expand_report report;
    expand_bounded(input_limit, &report);
    close_file(in_handle);
    close_file(out_handle);
    out_handle = 0;
    std::string what = "cut at " + std::to_string(input_limit);
    EXPECT_EQ(report.result, twin.limited ? EXPAND_INPUT_LIMIT : expected) << what;
    EXPECT_EQ(report.produced, twin.written.size()) << what;
    EXPECT_EQ(report.consumed, (twin.bit_position + 7) / 8) << what;
    EXPECT_EQ(crc_accum, twin.crc) << what;
    EXPECT_EQ(cli::read_file(path), twin.written) << what;
    cli::remove_tree(dir);
}

uint64_t state = 1;
uint32_t next_random() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
}

std::vector<lzh::token> random_literals(size_t n) {
    std::vector<lzh::token> out;
    for (size_t i = 0; i < n; ++i) out.push_back({static_cast<int>(next_random() & 0xFF), 0, 0});
    return out;
}

void append(std::vector<lzh::token>& to, const std::vector<lzh::token>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Matches that read the previous member's last positions (4036 to 4095) and the initial spaces.
std::vector<lzh::token> reads_back_before_start() {
    std::vector<lzh::token> t = {{-1, 60, 4095}, {-1, 3, 4095}, {-1, 17, 4070}, {-1, 40, 4000}};
    append(t, random_literals(70));
    return t;
}

TEST(LzhufFast, EveryLengthAndOffsetAgreesWithThePlainDecoder) {
    std::vector<lzh::token> t = random_literals(100); // also sets the carried positions alike
    for (int offset = 0; offset < 4096; ++offset) {
        t.push_back({-1, 3 + offset % 58, offset});
        if (offset % 7 == 0) append(t, random_literals(1 + offset % 3));
    }
    for (int length = 3; length <= 60; ++length) {
        for (int offset : {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,    14,   15,
                           16, 17, 31, 32, 47, 48, 63, 64, 65, 1000, 4094, 4095}) {
            t.push_back({-1, length, offset});
        }
        append(t, random_literals(static_cast<size_t>(length % 5)));
    }
    expect_same(t, false, "every length and offset");
    expect_same(reads_back_before_start(), false, "the next member");
}

// Literals and matches at random, short distances as often as long ones: they are the copies
// that overlap.
std::vector<lzh::token> random_stream(uint64_t seed, size_t count) {
    state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::vector<lzh::token> t = random_literals(100);
    for (size_t i = 0; i < count; ++i) {
        uint32_t r = next_random();
        if (r % 3 == 0) {
            t.push_back({static_cast<int>((r >> 8) & 0xFF), 0, 0});
        } else {
            int offset = (r & 0x100) != 0 ? static_cast<int>((r >> 9) % 20)
                                          : static_cast<int>((r >> 9) % 4096);
            t.push_back({-1, 3 + static_cast<int>((r >> 24) % 58), offset});
        }
    }
    return t;
}

TEST(LzhufFast, RandomStreamsAgreeWithThePlainDecoder) {
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        expect_same(random_stream(seed, 2000 + 1000 * seed), false, "random stream");
        expect_same(reads_back_before_start(), false, "the member after it");
    }
}

TEST(LzhufFast, AStreamThroughTwoRebuildsAgreesWithThePlainDecoder) {
    expect_same(random_stream(7, 70000), false, "70100 symbols");
}

TEST(LzhufFast, TheBoundedFormStopsWhereThePlainDecoderDoes) {
    std::vector<lzh::token> t = random_stream(8, 9000);
    std::string packed = lzh::lzhuf_encode(t);
    uint32_t target = 0;
    for (const lzh::token& k : t) target += k.literal >= 0 ? 1u : static_cast<uint32_t>(k.length);
    // Every cut in the first bytes, so that some fall right after a symbol's last bit.
    for (uint64_t limit = 0; limit < 64; ++limit) expect_same_bounded(packed, target, limit);
    for (uint64_t limit : {4095ull, 4096ull, 4097ull, 9000ull}) {
        if (limit < packed.size()) expect_same_bounded(packed, target, limit);
    }
    expect_same_bounded(packed, target, packed.size());
    expect_same_bounded(packed, target, packed.size() + 100);
}

TEST(LzhufFast, AStreamCutShortReadsZerosAsThePlainDecoderDoes) {
    // The input ends inside the stream, at chunk boundaries and between them: past its end the
    // bits are zeros, which go on decoding.
    std::vector<lzh::token> t = random_stream(9, 8000);
    std::string packed = lzh::lzhuf_encode(t);
    uint32_t target = 0;
    for (const lzh::token& k : t) target += k.literal >= 0 ? 1u : static_cast<uint32_t>(k.length);
    for (size_t cut : {size_t{1}, size_t{7}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097},
                       size_t{4100}, packed.size() - 1}) {
        std::string shorter = packed.substr(0, cut);
        twin.writes_fail = false;
        int expected = twin.expand(shorter, target);
        std::string dir = cli::make_temp_dir();
        std::string path = dir + "/out";
        start_expansion(open_packed(shorter), create_output(path.c_str()), target);
        EXPECT_EQ(expand_stream(), expected) << cut;
        EXPECT_EQ(tell_file(in_handle), static_cast<int32_t>(cut)) << cut;
        close_file(in_handle);
        close_file(out_handle);
        out_handle = 0;
        EXPECT_EQ(crc_accum, twin.crc) << cut;
        EXPECT_EQ(cli::read_file(path), twin.written) << cut;
        cli::remove_tree(dir);
    }
}

TEST(LzhufFast, ShortMembersAndOneThatEndsOnABlock) {
    std::vector<lzh::token> t = random_literals(100);
    expect_same(t, false, "100 literals");
    expect_same({{-1, 3, 0}}, false, "a match into the initial spaces only");
    expect_same(reads_back_before_start(), false, "after a member shorter than 4096 bytes");
    t = random_literals(8192 - 60);
    t.push_back({-1, 60, 4095});
    expect_same(t, false, "8192 bytes");
    expect_same(reads_back_before_start(), false, "after a member of a whole block");
}

TEST(LzhufFast, AFailedWriteLeavesTheSameRingAndBlock) {
    // The match that crosses the end of the first block puts its bytes from there on at ring
    // positions 4036 and up only if the failed write is ignored.
    for (int before : {8190, 8191, 8189 - 59, 8000}) {
        std::vector<lzh::token> t = random_literals(static_cast<size_t>(before));
        t.push_back({-1, 60, 1234});
        append(t, random_literals(9000));
        expect_same(t, true, "a write to a full device");
        expect_same(reads_back_before_start(), false, "the member after the failed one");
    }
}

} // namespace

// The LZHUF pieces on their own: output sink, bit input, model, match offsets.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "LZHUF/bitin.hpp"
#include "LZHUF/expand.hpp"
#include "LZHUF/model.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "cli.hpp"
#include "lzh_builder.hpp"
#include "platform/platform.hpp"

namespace {

// A memory archive for the bit input; closed when the test ends.
struct memory_input {
    std::string bytes;
    int16_t handle;
    explicit memory_input(std::string b) : bytes(std::move(b)) {
        handle = open_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
        in_handle = handle;
        bit_input_reset();
    }
    ~memory_input() { close_file(handle); }
};

long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(Sink, WritesWholeBlocksAndOneRemainder) {
    std::string dir = cli::make_temp_dir();
    std::string path = dir + "/out";
    for (int count : {0, 8191, 8192, 8193, 16384}) {
        out_handle = replace_output(path.c_str());
        crc_accum = 0;
        sink_fill = 0;
        std::string data =
            lzh::random_bytes(static_cast<uint32_t>(count), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(sink_put(static_cast<uint8_t>(data[static_cast<size_t>(i)])), 0);
            if (i == 8190) {
                EXPECT_EQ(size_of(path), 0) << "nothing before the 8192nd byte";
            }
            if (i == 8191) {
                EXPECT_EQ(size_of(path), 8192) << "the full block at the 8192nd byte";
            }
        }
        uint16_t before = crc_accum;
        EXPECT_EQ(sink_flush(), 0);
        if (count % 8192 == 0) {
            EXPECT_EQ(crc_accum, before) << "an empty flush leaves the CRC";
        }
        EXPECT_EQ(crc_accum, lzh::crc16(data)) << count;
        EXPECT_EQ(size_of(path), count);
        close_file(out_handle);

        out_handle = 0; // test mode: the same CRC, nothing written
        crc_accum = 0;
        for (char c : data) sink_put(static_cast<uint8_t>(c));
        sink_flush();
        EXPECT_EQ(crc_accum, lzh::crc16(data));
    }
    cli::remove_tree(dir);
}

TEST(Sink, AFailedWriteKeepsTheBlock) {
    out_handle = cli::failing_output();
    ASSERT_GT(out_handle, 0);
    sink_fill = 0;
    for (int i = 0; i < 8191; ++i) ASSERT_EQ(sink_put('x'), 0);
    EXPECT_EQ(sink_put('x'), 1);
    EXPECT_EQ(sink_fill, 8192);
    sink_fill = 10;
    EXPECT_EQ(sink_flush(), 1);
    EXPECT_EQ(sink_fill, 10);
    close_file(out_handle);
    out_handle = 0;
}

TEST(BitInput, BitsAndBytesMostSignificantFirst) {
    memory_input in("\xA5\x0F");
    std::string bits;
    for (int i = 0; i < 16; ++i) bits += static_cast<char>('0' + input_bit());
    EXPECT_EQ(bits, "1010010100001111");
    EXPECT_EQ(input_bit(), 0) << "zeros past the end";
    EXPECT_EQ(input_byte(), 0);
    memory_input again("\xA5\x0F");
    EXPECT_EQ(input_bit(), 1);
    EXPECT_EQ(input_bit(), 0);
    EXPECT_EQ(input_bit(), 1);
    EXPECT_EQ(input_byte(), 0x28);
}

// Where the archive stands after requests that end with a single bit, as every stream does: as
// if every refill had read one byte at a time whenever 8 bits or fewer were held.
int32_t position_after(const std::string& bytes, const std::string& requests) {
    memory_input in(bytes);
    for (char r : requests) r == 'b' ? input_bit() : input_byte();
    bit_input_finish();
    return tell_file(in.handle);
}

TEST(BitInput, ArchivePositionFollowsTheOneByteRefill) {
    const std::string data(40, '\x5a');
    EXPECT_EQ(position_after(data, ""), 0) << "nothing requested, nothing read";
    EXPECT_EQ(position_after(data, "b"), 2) << "the first request reads two bytes";
    EXPECT_EQ(position_after(data, "bbbBb"), 3) << "a refill at 5 bits reads one byte";
    EXPECT_EQ(position_after(data, "bbbbbbbb"), 2) << "8 bits left: the next request reads";
    EXPECT_EQ(position_after(data, "bbbbbbbbb"), 3);
    EXPECT_EQ(position_after(data, std::string(17, 'b')), 4);
    EXPECT_EQ(position_after(data, "BBBBBb"), 7) << "last bit in byte 5: the handle at 5 + 2";
    EXPECT_EQ(position_after(std::string(6, '\x5a'), "BBBBBb"), 6) << "no byte to read ahead";
    EXPECT_EQ(position_after(std::string(3, '\x5a'), std::string(40, 'b')), 3)
        << "zeros past the end";
}

TEST(Model, FreshTreeCodes) {
    model_init();
    for (uint16_t s = 0; s < SYMBOL_COUNT; ++s) {
        uint32_t bits;
        EXPECT_EQ(model_code(s, &bits), s < 116 ? 9 : 8) << s;
    }
    {
        memory_input in(std::string(2, '\0'));
        model_init();
        EXPECT_EQ(model_read_symbol(), 116);
    }
    {
        memory_input in("\xff\xff");
        model_init();
        EXPECT_EQ(model_read_symbol(), 115);
    }
}

// Codes of every symbol, to see when the tree is rebuilt.
std::vector<uint32_t> all_codes() {
    std::vector<uint32_t> codes;
    for (uint16_t s = 0; s < SYMBOL_COUNT; ++s) {
        uint32_t bits;
        int length = model_code(s, &bits);
        codes.push_back(bits << 8 | static_cast<uint32_t>(length));
    }
    return codes;
}

TEST(Model, RebuildsWhileCountingThe32455thSymbol) {
    // Counting symbol 300 alone moves only its own leaf; the halving of the rebuild reorders
    // the whole tree, which shows in the codes of the other symbols.
    model_init();
    for (int i = 0; i < 32453; ++i) model_count_symbol(300);
    std::vector<uint32_t> before = all_codes();
    model_count_symbol(300); // the 32454th: root weight 32768, no rebuild yet
    EXPECT_EQ(all_codes(), before);
    model_count_symbol(300); // the 32455th
    EXPECT_NE(all_codes(), before);
}

TEST(Model, EqualWeightsKeepTheirOrder) {
    // After one count of symbol 0 its leaf moves past every leaf of weight 1 to the highest
    // node of lower weight (node 313), not the nearest, so symbol 0 gets an 8-bit code.
    model_init();
    model_count_symbol(0);
    uint32_t bits;
    EXPECT_EQ(model_code(0, &bits), 8);
    EXPECT_EQ(model_code(313, &bits), 9) << "the leaf it changed place with";
}

TEST(Offsets, PrefixCodeExamples) {
    struct {
        std::string bytes;
        uint16_t offset;
    } rows[] = {{std::string("\x00\x80", 2), 1},
                {"\xff\xfc", 4095},
                {std::string("\x20\x00", 2), 64},
                {std::string("\x00\x00", 2), 0},
                {"\xf0\x00", 48 * 64}};
    for (const auto& row : rows) {
        memory_input in(row.bytes);
        EXPECT_EQ(read_match_offset(), row.offset);
    }
}

} // namespace

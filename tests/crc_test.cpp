/*
 * Checks the program's CRC table and block function against fixed values and the bitwise
 * lzh::crc16. Data goes through crc_of, which sets the global crc_accum, adds one block and
 * returns the new value, so passing one result as the next start chains blocks. As crc_of sets the
 * start on every call, no test depends on what another left behind.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "addbfcrc/addbfcrc.hpp"
#include "crcdefs/crcdefs.hpp"
#include "lzh_builder.hpp"

namespace {

uint16_t crc_of(const std::string& text, uint16_t start = 0) {
    crc_accum = start;
    crc_add_block(reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()));
    return crc_accum;
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(crc_table[1], 0xC0C1);
    EXPECT_EQ(crc_table[128], 0xA001);
    EXPECT_EQ(crc_table[255], 0x4040);
    EXPECT_EQ(crc_of("abc"), 0x9738);
    EXPECT_EQ(crc_of("123456789"), 0xBB3D);
    EXPECT_EQ(crc_of(std::string(1000, '\0')), 0);
    EXPECT_EQ(crc_of(""), 0);
    EXPECT_EQ(crc_of("", 0x1234), 0x1234); // an empty block leaves the value alone
}

TEST(Crc, BlocksAddUpAndAgreeWithTheBitwiseForm) {
    EXPECT_EQ(crc_of("56789", crc_of("1234")), 0xBB3D);
    std::string data = lzh::random_bytes(7, 100000);
    EXPECT_EQ(crc_of(data), lzh::crc16(data));
}

TEST(Crc, LongBlocksOfEveryShapeAgreeWithTheBitwiseForm) {
    // Blocks long enough to be folded sixteen bytes at a time, with the bytes left over and a
    // running value carried in.
    std::string data = lzh::random_bytes(11, 20000);
    for (uint32_t length : {255u, 256u, 257u, 319u, 320u, 321u, 1000u, 8191u, 8192u, 19999u}) {
        for (uint32_t split : {0u, 1u, 17u, 300u}) {
            std::string first = data.substr(0, split);
            // substr stops at the end of data, so length 19999 after split 300 tests 19700 bytes.
            std::string second = data.substr(split, length);
            EXPECT_EQ(crc_of(second, crc_of(first)), lzh::crc16(first + second))
                << length << " after " << split;
        }
    }
    EXPECT_EQ(crc_of(std::string(4096, '\xFF')), lzh::crc16(std::string(4096, '\xFF')));
}

} // namespace

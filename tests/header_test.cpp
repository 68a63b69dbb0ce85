/*
 * Decodes single level-0 headers and checks the fields, the checksum verdict and the edge cases of
 * name and CRC placement. Most headers come from lzh::header, with a member field overridden to
 * plant an odd value; the rest are written out byte by byte. Both kinds go through decode, which
 * puts them into a fixed-size record before calling decode_member_header.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "dov/header.hpp"
#include "lzh_builder.hpp"

namespace {

// Bytes beyond the record are cut and a short header is followed by zeros. With h at -1 the size
// is taken from the first byte, as it stands in an archive; otherwise h is passed as given.
member_header decode(const std::string& bytes, int h = -1) {
    uint8_t record[HEADER_RECORD_SIZE] = {};
    std::memcpy(record, bytes.data(), std::min(bytes.size(), sizeof record));
    return decode_member_header(record, static_cast<uint8_t>(h < 0 ? record[0] : h));
}

TEST(Header, DecodesTheDocumentedStoredMember) {
    const unsigned char bytes[] = {0x1d, 0xa4, 0x2d, 0x6c, 0x68, 0x30, 0x2d, 0x05, 0x00, 0x00, 0x00,
                                   0x05, 0x00, 0x00, 0x00, 0xaf, 0x6d, 0xcf, 0x12, 0x20, 0x00, 0x07,
                                   0x46, 0x4f, 0x4f, 0x2e, 0x54, 0x58, 0x54, 0xd2, 0x34};
    std::string raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
    EXPECT_EQ(lzh::header(lzh::stored("FOO.TXT", "hello")), raw); // the builder agrees, too
    member_header m = decode(raw);
    EXPECT_EQ(m.header_size, 29);
    EXPECT_EQ(m.header_sum, 0xA4);
    EXPECT_TRUE(m.sum_ok);
    EXPECT_EQ(std::string(m.method, 5), "-lh0-");
    EXPECT_EQ(m.packed_size, 5);
    EXPECT_EQ(m.original_size, 5);
    EXPECT_EQ(m.file_time, 0x6daf);
    EXPECT_EQ(m.file_date, 0x12cf);
    EXPECT_EQ(m.attributes, 0x20);
    EXPECT_EQ(m.name_length, 7);
    EXPECT_STREQ(m.stored_name, "FOO.TXT");
    EXPECT_EQ(m.data_crc, 0x34D2);
}

TEST(Header, SizesAreSigned32Bit) {
    lzh::member big = lzh::stored("A", "");
    // Positive in the 64-bit field, so it is not mistaken for the -1 default; le32 writes F0 FF FF
    // FF, which reads back as -16.
    big.packed_size = 0xFFFFFFF0;
    big.original_size = 0x80000000;
    member_header m = decode(lzh::header(big));
    EXPECT_EQ(m.packed_size, -16);
    EXPECT_EQ(m.original_size, INT32_MIN);
}

TEST(Header, NameLimitsAndCrcPlacement) {
    struct {
        const char* what;
        lzh::member m;
        const char* name;
        uint16_t crc;
    } rows[] = {
        {"empty name, h = 22",
         [] {
             auto m = lzh::stored("", "");
             m.crc = 0x1234;
             return m;
         }(),
         "", 0x1234},
        {"76-character name, h = 98",
         [] {
             auto m = lzh::stored(std::string(76, 'N'), "");
             m.crc = 0xBEEF;
             return m;
         }(),
         "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", 0xBEEF},
        {"name length beyond the room: cut, CRC from the last two bytes",
         [] {
             auto m = lzh::stored("ABCDEF", "");
             // Only the length byte changes. The header size stays 22 + 6 = 28, which leaves room
             // for six characters, so the CRC is read at offsets 28 and 29.
             m.name_length = 9;
             m.crc = 0x5678;
             return m;
         }(),
         "ABCDEF", 0x5678},
        {"name length short of the room: CRC right after the name",
         [] {
             auto m = lzh::stored("ABCDEF", "");
             m.name_length = 3;
             m.crc = 0; // at offsets 25, 26 stand "DE" then
             return m;
         }(),
         "ABC", 'D' | 'E' << 8},
        {"zero byte ends the name",
         [] {
             // The explicit length 5 keeps the zero inside the string. The length byte is 5 as
             // well, so the CRC is still found after all five bytes although the name reads "AB".
             auto m = lzh::stored(std::string("AB\0CD", 5), "");
             m.crc = 0x4321;
             return m;
         }(),
         "AB", 0x4321},
    };
    for (const auto& row : rows) {
        member_header m = decode(lzh::header(row.m));
        EXPECT_STREQ(m.stored_name, row.name) << row.what;
        EXPECT_EQ(m.data_crc, row.crc) << row.what;
        EXPECT_TRUE(m.sum_ok) << row.what;
    }
}

TEST(Header, ExtraHeaderBytesCountOnlyInTheChecksum) {
    lzh::member m = lzh::stored("X", "");
    // The size becomes 22 + 1 + 2 = 25, yet the CRC stays right after the name, at offsets 23 and
    // 24.
    m.extra = "zz";
    m.crc = 0x0102;
    member_header d = decode(lzh::header(m));
    EXPECT_EQ(d.header_size, 25);
    EXPECT_EQ(d.data_crc, 0x0102);
    EXPECT_TRUE(d.sum_ok);
}

TEST(Header, ShortHeadersHaveNoNameAndTakeTheirLastTwoBytesAsCrc) {
    std::string bytes(HEADER_RECORD_SIZE, '\0');
    for (int i = 0; i < 24; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(0x40 + i);
    // Below 22 there is no room for a name, and the CRC comes from offsets h and h + 1. For h = 21
    // these hold 0x55 and 0x56, giving 0x5655; for h = 0 the low byte is the size byte itself.
    for (int h : {0, 5, 20, 21}) {
        bytes[0] = static_cast<char>(h);
        member_header m = decode(bytes, h);
        EXPECT_STREQ(m.stored_name, "") << h;
        int lo = h == 0 ? 0 : 0x40 + h, hi = 0x40 + h + 1;
        EXPECT_EQ(m.data_crc, lo | hi << 8) << h;
    }
}

TEST(Header, BadChecksumIsDecodedInFull) {
    lzh::member m = lzh::stored("FOO.TXT", "hello");
    m.sum_delta = 1;
    member_header d = decode(lzh::header(m));
    EXPECT_FALSE(d.sum_ok);
    EXPECT_STREQ(d.stored_name, "FOO.TXT");
    EXPECT_EQ(d.original_size, 5);
}

} // namespace

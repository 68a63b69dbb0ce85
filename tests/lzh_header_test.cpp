// Member headers of every level, built here by the tests' own layout code, decoded by the format
// library; and the rebuilt header of each, which must read back as the member it came from.
#include <gtest/gtest.h>

#include "lzh/header.hpp"
#include "lzh_builder.hpp"

namespace {

// The pointer is good only while s lives and is not changed.
const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

struct decoded {
    int result;
    uint32_t needed;
    lzh_header h;
};

// Offers the whole string at once; d starts zeroed, so a result other than LZH_HEADER_OK does not
// leave the caller with indeterminate fields.
decoded decode(const std::string& bytes) {
    decoded d{};
    d.result = decode_header(bytes_of(bytes), static_cast<uint32_t>(bytes.size()), &d.h, &d.needed);
    return d;
}

// The 18 data bytes are plain text under an "-lh5-" label. That is enough here, since these tests
// read headers and do not unpack the data.
lzh::member sample(const std::string& name = "README.TXT") {
    lzh::member m = lzh::stored(name, "the member's data\n");
    m.method = "-lh5-";
    return m;
}

lzh::layout level(int n) {
    lzh::layout l;
    l.level = n;
    return l;
}

TEST(LzhHeader, Methods) {
    const struct {
        const char* name;
        lzh_method_kind kind;
        int dicbit;
    } cases[] = {{"-lh0-", METHOD_STORED, 0},      {"-lz4-", METHOD_STORED, 0},
                 {"-pm0-", METHOD_STORED, 0},      {"-lh1-", METHOD_LZHUF, 12},
                 {"-lh4-", METHOD_BLOCK, 12},      {"-lh5-", METHOD_BLOCK, 13},
                 {"-lh6-", METHOD_BLOCK, 15},      {"-lh7-", METHOD_BLOCK, 16},
                 {"-lhd-", METHOD_DIRECTORY, 0},   {"-lzs-", METHOD_UNSUPPORTED, 0},
                 {"-lz5-", METHOD_UNSUPPORTED, 0}, {"-pm2-", METHOD_UNSUPPORTED, 0},
                 {"-lh2-", METHOD_UNSUPPORTED, 0}, {"-lhz-", METHOD_UNKNOWN, 0},
                 {"lh5--", METHOD_UNKNOWN, 0}};
    for (const auto& c : cases) {
        // Starts at a value that no case expects, so a method_kind that left dicbit unset would
        // fail, also for the kinds where 0 is expected.
        int dicbit = -1;
        EXPECT_EQ(method_kind(reinterpret_cast<const uint8_t*>(c.name), &dicbit), c.kind) << c.name;
        EXPECT_EQ(dicbit, c.dicbit) << c.name;
    }
}

// Every field that a level keeps, where it keeps it; data offsets as the chain and the total
// give them.
TEST(LzhHeader, EachLevelAndItsQuirks) {
    lzh::member unix0 = sample();
    // These 12 bytes follow the data CRC. The header then ends at 34 + 12 = 46, and 34, where it
    // would end without them, is expected as the alternate data offset.
    unix0.extra = std::string("U\0", 2) + lzh::le32(613230330) + lzh::le16(0100644) +
                  lzh::le16(1000) + lzh::le16(1000);
    lzh::layout one = level(1);
    // The extended name must win over README.TXT in the base. The 0xFF bytes separate directories
    // and come out as slashes, here without one at the end and in the level-2 case with one; both
    // must give "dir/sub/".
    one.extensions = {{0x01, "a long name.text"}, {0x02, "dir\xffsub"}, {0x54, lzh::le32(99)}};
    lzh::layout two = level(2);
    two.extensions = {{0x02, "dir\xffsub\xff"}, {0x50, lzh::le16(0100755)}};
    lzh::layout pad = level(2);
    // The chain ends at 26 + 5 + 13 = 44 but the total says 45, so data is expected at 44 with 45
    // as the alternate.
    pad.total_delta = 1;
    lzh::layout short_total = level(2);
    // Without the CRC extension the chain ends at 26 + 13 = 39, while the total says 37. Data is
    // expected after the chain, and with no check present check_ok must be false too.
    short_total.header_crc = false;
    short_total.total_delta = -2;
    lzh::layout three = level(3);
    three.extensions = {{0x02, "d"}};
    lzh::layout big = level(2);
    // Two 64-bit sizes, low half first: 1 and 1 make 0x100000001 packed, 5 and 1 make 0x100000005
    // original. They must replace the 18 in the base.
    big.extensions = {{0x42, lzh::le32(1) + lzh::le32(1) + lzh::le32(5) + lzh::le32(1)}};
    lzh::layout windows = level(2);
    // Three eight-byte values, of which the middle one is expected in windows_time. It is the
    // start of 1970 in Windows file time, written low half first, and its kind must win over the
    // Unix time in the base.
    windows.extensions = {{0x41, std::string(8, '\0') + lzh::le32(0xD53E8000) +
                                     lzh::le32(0x019DB1DE) + std::string(8, '\0')}};
    lzh::member bad_sum = sample();
    // Spoils the sum at levels 0 and 1 and the header CRC at level 2; the header must still
    // decode, with only check_ok false.
    bad_sum.sum_delta = 1;
    // Puts the data at 2 + 22 + 120 = 144.
    const std::string long_name(120, 'n');

    const struct {
        const char* name;
        std::string bytes;
        uint8_t level;
        std::string path;
        uint64_t packed, original;
        // Offsets from the start of the header: where the data is expected, and a second
        // candidate, or 0 when there is none. The sums in the cases add the base and each
        // extension in turn.
        uint32_t data, alternate;
        bool check_present, check_ok;
        lzh_time_kind time;
    } cases[] = {
        {"level 0", lzh::header(sample()), 0, "README.TXT", 18, 18, 34, 0, true, true, TIME_DOS},
        {"level 0, a Unix extension", lzh::header(unix0), 0, "README.TXT", 18, 18, 46, 34, true,
         true, TIME_UNIX},
        {"level 0, a name past the scan's record", lzh::header(sample(long_name)), 0, long_name, 18,
         18, 144, 0, true, true, TIME_DOS},
        {"level 0, a wrong sum", lzh::header(bad_sum), 0, "README.TXT", 18, 18, 34, 0, true, false,
         TIME_DOS},
        {"level 1, the name and directory extended", lzh::header_at_level(sample(), one), 1,
         "dir/sub/a long name.text", 18, 18, 37 + 19 + 10 + 7, 0, true, true, TIME_UNIX},
        {"level 1, a wrong sum", lzh::header_at_level(bad_sum, level(1)), 1, "README.TXT", 18, 18,
         37, 0, true, false, TIME_DOS},
        {"level 2", lzh::header_at_level(sample(), two), 2, "dir/sub/README.TXT", 18, 18,
         26 + 5 + 13 + 11 + 5, 0, true, true, TIME_UNIX},
        {"level 2, a wrong CRC", lzh::header_at_level(bad_sum, level(2)), 2, "README.TXT", 18, 18,
         44, 0, true, false, TIME_UNIX},
        {"level 2, a pad byte after the chain", lzh::header_at_level(sample(), pad), 2,
         "README.TXT", 18, 18, 44, 45, true, true, TIME_UNIX},
        {"level 2, a total short of the chain", lzh::header_at_level(sample(), short_total), 2,
         "README.TXT", 18, 18, 39, 37, false, false, TIME_UNIX},
        {"level 2, 64-bit sizes", lzh::header_at_level(sample(), big), 2, "README.TXT", 0x100000001,
         0x100000005, 63, 0, true, true, TIME_UNIX},
        {"level 2, Windows times", lzh::header_at_level(sample(), windows), 2, "README.TXT", 18, 18,
         71, 0, true, true, TIME_WINDOWS},
        {"level 3", lzh::header_at_level(sample(), three), 3, "d/README.TXT", 18, 18,
         32 + 7 + 15 + 6, 0, true, true, TIME_UNIX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        EXPECT_EQ(d.h.level, c.level);
        EXPECT_EQ(header_path(d.h), c.path);
        EXPECT_EQ(d.h.kind, METHOD_BLOCK);
        EXPECT_EQ(d.h.dicbit, 13);
        // At level 1 the stored field also counts the chain, 18 + 36 = 54 in the case with three
        // extensions, and the decoder must take that off again.
        EXPECT_EQ(d.h.packed, c.packed);
        EXPECT_EQ(d.h.original, c.original);
        EXPECT_EQ(d.h.data_crc, lzh::crc16("the member's data\n"));
        EXPECT_EQ(d.h.data, c.data);
        EXPECT_EQ(d.h.alternate, c.alternate);
        EXPECT_EQ(d.h.check_present, c.check_present);
        EXPECT_EQ(d.h.check_ok, c.check_ok);
        EXPECT_EQ(d.h.time_kind, c.time);
        // A level-0 header has no OS byte in its base, and 0 is expected even when its extra bytes
        // begin with 'U'.
        EXPECT_EQ(d.h.os, c.level == 0 ? 0 : 'U');
        // Read from the bytes that it asks for, one more at a time, it comes to the same.
        for (uint32_t held = 0; held < c.bytes.size(); ++held) {
            lzh_header partial;
            uint32_t needed;
            const int r = decode_header(bytes_of(c.bytes), held, &partial, &needed);
            if (r == LZH_HEADER_OK) {
                EXPECT_EQ(partial.data, d.h.data) << held;
                break;
            }
            ASSERT_EQ(r, LZH_HEADER_SHORT) << held;
            // Asking for more than is held ensures that a caller who reads what is asked gets on.
            // The bytes end with the header, so the upper limit shows that no data beyond it is
            // demanded.
            EXPECT_GT(needed, held);
            EXPECT_LE(needed, c.bytes.size());
        }
    }
    EXPECT_EQ(decode(lzh::header(unix0)).h.unix_time, 613230330);
    EXPECT_EQ(decode(lzh::header_at_level(sample(), one)).h.unix_time, 99);
    EXPECT_EQ(decode(lzh::header_at_level(sample(), two)).h.unix_mode, 0100755);
    EXPECT_EQ(decode(lzh::header_at_level(sample(), windows)).h.windows_time, 0x019DB1DED53E8000u);
}

TEST(LzhHeader, WhatIsNoHeader) {
    std::string level4 = lzh::header_at_level(sample(), level(2));
    // Offset 20 holds the level at each level.
    level4[20] = 4;
    std::string tiny_extension = lzh::header_at_level(sample(), level(2));
    // Offset 24 is the low byte of the first extension's size, 5 before the change. A type byte
    // and a two-byte size already need 3.
    tiny_extension[24] = 2; // an extended header smaller than its type and size
    std::string level1_room = lzh::header_at_level(sample(), level(1));
    level1_room[0] = 24; // no room for the OS id and the first size
    std::string level3_mark = lzh::header_at_level(sample(), level(3));
    // A level-3 header starts with its size-field width, 4, where level 2 has its total.
    level3_mark[0] = 5;
    std::string huge_total = lzh::header_at_level(sample(), level(2));
    huge_total[0] = 3; // below the base's 26 bytes
    huge_total[1] = 0;
    lzh::layout long_chain = level(1);
    long_chain.extensions = {{0x3F, std::string(40, 'c')}};
    std::string small = lzh::header_at_level(sample(), long_chain);
    // The chain takes 40 + 3 = 43 bytes, so taking it off a packed size of 5 would go below zero.
    small[7] = 5; // a packed size less than the extended headers that it counts
    for (const std::string& bytes :
         {level4, tiny_extension, level1_room, level3_mark, huge_total, small})
        EXPECT_EQ(decode(bytes).result, LZH_HEADER_INVALID) << lzh::crc16(bytes);
    // These bytes stop just before the name length at offset 21, so the answer is to ask for more,
    // not to reject them.
    EXPECT_EQ(decode(std::string(21, '\0')).result, LZH_HEADER_SHORT);
}

// A rebuilt header is the header as found when nothing needs mending, and reads back with its
// new name and sound checks when renamed.
TEST(LzhHeader, RebuiltHeadersReadBack) {
    lzh::layout pad = level(2);
    pad.total_delta = 1;
    lzh::layout one = level(1);
    one.extensions = {{0x02, "dir"}};
    lzh::layout two = level(2);
    two.extensions = {{0x02, "dir"}};
    lzh::layout three = level(3);
    lzh::layout short_of_crc = level(2); // a total that ends before the CRC: the chain is covered
    // The total becomes 44 - 16 = 28, only two bytes past the base.
    short_of_crc.total_delta = -16;
    lzh::layout two_crcs = level(2); // the last CRC extension is the one that counts
    // The builder puts its own CRC extension first and this one last, and writes the check into
    // the last; the first keeps its zeros.
    two_crcs.extensions = {{0x00, lzh::le16(0)}};
    lzh::member bad = sample();
    bad.sum_delta = 7;
    for (const std::string& bytes :
         {lzh::header(sample()), lzh::header_at_level(sample(), one),
          lzh::header_at_level(sample(), two), lzh::header_at_level(sample(), pad),
          lzh::header_at_level(sample(), three), lzh::header_at_level(sample(), short_of_crc),
          lzh::header_at_level(sample(), two_crcs), lzh::header(bad),
          lzh::header_at_level(bad, level(1)), lzh::header_at_level(bad, level(2))}) {
        const decoded d = decode(bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        // Takes the later of the two offsets, so that a pad byte belongs to the header being
        // rebuilt and a short total does not cut the chain.
        const uint32_t data = d.h.alternate > d.h.data ? d.h.alternate : d.h.data;
        // An empty name keeps the one in the header.
        const std::string same =
            rebuild_header(bytes_of(bytes), d.h, data, d.h.method, "", d.h.packed);
        const decoded again = decode(same);
        // Holds for the spoiled headers too: rebuilding computes the sum or CRC afresh.
        EXPECT_TRUE(again.h.check_ok) << d.h.level;
        // A header with a wrong check is mended and so differs from its source; only sound ones
        // must come back byte for byte.
        if (d.h.check_ok) {
            EXPECT_EQ(same, bytes.substr(0, data)) << d.h.level;
        }
        // Changes three things at once: the method, a name two characters longer, so later offsets
        // and sizes move, and the packed size. The directory must survive all of it.
        const std::string renamed =
            rebuild_header(bytes_of(bytes), d.h, data, reinterpret_cast<const uint8_t*>("-lh6-"),
                           "README~1.TXT", d.h.packed + 2);
        const decoded back = decode(renamed);
        ASSERT_EQ(back.result, LZH_HEADER_OK) << d.h.level;
        EXPECT_EQ(back.h.name, "README~1.TXT");
        EXPECT_EQ(back.h.directory, d.h.directory);
        EXPECT_EQ(back.h.dicbit, 15);
        EXPECT_EQ(back.h.packed, d.h.packed + 2);
        EXPECT_TRUE(back.h.check_ok) << static_cast<int>(d.h.level) << " " << lzh::crc16(bytes);
        // A gap between the chain's end and the total, such as the pad byte, must neither vanish
        // nor appear through renaming.
        EXPECT_EQ(back.h.alternate != 0, d.h.alternate != 0) << d.h.level;
    }
    // Data found right after the chain, with the pad's total past it: the total ends there.
    const std::string padded = lzh::header_at_level(sample(), pad);
    const decoded d = decode(padded);
    // Here data is 44 although the old total says 45. The rebuilt total must follow the offset
    // given, which leaves no second candidate.
    const decoded back =
        decode(rebuild_header(bytes_of(padded), d.h, d.h.data, d.h.method, "", d.h.packed));
    EXPECT_EQ(back.result, LZH_HEADER_OK);
    EXPECT_EQ(back.h.data, d.h.data);
    EXPECT_EQ(back.h.alternate, 0u);
    EXPECT_TRUE(back.h.check_ok);
}

} // namespace

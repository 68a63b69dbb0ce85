// Member headers of every level, built here by the tests' own layout code, decoded by the format
// library; and the rebuilt header of each, which must read back as the member it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A rebuilt header in an archive of its own.
std::string rebuilt(const std::string& bytes, const lzh_header& h, uint32_t data,
                    const uint8_t* method, const std::string& path, uint64_t packed,
                    int expected = LZH_REBUILD_OK) {
    lzh_rebuild archive;
    std::string out;
    EXPECT_EQ(rebuild_header(&archive, bytes_of(bytes), h, data, method, path, packed, &out),
              expected);
    return out;
}

const uint8_t* method_of(const char* name) {
    return reinterpret_cast<const uint8_t*>(name);
}

uint32_t le(const std::string& bytes, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// The checks of a whole header by the tests' own reading of the layout, not the library's: the
// sum of levels 0 and 1 over the base, and every extension 0x00 of levels 1 to 3 the CRC of the
// header (at levels 2 and 3 up to the total, or to the chain's end where that is what the total
// misses) with its own two bytes as 0. Tells what is wrong, empty when all holds.
std::string check_failures(const std::string& header) {
    const auto level = static_cast<uint8_t>(header[20]);
    size_t at = level == 3 ? 32 : 26, width = level == 3 ? 4 : 2;
    if (level <= 1) {
        const auto size = static_cast<uint8_t>(header[0]);
        uint8_t sum = 0;
        for (size_t i = 2; i < size + 2u; ++i) sum = static_cast<uint8_t>(sum + header[i]);
        if (sum != static_cast<uint8_t>(header[1])) return "sum";
        if (level == 0) return "";
        at = size + 2u;
    }
    std::string failures;
    std::vector<size_t> crcs;
    for (size_t size = le(header, at - width, width); size != 0;
         size = le(header, at - width, width)) {
        if (header[at] == 0) crcs.push_back(at + 1);
        at += size;
    }
    const size_t total = level == 2 ? le(header, 0, 2) : level == 3 ? le(header, 24, 4) : at;
    for (size_t crc_at : crcs) {
        bool holds = false;
        for (size_t covered : {total, at}) {
            std::string zeroed = header.substr(0, covered);
            if (zeroed.size() < crc_at + 2) continue;
            zeroed[crc_at] = zeroed[crc_at + 1] = 0;
            holds = holds || lzh::crc16(zeroed) == le(header, crc_at, 2);
        }
        if (!holds) failures += "CRC at " + std::to_string(crc_at) + " ";
    }
    if (crcs.size() > 1) failures += "more than one CRC";
    return failures;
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
    short_of_crc.total_delta = -16;
    lzh::layout two_crcs = level(2); // one CRC is kept: none can be set with another beside it
    two_crcs.extensions = {{0x00, lzh::le16(0)}};
    lzh::layout one_crc = level(1); // jlha's level 1: a CRC of the whole header
    one_crc.level1_crc = true;
    one_crc.extensions = {{0x02, "dir\xff"}};
    lzh::layout long_one = level(1); // the name in extension 0x01, a short one in the base
    long_one.level1_crc = true;
    long_one.extensions = {{0x01, "a longer name.text"}};
    lzh::member bad = sample();
    bad.sum_delta = 7;
    const struct {
        std::string bytes;
        bool as_found; // rebuilt unchanged, byte for byte
    } cases[] = {{lzh::header(sample()), true},
                 {lzh::header_at_level(sample(), one), true},
                 {lzh::header_at_level(sample(), two), true},
                 {lzh::header_at_level(sample(), pad), true},
                 {lzh::header_at_level(sample(), three), true},
                 {lzh::header_at_level(sample(), short_of_crc), false},
                 {lzh::header_at_level(sample(), two_crcs), false},
                 {lzh::header_at_level(sample(), one_crc), true},
                 {lzh::header_at_level(sample(), long_one), true},
                 {lzh::header(bad), false},
                 {lzh::header_at_level(bad, level(1)), false},
                 {lzh::header_at_level(bad, level(2)), false},
                 {lzh::header_at_level(bad, one_crc), false}};
    for (const auto& c : cases) {
        const std::string& bytes = c.bytes;
        const decoded d = decode(bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        SCOPED_TRACE(testing::Message() << "level " << int{d.h.level} << " " << header_path(d.h));
        const uint32_t data = d.h.alternate > d.h.data ? d.h.alternate : d.h.data;
        const std::string same = rebuilt(bytes, d.h, data, d.h.method, "", d.h.packed);
        EXPECT_EQ(check_failures(same), "");
        EXPECT_TRUE(decode(same).h.check_ok);
        if (c.as_found) {
            EXPECT_EQ(same, bytes.substr(0, data));
        }
        const std::string folder = d.h.directory.empty() ? "" : "dir/";
        const std::string renamed =
            rebuilt(bytes, d.h, data, method_of("-lh6-"), folder + "README~1.TXT", d.h.packed + 2);
        const decoded back = decode(renamed);
        ASSERT_EQ(back.result, LZH_HEADER_OK);
        EXPECT_EQ(header_path(back.h), folder + "README~1.TXT");
        EXPECT_EQ(back.h.dicbit, 15);
        EXPECT_EQ(back.h.packed, d.h.packed + 2);
        EXPECT_EQ(back.h.original, d.h.original);
        EXPECT_EQ(back.h.data_crc, d.h.data_crc);
        EXPECT_EQ(back.h.data, renamed.size() - (data - d.h.data));
        EXPECT_TRUE(back.h.check_ok);
        EXPECT_EQ(check_failures(renamed), "");
        // A pad before the data stays; a total short of the chain is made its end.
        EXPECT_EQ(back.h.alternate != 0, data > d.h.data);
    }
    // Data found right after the chain, with the pad's total past it: the total ends there.
    const std::string padded = lzh::header_at_level(sample(), pad);
    const decoded d = decode(padded);
    const decoded back = decode(rebuilt(padded, d.h, d.h.data, d.h.method, "", d.h.packed));
    EXPECT_EQ(back.result, LZH_HEADER_OK);
    EXPECT_EQ(back.h.data, d.h.data);
    EXPECT_EQ(back.h.alternate, 0u);
    EXPECT_TRUE(back.h.check_ok);
}

// Amiga archivers keep a file's comment after a zero byte in its name, at every level and in
// every field that holds a name; extension 0x3F holds one too.
TEST(LzhHeader, CommentsAfterTheName) {
    const std::string amiga = std::string("ReadMe\0readme_comment", 21);
    lzh::layout one_long = level(1);
    one_long.extensions = {{0x01, amiga}};
    lzh::layout folder = level(2);
    folder.extensions = {{0x02, std::string("docs\xff\0junk", 10)}};
    lzh::layout own = level(2);
    own.extensions = {{0x3F, std::string("its comment\0", 12)}};
    // Rebuilt, a comment stays after the zero where readers take it so, in the base of levels 0
    // and 1; from extension 0x01, which readers take whole for the name, it goes to 0x3F.
    const struct {
        const char* name;
        std::string bytes;
        std::string path, comment;
        bool after_the_zero; // where the rebuilt header keeps it
    } cases[] = {
        {"level 0", lzh::header(sample(amiga)), "ReadMe", "readme_comment", true},
        {"level 1, in the base", lzh::header_at_level(sample(amiga), level(1)), "ReadMe",
         "readme_comment", true},
        {"level 1, in extension 0x01", lzh::header_at_level(sample("README"), one_long), "ReadMe",
         "readme_comment", false},
        {"level 2", lzh::header_at_level(sample(amiga), level(2)), "ReadMe", "readme_comment",
         false},
        {"level 3", lzh::header_at_level(sample(amiga), level(3)), "ReadMe", "readme_comment",
         false},
        {"a folder that a zero ends", lzh::header_at_level(sample(), folder), "docs/README.TXT", "",
         false},
        {"extension 0x3F", lzh::header_at_level(sample(), own), "README.TXT", "its comment", false},
        {"a zero at the name's end", lzh::header(sample(std::string("A.TXT\0", 6))), "A.TXT", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        EXPECT_EQ(header_path(d.h), c.path);
        EXPECT_EQ(d.h.comment, c.comment);
        EXPECT_TRUE(d.h.check_ok);
        // Renamed, the member keeps its comment.
        const std::string renamed = rebuilt(c.bytes, d.h, d.h.data, d.h.method, "new~1", 18);
        const decoded back = decode(renamed);
        EXPECT_EQ(header_path(back.h), "new~1");
        EXPECT_EQ(back.h.comment, c.comment);
        EXPECT_EQ(check_failures(renamed), "");
        const std::string same = rebuilt(c.bytes, d.h, d.h.data, d.h.method, "", 18);
        EXPECT_EQ(header_path(decode(same).h), c.path);
        EXPECT_EQ(decode(same).h.comment, c.comment);
        EXPECT_EQ(same.find(amiga) != std::string::npos, c.after_the_zero);
        if (!c.comment.empty()) {
            EXPECT_EQ(renamed.find("new~1" + std::string(1, '\0') + c.comment) != std::string::npos,
                      c.after_the_zero);
        }
    }
}

// -lhd-, and the "-lh0-" entries of size 0 named with a separator at the end that Amiga
// archivers write for directories; each is rebuilt as -lhd-, its mode a directory's.
TEST(LzhHeader, DirectoryEntries) {
    auto entry = [](const std::string& name, const char* method, const std::string& data) {
        lzh::member m = lzh::stored(name, data);
        m.method = method;
        return m;
    };
    lzh::layout in_folder = level(2);
    in_folder.extensions = {{0x02, "sub\xff"}, {0x50, lzh::le16(0120777)}};
    const struct {
        const char* name;
        std::string bytes;
        bool directory;
        std::string path; // rebuilt
    } cases[] = {
        {"-lhd-, level 2", lzh::header_at_level(entry("", "-lhd-", ""), in_folder), true, "sub/"},
        {"level 0, \"/\"", lzh::header(entry("dir/", "-lh0-", "")), true, "dir/"},
        {"level 0, \"\\\"", lzh::header(entry("a\\dir\\", "-lh0-", "")), true, "a\\dir\\"},
        {"level 2, in the name", lzh::header_at_level(entry("sub/", "-lh0-", ""), level(2)), true,
         "sub/"},
        {"level 2, a folder alone", lzh::header_at_level(entry("", "-lh0-", ""), in_folder), true,
         "sub/"},
        {"level 1, \"/\"", lzh::header_at_level(entry("dir/", "-lh0-", ""), level(1)), true,
         "dir/"},
        {"a file of size 0", lzh::header(entry("empty", "-lh0-", "")), false, "empty"},
        {"data", lzh::header(entry("dir/", "-lh0-", "x")), false, "dir"},
        {"packed", lzh::header(entry("dir/", "-lh5-", "")), false, "dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        EXPECT_EQ(is_directory_entry(d.h), c.directory);
        const std::string again = rebuilt(c.bytes, d.h, d.h.data, d.h.method, "", d.h.packed);
        const decoded back = decode(again);
        EXPECT_EQ(header_path(back.h), c.path);
        EXPECT_EQ(is_directory_entry(back.h), c.directory);
        EXPECT_EQ(back.h.kind == METHOD_DIRECTORY, c.directory);
        EXPECT_EQ(check_failures(again), "");
        if (back.h.has_mode) {
            EXPECT_EQ(back.h.unix_mode, c.directory ? 040777 : 0100777);
        }
    }
}

// Paths are stored relative and plain however the caller's came, and a Unix mode is a regular
// file's, so that no reader of the rebuilt archive writes outside its folder or makes a link.
TEST(LzhHeader, RebuiltPathsAndModes) {
    lzh::layout mode2 = level(2);
    mode2.extensions = {{0x50, lzh::le16(0120755)}};
    lzh::member mode0 = sample();
    mode0.extra = std::string("U\0", 2) + lzh::le32(613230330) + lzh::le16(0124755) +
                  lzh::le16(1000) + lzh::le16(1000);
    const struct {
        const char* given;
        std::string path; // stored, as read back
        int result;
    } paths[] = {
        {"../../etc/passwd", "etc/passwd", LZH_REBUILD_OK},
        {"/abs/./z.txt", "abs/z.txt", LZH_REBUILD_OK},
        {"C:\\dos\\x.txt", "dos/x.txt", LZH_REBUILD_OK},
        {"a|b", "a_b", LZH_REBUILD_OK},
        {"sub//x", "sub/x", LZH_REBUILD_OK},
        {"../..", "", LZH_REBUILD_NO_NAME},
        {"/", "", LZH_REBUILD_NO_NAME},
    };
    for (const std::string& bytes :
         {lzh::header(sample()), lzh::header_at_level(sample(), level(1)),
          lzh::header_at_level(sample(), level(2)), lzh::header_at_level(sample(), level(3))}) {
        const decoded d = decode(bytes);
        for (const auto& c : paths) {
            SCOPED_TRACE(testing::Message() << "level " << int{d.h.level} << " " << c.given);
            const std::string out =
                rebuilt(bytes, d.h, d.h.data, d.h.method, c.given, d.h.packed, c.result);
            if (c.result != LZH_REBUILD_OK) continue;
            const decoded back = decode(out);
            std::string path = header_path(back.h);
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(check_failures(out), "");
        }
    }
    // A stored path of a link's form or reaching out is cleaned as well.
    const std::string link = lzh::header_at_level(sample("../x|/etc/passwd"), level(2));
    EXPECT_EQ(header_path(decode(rebuilt(link, decode(link).h, decode(link).h.data,
                                         method_of("-lh5-"), "", 18))
                              .h),
              "x_/etc/passwd");
    for (const std::string& bytes : {lzh::header(mode0), lzh::header_at_level(sample(), mode2)}) {
        const decoded d = decode(bytes);
        ASSERT_TRUE(d.h.has_mode);
        const decoded back = decode(rebuilt(bytes, d.h, d.h.data, d.h.method, "", d.h.packed));
        EXPECT_EQ(back.h.unix_mode, 0100755) << int{d.h.level};
        EXPECT_TRUE(back.h.check_ok);
    }
}

TEST(LzhHeader, CutNames) {
    const struct {
        std::string name;
        size_t limit;
        std::string cut;
    } cases[] = {
        {"README~1.TXT", 12, "README~1.TXT"},
        {"README~1.TXT", 9, "REA~1.TXT"},
        {"README~12", 5, "RE~12"},
        {"README.TXT", 6, "RE.TXT"},
        {"README~1.TXT", 4, "RE~1"}, // the extension goes before the number
        {"README~1.TXT", 2, ""},     // no room for the number and a byte of the stem
        {"README", 3, "REA"},
        {"a.verylongextension", 5, "a.ver"},
        {"\xc3\xa9\xc3\xa9~1.txt", 8, "\xc3\xa9~1.txt"}, // never inside a UTF-8 sequence
        {"x~y.txt", 5, "x.txt"},                         // "~" without a number is the stem's
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_name(c.name, c.limit), c.cut) << c.name << c.limit;
}

// The paths of one archive are never stored twice: a path already there is numbered, and a path
// cut to its field keeps its number, the cut ones among themselves numbered on.
TEST(LzhHeader, EveryPathOnce) {
    const std::string stem(240, 's');
    for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        lzh_rebuild archive;
        auto store = [&archive, n](const std::string& path) {
            const std::string bytes =
                n == 0 ? lzh::header(sample()) : lzh::header_at_level(sample(), level(n));
            const decoded d = decode(bytes);
            std::string out;
            EXPECT_EQ(rebuild_header(&archive, bytes_of(bytes), d.h, d.h.data, d.h.method, path,
                                     d.h.packed, &out),
                      LZH_REBUILD_OK);
            EXPECT_EQ(check_failures(out), "");
            return header_path(decode(out).h);
        };
        EXPECT_EQ(store("a/alpha.txt"), "a/alpha.txt");
        EXPECT_EQ(store("a/alpha.txt"), "a/alpha~1.txt");
        EXPECT_EQ(store("a\\alpha.txt"), "a/alpha~2.txt");
        EXPECT_EQ(store("a/alpha~1.txt"), "a/alpha~1~1.txt");
        EXPECT_EQ(store("b/alpha.txt"), "b/alpha.txt");
        // The header's own path, as a dry run keeps it, is numbered too.
        EXPECT_EQ(store(""), "README.TXT");
        EXPECT_EQ(store(""), "README~1.TXT");
        if (n != 0) continue;
        // Level 0's name field is 233 bytes: two names that differ past that come out apart.
        const std::string first = store(stem + "1.txt"), second = store(stem + "2.txt"),
                          third = store(stem + "~1.txt");
        EXPECT_EQ(first, stem.substr(0, 229) + ".txt");
        EXPECT_EQ(second, stem.substr(0, 227) + "~1.txt");
        EXPECT_EQ(third, stem.substr(0, 227) + "~2.txt");
    }
}

// A header that its new path would take past what its level holds (level 0's size is a byte,
// level 2's total 16 bits; no reader takes a chain of more than LZH_HEADER_MAX bytes) loses the
// extended headers that only other systems read, then gets its file part cut to fit exactly, the
// number and the extension kept. Folders are never cut: those of the header stand in for longer
// ones, and where even they do not fit, the member goes to the top. Only sizes past the level
// are refused.
TEST(LzhHeader, PathsCutToTheirLevel) {
    const std::string long_name = std::string(300, 'n') + "~3.txt";
    lzh::member unix0 = sample();
    unix0.extra = std::string("U\0", 2) + lzh::le32(613230330) + lzh::le16(0100644) +
                  lzh::le16(1000) + lzh::le16(1000);
    // A chain filled with a folder (which is never cut) or with what only another system reads.
    auto filled = [](int n, uint8_t type, size_t room) {
        lzh::layout l = level(n);
        l.extensions = {{type, std::string(room, type == 0x02 ? 'd' : 'x')}};
        return l;
    };
    const std::string folder(65400, 'd');
    const struct {
        const char* name;
        std::string bytes;
        std::string path;    // given
        std::string stored;  // read back; empty when refused
        bool extension_kept; // the level-0 Unix extension, or the one of another system
    } cases[] = {
        {"level 0", lzh::header(sample()), long_name, std::string(227, 'n') + "~3.txt", false},
        {"level 0, its extension goes first", lzh::header(unix0), std::string(225, 'n') + ".txt",
         std::string(225, 'n') + ".txt", false},
        {"level 0, room for both", lzh::header(unix0), std::string(200, 'n') + ".txt",
         std::string(200, 'n') + ".txt", true},
        {"level 1, a long name in extension 0x01", lzh::header_at_level(sample(), level(1)),
         long_name, long_name, false},
        {"level 1, a long folder", lzh::header_at_level(sample(), filled(1, 0x02, 65400)),
         folder + "/" + long_name, folder + "/" + std::string(99, 'n') + "~3.txt", false},
        {"level 2, a total near 2^16", lzh::header_at_level(sample(), filled(2, 0x02, 65480)),
         std::string(65480, 'd') + "/" + long_name,
         std::string(65480, 'd') + "/" + std::string(11, 'n') + "~3.txt", false},
        {"level 3, a long folder", lzh::header_at_level(sample(), filled(3, 0x02, 65400)),
         folder + "/" + long_name, folder + "/" + std::string(80, 'n') + "~3.txt", false},
        {"level 2, another system's extension goes first",
         lzh::header_at_level(sample(), filled(2, 0x7F, 65480)), long_name, long_name, false},
        {"level 2, room for both", lzh::header_at_level(sample(), filled(2, 0x7F, 65000)), "x.txt",
         "x.txt", true},
        {"level 2, the header's folders for longer ones",
         lzh::header_at_level(sample(), filled(2, 0x02, 65400)), std::string(65530, 'e') + "/x.txt",
         folder + "/x.txt", false},
        {"level 2, folders that fill the total, none at last",
         lzh::header_at_level(sample(""), filled(2, 0x02, 65498)),
         std::string(65498, 'd') + "/x.txt", "x.txt", false},
        {"level 0, packed past 32 bits", lzh::header(sample()), "x.txt", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.bytes);
        ASSERT_EQ(d.result, LZH_HEADER_OK);
        const uint64_t packed = c.stored.empty() ? uint64_t{1} << 32 : d.h.packed;
        const std::string out = rebuilt(c.bytes, d.h, d.h.data, d.h.method, c.path, packed,
                                        c.stored.empty() ? LZH_REBUILD_TOO_LARGE : LZH_REBUILD_OK);
        if (c.stored.empty()) continue;
        const decoded back = decode(out);
        ASSERT_EQ(back.result, LZH_HEADER_OK);
        EXPECT_EQ(header_path(back.h), c.stored);
        EXPECT_EQ(back.h.data, out.size());
        EXPECT_EQ(back.h.has_mode || out.find("xxxx") != std::string::npos, c.extension_kept);
        EXPECT_EQ(check_failures(out), "");
        // A cut leaves the header as long as its level allows, not shorter.
        const size_t most = d.h.level == 0 ? 257 : d.h.level == 2 ? 65535 : LZH_HEADER_MAX;
        auto file_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
        if (file_of(c.stored).size() < file_of(c.path).size()) {
            EXPECT_EQ(out.size(), most);
        } else {
            EXPECT_LE(out.size(), most);
        }
    }
}

std::string le64(uint64_t v) {
    return lzh::le32(static_cast<uint32_t>(v)) + lzh::le32(static_cast<uint32_t>(v >> 32));
}

// Sizes at their extremes, in the 32-bit fields and in extension 0x42, read and rebuilt at every
// level: no sum of them wraps, and a size that a level cannot hold is refused, never cut.
TEST(LzhHeader, SizesAtTheirExtremes) {
    constexpr uint64_t MAX32 = UINT32_MAX, HALF = uint64_t{1} << 63;
    for (int n : {0, 1, 2, 3}) {
        for (uint64_t size : {uint64_t{0}, MAX32, HALF, UINT64_MAX}) {
            SCOPED_TRACE(testing::Message() << "level " << n << ", size " << size);
            const bool wide = size > MAX32;
            lzh::member m = sample();
            m.packed_size = m.original_size = wide ? 7 : static_cast<int64_t>(size);
            lzh::layout l = level(n);
            if (wide) l.extensions = {{0x42, le64(size) + le64(size)}};
            // Level 0 has no 64-bit sizes: a member that size cannot be read there.
            if (n == 0 && wide) {
                const decoded d = decode(lzh::header(sample()));
                rebuilt(lzh::header(sample()), d.h, d.h.data, d.h.method, "", size,
                        LZH_REBUILD_TOO_LARGE);
                continue;
            }
            // At level 1 the 32-bit field counts the extended headers as well, so a packed size
            // of 2^32 - 1 there fits only a header without them.
            const std::string bytes = n == 0 ? lzh::header(m) : lzh::header_at_level(m, l);
            const decoded d = decode(bytes);
            ASSERT_EQ(d.result, LZH_HEADER_OK);
            EXPECT_EQ(d.h.packed, size);
            EXPECT_EQ(d.h.original, size);
            EXPECT_EQ(d.h.data, bytes.size());
            EXPECT_EQ(d.h.wide_sizes, wide);
            // Rebuilt with that size, renamed, and from a header of small sizes with it.
            lzh::layout crc = level(n);
            crc.level1_crc = true;
            const std::string small =
                n == 0 ? lzh::header(sample()) : lzh::header_at_level(sample(), crc);
            const decoded s = decode(small);
            for (const auto& [from, h] : {std::pair{bytes, d.h}, std::pair{small, s.h}}) {
                const std::string out = rebuilt(from, h, h.data, h.method, "big~1.bin", size);
                const decoded back = decode(out);
                ASSERT_EQ(back.result, LZH_HEADER_OK);
                EXPECT_EQ(back.h.packed, size);
                EXPECT_EQ(back.h.original, h.original);
                EXPECT_EQ(back.h.data, out.size());
                EXPECT_TRUE(back.h.check_ok);
                EXPECT_EQ(check_failures(out), "");
            }
        }
    }
    // A packed size that the level-1 field holds only without the chain: 64-bit sizes take it.
    lzh::layout crc = level(1);
    crc.level1_crc = true;
    const std::string bytes = lzh::header_at_level(sample(), crc);
    const decoded d = decode(bytes);
    const decoded back = decode(rebuilt(bytes, d.h, d.h.data, d.h.method, "", MAX32 - 2));
    EXPECT_EQ(back.h.packed, MAX32 - 2);
    EXPECT_TRUE(back.h.wide_sizes);

    const struct {
        uint64_t a, b, sum, product;
    } sums[] = {{0, 0, 0, 0},
                {MAX32, MAX32, 2 * MAX32, MAX32 * MAX32},
                {HALF, HALF, UINT64_MAX, UINT64_MAX},
                {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX},
                {UINT64_MAX, 0, UINT64_MAX, 0},
                {HALF - 1, 2, HALF + 1, UINT64_MAX - 1}};
    for (const auto& c : sums) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

} // namespace

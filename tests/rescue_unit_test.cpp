// The pure parts of dov-rescue: output paths, name decoding, JSON strings, DOS dates, sizes,
// the magic of compressed input, where the copies of a member differ and the names and headers
// of containers.
#include <gtest/gtest.h>

#include "rescue/container.hpp"
#include "rescue/dfxml.hpp"
#include "rescue/merge.hpp"
#include "rescue/names.hpp"
#include "rescue/source.hpp"
#include "rescue/text.hpp"

namespace {

// The path below the output folder, components joined with "/"; a directory entry's after "|".
TEST(RescueNames, OutputPaths) {
    const std::string a300(300, 'a'), kana100 = [] {
        std::string k;
        for (int i = 0; i < 100; ++i) k += "\xe3\x81\x82"; // "あ", three bytes
        return k;
    }();
    const struct {
        std::string decoded;
        std::string path;
    } cases[] = {
        {"README.TXT", "README.TXT"},
        {"A:\\GAMES\\DOOM.EXE", "GAMES/DOOM.EXE"},
        {"dir/sub/x", "dir/sub/x"},
        {"/etc/passwd", "etc/passwd"},
        {"../../up/./x", "up/x"},
        {"A:B", "B"},
        {"a:b/c:d", "b/c_d"},
        {"tab\there\x7f", "tab_here_"},
        {"", "member-77"},
        {".", "member-77"},
        {"dir/..", "member-77"},
        {"foo/../../evil2.txt", "evil2.txt"}, // never above the output folder
        {"a/b/../c", "a/c"},
        {"a\\..\\b", "b"},
        {"dir/", "dir/member-77"},
        {"con/x", "_con/x"},
        {"Aux.c", "_Aux.c"},
        {"NUL.tar.gz", "_NUL.tar.gz"},
        {"COM1", "_COM1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"LPT10", "LPT10"},
        {"CONIN$", "_CONIN$"},
        {"conout$.log", "_conout$.log"},
        {"NUL .txt", "_NUL .txt"}, // Windows drops the spaces before the extension
        {"CON.", "_CON"},
        {"com\xc2\xb9", "_com\xc2\xb9"}, // "COM¹"
        {"a<b>.txt", "a_b_.txt"},
        {"what?.txt", "what_.txt"},
        {"x\"y*z|w", "x_y_z_w"},
        {"name.", "name"},
        {"trail . .", "trail"},
        {"dir. /x ", "dir/x"},
        {"...", "_"},
        {"d/ ", "d/_"},
        {"A\xc2\x85"
         "B\xe2\x80\xa8"
         "C\xe2\x80\xa9",
         "A_B_C_"},                                       // C1 control, line separators
        {"\xc3\xa9\xe2\x80\xa7", "\xc3\xa9\xe2\x80\xa7"}, // U+2027 stays
        {"raw\x85", "raw\x85"},                           // a byte that is not UTF-8
        {a300 + ".txt", std::string(251, 'a') + ".txt"},
        {kana100 + ".txt", kana100.substr(0, 249) + ".txt"}, // cut between characters
        {a300 + "/x", std::string(255, 'a') + "/x"},
        {std::string(250, 'b') + ".tar.gz." + a300, std::string(250, 'b') + ".tar"}, // no extension
        {"|dir/sub/", "dir/sub"},
        {"|../", ""},
        {"|a/b/..", "a"},
        {"|a<b/c.", "a_b/c"},
    };
    for (const auto& c : cases) {
        const bool directory = c.decoded[0] == '|';
        std::string joined;
        for (const std::string& part : output_path(c.decoded.substr(directory), 77, directory))
            joined += (joined.empty() ? "" : "/") + part;
        EXPECT_EQ(joined, c.path) << c.decoded;
    }
}

TEST(RescueNames, NumberedNames) {
    EXPECT_EQ(numbered_name("README.TXT", 1), "README~1.TXT");
    EXPECT_EQ(numbered_name("NOTES", 2), "NOTES~2");
    EXPECT_EQ(numbered_name("A.TAR.GZ", 12), "A.TAR~12.GZ");
    EXPECT_EQ(numbered_name("BIN.DAT.damaged", 1), "BIN.DAT~1.damaged");
    EXPECT_EQ(output_name("README.TXT", 0), "README.TXT");
    EXPECT_EQ(output_name("README.TXT", 3), "README~3.TXT");
    // Cut to 255 bytes with the number and the extensions kept.
    const std::string long_name(251, 'a');
    EXPECT_EQ(output_name(long_name + ".txt", 0), long_name + ".txt");
    EXPECT_EQ(output_name(long_name + ".txt", 12), long_name.substr(0, 248) + "~12.txt");
    EXPECT_EQ(output_name(long_name + ".txt.damaged", 0),
              long_name.substr(0, 243) + ".txt.damaged");
}

// How auto reads stored names, by the name and the header's OS id (0: a level-0 header).
TEST(RescueNames, Decoding) {
    const struct {
        std::string stored;
        uint8_t os;
        std::string decoded;
    } automatic[] = {
        {"PLAIN.TXT", 0, "PLAIN.TXT"},
        {"\x83\x5c\x83\x74\x83\x67.TXT", 0, "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.TXT"}, // ソフト
        {"\x95\x5c.TXT", 0, "\xe8\xa1\xa8.TXT"},                                         // 表
        {"\x93\xfa\x96\x7b\x8c\xea.doc", 'M', "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.doc"}, // 日本語
        {"\xbf\xcc\xc4.TXT", 0, "\xef\xbd\xbf\xef\xbe\x8c\xef\xbe\x84.TXT"}, // half-width ｿﾌﾄ
        {"\x82\xa0", 0, "\xe3\x81\x82"},                                     // あ
        {"\x83\x41.TXT", 0, "\xe3\x82\xa2.TXT"},                             // ア
        {"\xb1\x81\x40", 0, "\xef\xbd\xb1\xe3\x80\x80"}, // ｱ, then a full-width space
        {"Fran\x87"
         "ais.txt",
         0,
         "Fran\xc3\xa7"
         "ais.txt"},                                       // cp437 "ç", not "㌢"
        {"\x8elpler.txt", 0, "\xc3\x84lpler.txt"},         // cp437 "Ä", not "四"
        {"CAF\x90\\MENU.TXT", 0, "CAF\xc3\x89\\MENU.TXT"}, // "É" before a separator
        {"espa\xa4ol", 0, "espa\xc3\xb1ol"},               // one half-width kana: cp437 "ñ"
        {"\x84\x94", 0, "\xc3\xa4\xc3\xb6"},               // no such cp932 pair: cp437
        {"\x95", 0, "\xc3\xb2"},                           // cut after a lead byte
        {"\x81\x20", 0, "\xc3\xbc "},                      // a trail byte out of range
        {"\xf0\x40", 'M', "\xe2\x89\xa1@"},                // the user-defined area: cp437
        {"DOS\x83\x41.TXT", 0,
         "DOS\xc3\xa2"
         "A.TXT"},                                       // a pair inside a word...
        {"DOS\x83\x41.TXT", 'w', "DOS\xe3\x82\xa2.TXT"}, // ...is Japanese with the hint
        {"espa\xf1ol", 'U', "espa\xc3\xb1ol"},           // Latin-1, not the user area
        {"espa\xf1ol", 'M', "espa\xc2\xb1ol"},           // cp437 "±"
        {"Fran\xe7"
         "ais",
         'U',
         "Fran\xc3\xa7"
         "ais"}, // a level-2 kanji is no evidence
        {"M\xe4"
         "dchen",
         'A',
         "M\xc3\xa4"
         "dchen"},                                                     // Amiga: Latin-1
        {"A\x85", 'U', "A\xc2\x85"},                                   // decoded; the path drops it
        {"espa\xc3\xb1ol", 'U', "espa\xc3\xb1ol"},                     // UTF-8 as it is
        {"\xe3\x81\x82\xe3\x81\x84", 'M', "\xe3\x81\x82\xe3\x81\x84"}, // UTF-8 "あい"
    };
    for (const auto& c : automatic)
        EXPECT_EQ(decode_name(c.stored, ENCODING_AUTO, c.os), c.decoded)
            << c.stored << " " << static_cast<int>(c.os);
    EXPECT_EQ(decode_name("\x82\xa0", ENCODING_CP932, 0), "\xe3\x81\x82");
    EXPECT_EQ(decode_name("\xe9", ENCODING_LATIN1, 0), "\xc3\xa9");
    EXPECT_EQ(decode_name("\xe9", ENCODING_RAW, 'U'), "\xe9");
    EXPECT_EQ(decode_name("\x8elpler", ENCODING_CP932, 0), "\xe5\x9b\x9bpler"); // as asked
    EXPECT_EQ(decode_name("A\xff"
                          "B",
                          ENCODING_CP932, 0),
              "A_B"); // no such cp932 byte
    name_encoding e;
    EXPECT_EQ(parse_encoding("cp932", &e), 0);
    EXPECT_EQ(e, ENCODING_CP932);
    EXPECT_EQ(parse_encoding("utf8", &e), -1);
}

// What the table shows of a name, and how wide it is on a terminal.
TEST(RescueText, TerminalText) {
    EXPECT_EQ(shown_text("plain"), "plain");
    EXPECT_EQ(shown_text("\xe8\xa1\xa8.TXT"), "\xe8\xa1\xa8.TXT");
    EXPECT_EQ(shown_text("A\x01"
                         "B\x7f"),
              "A\\x01B\\x7f");
    EXPECT_EQ(shown_text("raw\x95\x5c"), "raw\\x95\\");
    EXPECT_EQ(shown_text("\xc2\x85\xe2\x80\xa8\xe2\x80\xae"), "\\u0085\\u2028\\u202e");
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("\xe8\xa1\xa8.TXT"), 6u);             // 表 takes two
    EXPECT_EQ(display_width("\xef\xbd\xbf\xef\xbe\x8c"), 2u);     // half-width ｿﾌ
    EXPECT_EQ(display_width("\xef\xbc\xa1"), 2u);                 // full-width Ａ
    EXPECT_EQ(display_width("e\xcc\x81"), 1u);                    // e and a combining acute
    EXPECT_EQ(display_width("\xea\xb0\x80\xf0\x9f\x98\x80"), 4u); // 가 and an emoji
    EXPECT_EQ(padded("\xe6\x97\xa5\xe6\x9c\xac", 6), "\xe6\x97\xa5\xe6\x9c\xac  ");
    EXPECT_EQ(padded("long name here", 12), "long name here");
    EXPECT_EQ(cut_to_width(" 42%  1048576 bytes", 10), " 42%  1048");
    EXPECT_EQ(cut_to_width("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5"); // not half of 本
    EXPECT_EQ(cut_to_width("short", 80), "short");
}

TEST(RescueText, JsonStrings) {
    const struct {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
        {"\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80", "\"\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                       // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},            // a surrogate
        {"\xe3\x81", "\"\\ufffd\\ufffd\""},                       // cut short
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

// Whatever the bytes, the text is well-formed XML: nothing that a parser refuses or folds.
TEST(RescueText, XmlText) {
    const struct {
        std::string text;
        const char* xml;
    } cases[] = {
        {"plain", "plain"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
        {"tab\tlf\ncr\r", "tab&#9;lf&#10;cr&#13;"},
        {std::string("\x00\x01\x1f", 3), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\x7f\xc2\x85", "\x7f\xc2\x85"}, // DEL and the C1 controls are XML characters
        {"\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"}, // U+FFFE, U+FFFF
        {"\xef\xbf\xbd\xf0\x9f\x98\x80", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\x95\\", "\xef\xbf\xbd\\"},                             // a byte that is not UTF-8
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
        {"\xe3\x81", "\xef\xbf\xbd\xef\xbf\xbd"},                 // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(xml_text(c.text), c.xml) << c.xml;
}

TEST(RescueText, ShellLines) {
    const char* const args[] = {"dov-rescue", "--dfxml=r.xml", "-o",     "my dir", "it's",
                                "",           "a$b",           "d/e.img"};
    EXPECT_EQ(shell_line(8, args),
              "dov-rescue --dfxml=r.xml -o 'my dir' 'it'\\''s' '' 'a$b' d/e.img");
}

// The header's time of each kind as DFXML's mtime: a DOS time has no zone and 2 s steps.
TEST(RescueText, DfxmlTimes) {
    const struct {
        lzh_time_kind kind;
        uint16_t date, time;
        int64_t unix_time;
        uint64_t windows_time;
        const char* text;
    } cases[] = {
        {TIME_DOS, 0x12cf, 0x6daf, 0, 0, "<mtime prec=\"2\">1989-06-15T13:45:30</mtime>"},
        {TIME_DOS, 0x01a1, 0, 0, 0, ""}, // month 13
        {TIME_UNIX, 0, 0, 613230330, 0, "<mtime>1989-06-07T13:45:30Z</mtime>"},
        {TIME_UNIX, 0, 0, -1, 0, "<mtime>1969-12-31T23:59:59Z</mtime>"},
        {TIME_UNIX, 0, 0, 253402300800, 0, ""}, // year 10000
        {TIME_WINDOWS, 0, 0, 0, 126939964281234567, "<mtime>2003-04-05T06:07:08.1234567Z</mtime>"},
        {TIME_WINDOWS, 0, 0, 0, 126939964285000000, "<mtime>2003-04-05T06:07:08.5Z</mtime>"},
        {TIME_WINDOWS, 0, 0, 0, 0, "<mtime>1601-01-01T00:00:00Z</mtime>"},
        {TIME_WINDOWS, 0, 0, 0, 2650467744000000000, ""}, // year 10000
        {TIME_NONE, 0x12cf, 0x6daf, 0, 0, ""},
    };
    for (const auto& c : cases) {
        dfxml_fileobject f{};
        f.time_kind = c.kind;
        f.dos_date = c.date;
        f.dos_time = c.time;
        f.unix_time = c.unix_time;
        f.windows_time = c.windows_time;
        const std::string expected = *c.text == '\0' ? "" : "      " + std::string(c.text) + "\n";
        EXPECT_EQ(dfxml_mtime_text(f), expected) << c.text;
    }
}

TEST(RescueText, DosDates) {
    EXPECT_EQ(dos_date_text(0x12cf, 0x6daf), "1989-06-15T13:45:30");
    EXPECT_EQ(dos_date_text(0x0021, 0), "1980-01-01T00:00:00");
    EXPECT_EQ(dos_date_text((20u << 9) | (2u << 5) | 29u, 0), "2000-02-29T00:00:00");
    EXPECT_EQ(dos_date_text((21u << 9) | (2u << 5) | 29u, 0), ""); // 2001 is not a leap year
    EXPECT_EQ(dos_date_text(0x0020, 0), "");                       // day 0
    EXPECT_EQ(dos_date_text(0x01a1, 0), "");                       // month 13
    EXPECT_EQ(dos_date_text(0x0021, 24u << 11), "");               // hour 24
    EXPECT_EQ(dos_date_text(0x0021, 30), "");                      // second 60
    EXPECT_EQ(hex_bytes("\x01\xab"), "01ab");
}

} // namespace

namespace {

// Sizes in powers of 1000 with one decimal, rounded, never "1000.0" of a unit.
TEST(RescueSource, SizeTexts) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},     {1, "1 byte"},          {999, "999 bytes"},
        {1000, "1.0 kB"},   {13846, "13.8 kB"},     {999949, "999.9 kB"},
        {999950, "1.0 MB"}, {1400000000, "1.4 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// The magic of each format, and what only looks like it.
TEST(RescueSource, CompressionByMagic) {
    const struct {
        std::string head;
        compression kind;
    } cases[] = {
        {"\x1f\x8b\x08\0", COMPRESSION_GZIP},
        {"\x1f\x8b\x07", COMPRESSION_NONE}, // a method gzip never used
        {"BZh91AY&SY", COMPRESSION_BZIP2},
        {"BZh0", COMPRESSION_NONE},
        {"BZh", COMPRESSION_NONE},
        {std::string("\xfd"
                     "7zXZ\0",
                     6),
         COMPRESSION_XZ},
        {"\xfd"
         "7zXZ",
         COMPRESSION_NONE},
        {"\x28\xb5\x2f\xfd", COMPRESSION_ZSTD},
        {"\x1c\x2d-lh1-", COMPRESSION_NONE}, // an LZH archive
        {"", COMPRESSION_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compression_of(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()),
                  c.kind)
            << c.head;
}

// Copies as text, one a line; each differing range as "start-end".
TEST(RescueMerge, DifferingRegions) {
    const std::string page(5000, 'x');
    auto with = [&page](size_t at, const std::string& bytes) {
        std::string p = page;
        p.replace(at, bytes.size(), bytes);
        return p;
    };
    const struct {
        const char* name;
        std::vector<std::string> copies;
        std::string regions;
    } cases[] = {
        {"no copy", {}, ""},
        {"copies that agree", {page, page}, ""},
        {"one byte", {page, with(7, "y")}, "7-8 "},
        {"the first and the last byte", {with(0, "y"), with(4999, "y")}, "0-1 4999-5000 "},
        // Damage whose bytes agree with the data here and there by chance is one run.
        {"closer than the gap", {page, with(10, "yxxxxxxy")}, "10-18 "},
        {"the gap apart", {page, with(10, "yxxxxxxxxy")}, "10-11 19-20 "},
        // The check goes chunk by chunk: a run across the border of two is one.
        {"across a chunk's border", {page, with(4090, "yyyyyyyyyyyy")}, "4090-4102 "},
        {"each copy elsewhere", {with(100, "yy"), with(3000, "z"), page}, "100-102 3000-3001 "},
        {"three copies, two alike",
         {with(100, "yy"), with(100, "zz"), with(100, "yy")},
         "100-102 "},
        // A copy cut short has no say past its end.
        {"a shorter copy", {with(20, "y").substr(0, 30), page}, "20-21 "},
        {"only one copy past the other's end", {page.substr(0, 30), with(40, "y")}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> copies;
        for (const std::string& copy : c.copies) copies.emplace_back(copy.begin(), copy.end());
        std::string got;
        for (const merge_region& r : differing_regions(copies, 8))
            got += std::to_string(r.start) + "-" + std::to_string(r.end) + " ";
        EXPECT_EQ(got, c.regions) << c.name;
    }
}

// Which names begin a split image, and what its other pieces are called.
TEST(RescueContainer, SplitNames) {
    const struct {
        std::string path;
        bool letters;
        bool split;
        std::string base;
        uint32_t first;
    } cases[] = {
        {"disk.001", false, true, "disk.", 1},
        {"dir/disk.img.000", false, true, "dir/disk.img.", 0},
        {"disk.002", false, false, "", 0}, // a later piece is read alone
        {"disk.0001", false, false, "", 0},
        {".001", false, false, "", 0},
        {"disk001", false, false, "", 0},
        {"disk.aa", false, false, "", 0}, // letters only when asked for
        {"disk.aa", true, true, "disk.", 0},
        {"xaa", true, true, "x", 0},
        {"disk.ab", true, false, "", 0},
        {"dir.aa/disk", true, false, "", 0},
    };
    for (const auto& c : cases) {
        std::string base;
        uint32_t first = 0;
        bool digits = false;
        EXPECT_EQ(split_name(c.path, c.letters, &base, &first, &digits), c.split) << c.path;
        if (!c.split) continue;
        EXPECT_EQ(base, c.base) << c.path;
        EXPECT_EQ(first, c.first) << c.path;
        EXPECT_EQ(digits, !c.letters) << c.path;
    }
    EXPECT_EQ(split_suffix(7, true), "007");
    EXPECT_EQ(split_suffix(999, true), "999");
    EXPECT_EQ(split_suffix(27, false), "bb");
    EXPECT_EQ(split_suffix(675, false), "zz");
}

// A D88 header is taken only when it holds together: each case spoils one of its rules.
TEST(RescueContainer, D88Headers) {
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    // Two tracks of one empty sector each, in a file of 0x2D0 bytes.
    auto file = [&](uint8_t protect, uint8_t media, uint32_t size, uint32_t first,
                    uint32_t second) {
        std::string f(0x1A, '\0');
        f += static_cast<char>(protect);
        f += static_cast<char>(media);
        f += le32(size) + le32(first) + le32(0) + le32(second);
        f.resize(0x2D0, '\0');
        f[0x2B0 + 4] = f[0x2C0 + 4] = 1; // one sector in the track
        return f;
    };
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"sound", file(0, 0x20, 0x2D0, 0x2B0, 0x2C0), true},
        {"write-protected 2D", file(0x10, 0x00, 0x2D0, 0x2B0, 0x2C0), true},
        {"a table that ends at its first track", file(0, 0x20, 0x2D0, 0x2A0, 0x2C0), true},
        {"size not the file's", file(0, 0x20, 0x2D1, 0x2B0, 0x2C0), false},
        {"tracks out of order", file(0, 0x20, 0x2D0, 0x2C0, 0x2B0), false},
        {"a track past the end", file(0, 0x20, 0x2D0, 0x2B0, 0x2D0), false},
        {"a track inside the table", file(0, 0x20, 0x2D0, 0x20, 0x2C0), false},
        {"no track", file(0, 0x20, 0x2D0, 0, 0), false},
        {"an unknown media type", file(0, 0x50, 0x2D0, 0x2B0, 0x2C0), false},
        {"an unknown write-protect byte", file(1, 0x20, 0x2D0, 0x2B0, 0x2C0), false},
    };
    for (const auto& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(is_d88(bytes, c.bytes.size(), c.bytes.size()), c.valid) << c.name;
    }
    // Only the first 0x2B0 bytes are needed to tell.
    const std::string sound = file(0, 0x20, 0x2D0, 0x2B0, 0x2C0);
    EXPECT_TRUE(is_d88(reinterpret_cast<const uint8_t*>(sound.data()), 0x2B0, sound.size()));
    EXPECT_FALSE(is_d88(reinterpret_cast<const uint8_t*>(sound.data()), 0x2AF, sound.size()));
}

} // namespace

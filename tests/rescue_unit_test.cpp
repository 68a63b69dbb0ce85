// The pure parts of dov-rescue: output paths, name decoding, JSON strings and DOS dates.
#include <gtest/gtest.h>

#include "rescue/names.hpp"
#include "rescue/text.hpp"

namespace {

// The path below the output folder, components joined with "/"; a directory entry's after "|".
TEST(RescueNames, OutputPaths) {
    const struct {
        const char* decoded;
        const char* path;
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
        {"dir/..", "dir/member-77"},
        {"dir/", "dir/member-77"},
        {"con/x", "_con/x"},
        {"Aux.c", "_Aux.c"},
        {"NUL.tar.gz", "_NUL.tar.gz"},
        {"COM1", "_COM1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"LPT10", "LPT10"},
        {"|dir/sub/", "dir/sub"},
        {"|../", ""},
    };
    for (const auto& c : cases) {
        const bool directory = c.decoded[0] == '|';
        std::string joined;
        for (const std::string& part : output_path(c.decoded + directory, 77, directory))
            joined += (joined.empty() ? "" : "/") + part;
        EXPECT_EQ(joined, c.path) << c.decoded;
    }
}

TEST(RescueNames, NumberedNames) {
    EXPECT_EQ(numbered_name("README.TXT", 1), "README~1.TXT");
    EXPECT_EQ(numbered_name("NOTES", 2), "NOTES~2");
    EXPECT_EQ(numbered_name("A.TAR.GZ", 12), "A.TAR~12.GZ");
    EXPECT_EQ(numbered_name("BIN.DAT.damaged", 1), "BIN.DAT~1.damaged");
}

TEST(RescueNames, Decoding) {
    const std::string sjis = "\x95\x5c.TXT"; // a kanji whose second byte is a backslash
    EXPECT_TRUE(is_cp932_text(sjis));
    EXPECT_FALSE(is_cp932_text("PLAIN.TXT"));   // no double-byte character
    EXPECT_FALSE(is_cp932_text("\x95"));        // cut after a lead byte
    EXPECT_FALSE(is_cp932_text("\x81\x20"));    // a trail byte out of range
    EXPECT_TRUE(is_cp932_text("\xb1\x81\x40")); // half-width katakana, then a space
    EXPECT_EQ(decode_name(sjis, ENCODING_AUTO), "\xe8\xa1\xa8.TXT");
    EXPECT_EQ(decode_name("\x82\xa0", ENCODING_CP932), "\xe3\x81\x82");
    EXPECT_EQ(decode_name("\x82\xa0", ENCODING_AUTO), "\xe3\x81\x82");
    EXPECT_EQ(decode_name("\x84\x94", ENCODING_AUTO), "\xc3\xa4\xc3\xb6"); // not cp932: cp437
    EXPECT_EQ(decode_name("\xe9", ENCODING_LATIN1), "\xc3\xa9");
    EXPECT_EQ(decode_name("\xe9", ENCODING_RAW), "\xe9");
    EXPECT_EQ(decode_name("A\xff"
                          "B",
                          ENCODING_CP932),
              "A_B"); // no such cp932 byte
    name_encoding e;
    EXPECT_EQ(parse_encoding("cp932", &e), 0);
    EXPECT_EQ(e, ENCODING_CP932);
    EXPECT_EQ(parse_encoding("utf8", &e), -1);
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

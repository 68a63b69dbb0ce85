// LZHUF members end to end, with exact streams from the test encoder.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

using lzh::member;
using lzh::token;

std::string extracting(const std::string& lines) {
    return "\nExtracting archive a.lzh\n" + lines;
}

member coded(const std::string& name, const std::vector<token>& tokens,
             const std::string& content) {
    member m;
    m.name = name;
    m.method = "-lh1-";
    m.content = content;
    m.data = lzh::lzhuf_encode(tokens);
    return m;
}

std::vector<token> operator+(std::vector<token> a, const std::vector<token>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

token match(int length, int offset) {
    return {-1, length, offset};
}

TEST(Lzhuf, StreamsDecodeExactly) {
    const std::string history = lzh::random_bytes(9, 4100);
    struct {
        const char* what;
        std::vector<token> tokens;
        std::string content;
    } rows[] = {
        {"literals", lzh::literals("hello, world"), "hello, world"},
        {"offset 0 repeats the last byte", lzh::literals("A") + std::vector<token>{match(10, 0)},
         std::string(11, 'A')},
        {"offset 1", lzh::literals("AB") + std::vector<token>{match(6, 1)}, "ABABABAB"},
        {"offset 64", lzh::literals(history.substr(0, 70)) + std::vector<token>{match(60, 64)},
         history.substr(0, 70) + history.substr(5, 60)},
        {"offset 4095", lzh::literals(history) + std::vector<token>{match(5, 4095)},
         history + history.substr(4100 - 4096, 5)},
        {"a first match reads the initial spaces", {match(3, 0)}, "   "},
        {"longest match", lzh::literals("xy") + std::vector<token>{match(60, 1)},
         "xy" +
             [] {
                 std::string s;
                 for (int i = 0; i < 30; ++i) s += "xy";
                 return s;
             }()},
    };
    for (const auto& row : rows) {
        cli::row r = {row.what,
                      {"-e", "a"},
                      {{"a.lzh", lzh::archive({coded("F.BIN", row.tokens, row.content)})}},
                      "",
                      extracting("  F.BIN -- extracted OK\n"),
                      "",
                      0};
        cli::files after = cli::check_row(r);
        const std::string* written = cli::file_named(after, "F.BIN");
        EXPECT_EQ(written != nullptr ? *written : "<missing>", row.content) << row.what;
    }
}

TEST(Lzhuf, RealisticDataRoundTrips) {
    std::string text;
    for (int i = 0; i < 700; ++i)
        text += "line " + std::to_string(i * 7 % 113) + " of the old bulletin board\n";
    std::string mixed = text.substr(0, 9000) + lzh::random_bytes(3, 9000) + text.substr(9000);
    for (const std::string& content : {text, mixed}) {
        member m = lzh::packed("T.TXT", content);
        cli::row r = {"round trip",
                      {"-e", "a"},
                      {{"a.lzh", lzh::archive({m})}},
                      "",
                      extracting("  T.TXT -- extracted OK\n"),
                      "",
                      0};
        cli::files after = cli::check_row(r);
        const std::string* written = cli::file_named(after, "T.TXT");
        EXPECT_TRUE(written != nullptr && *written == content);
    }
}

TEST(Lzhuf, DamagedAndOddMembers) {
    // A final match of 12 bytes for an original size of 5 is written and covered by the CRC up to
    // the size; the window the next member reads back into still holds all 12.
    member overrun =
        coded("O.BIN", lzh::literals("AB") + std::vector<token>{match(10, 1)}, "ABABA");
    member next = coded("N.BIN", {match(12, 4095)}, "ABABABABABAB");
    member early = coded("E.BIN", lzh::literals("0123456789"), std::string(100, 'x'));
    member empty_ok = coded("Z.BIN", {}, "");
    member empty_bad = empty_ok;
    empty_bad.crc = 7;
    struct {
        cli::row r;
        const char* file;
        size_t size;
    } rows[] = {
        {{"a match runs past the original size",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({overrun})}},
          "",
          extracting("  O.BIN -- extracted OK\n"),
          "",
          0},
         "O.BIN",
         5},
        {{"the next member reads the whole match back",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({overrun, next})}},
          "",
          extracting("  O.BIN -- extracted OK\n  N.BIN -- extracted OK\n"),
          "",
          0},
         "N.BIN",
         12},
        {{"data that ends early is decoded from zero bits",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({early})}},
          "",
          extracting("  E.BIN -- extracted with CRC error\n1 error detected\n"),
          "",
          1},
         "E.BIN",
         100}, // to the full size, where a final match is cut
        {{"original size 0 with CRC 0",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({empty_ok})}},
          "",
          extracting("  Z.BIN -- extracted OK\n"),
          "",
          0},
         "Z.BIN",
         0},
        {{"original size 0 with another CRC",
          {"-t", "a"},
          {{"a.lzh", lzh::archive({empty_bad})}},
          "",
          "\nTesting archive a.lzh\n  Z.BIN -- data CRC error\n1 error detected\n",
          "",
          1},
         "Z.BIN",
         std::string::npos},
    };
    for (const auto& row : rows) {
        const cli::files after = cli::check_row(row.r);
        const std::string* written = cli::file_named(after, row.file);
        EXPECT_EQ(written != nullptr ? written->size() : std::string::npos, row.size) << row.r.name;
    }
}

TEST(Lzhuf, WriteFailureAtTheLastFlush) {
    std::string dir = cli::make_temp_dir();
    // A member under 8192 bytes is written at the last flush only; the limit leaves room for the
    // captured standard output.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "row " + std::to_string(i) + "\n";
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::packed("P.TXT", text),
                                                  lzh::stored("S", std::string(3000, 's'))}));
    // Windows has no file-size limit for a process: there both members are written whole.
    cli::result r = cli::run(dir, {"-e", "a"}, {"", 1000});
    EXPECT_EQ(r.out, extracting(cli::posix_or_windows<std::string>(
                         "  P.TXT -- write error; disk full?\n  S -- write error; disk "
                         "full?\n2 errors detected\n",
                         "  P.TXT -- extracted OK\n  S -- extracted OK\n")));
    EXPECT_EQ(r.status, cli::posix_or_windows(2, 0));
    cli::remove_tree(dir);
}

TEST(Lzhuf, TheWindowEndCarriesIntoTheNextMember) {
    // The second member's first match reaches 4096 bytes back, to positions 4036 onward, which
    // the first member wrote.
    std::string sixty;
    for (int i = 0; i < 6; ++i) sixty += "0123456789";
    member first = coded("A", lzh::literals(sixty), sixty);
    member second = coded("B", {match(10, 4095)}, "0123456789");
    cli::check_row({"carry",
                    {"-t", "a"},
                    {{"a.lzh", lzh::archive({first, second})}},
                    "",
                    "\nTesting archive a.lzh\n  A -- data OK\n  B -- data OK\n0 errors detected\n",
                    "",
                    0});
    member alone = coded("B", {match(10, 4095)}, std::string(10, '\0')); // before any member: zeros
    cli::check_row({"fresh",
                    {"-t", "a"},
                    {{"a.lzh", lzh::archive({alone})}},
                    "",
                    "\nTesting archive a.lzh\n  B -- data OK\n0 errors detected\n",
                    "",
                    0});
}

TEST(Lzhuf, WithDataGivenTheWalkGoesOnAfterTheCode) {
    // The bit input has read one byte past the code's last byte; stepping back one byte puts the
    // walk on the first byte after the code, here the next member's header.
    member p = lzh::packed("P.TXT", "packed text, packed text, packed text");
    std::string archive = lzh::archive({p, lzh::stored("S.TXT", "s")});
    std::string data = std::to_string(lzh::header(p).size());
    cli::check_row(
        {"after the code",
         {"-t", "@-1," + data, "a"},
         {{"a.lzh", archive}},
         "",
         "\nTesting archive a.lzh\n  P.TXT -- data OK\n  S.TXT -- data OK\n0 errors detected\n",
         "",
         0});
    member empty = coded("Z", {}, "");
    std::string with_empty = lzh::archive({empty, lzh::stored("S.TXT", "s")});
    // An empty member reads nothing: the walk goes on at the byte before the data, the header's
    // last byte (the CRC's high byte, 0, which is skipped).
    cli::check_row(
        {"empty member",
         {"-t", "@-1," + std::to_string(lzh::header(empty).size()), "a"},
         {{"a.lzh", with_empty}},
         "",
         "\nTesting archive a.lzh\n  Z -- data OK\n  S.TXT -- data OK\n0 errors detected\n",
         "",
         0});
}

TEST(Lzhuf, RecoveryFromADamagedArchive) {
    // The first header is overwritten, so the walk stops there; the scan still finds the LZHUF
    // member behind it, and the recovery argument made from its line extracts it.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "record " + std::to_string(i) + "\n";
    std::string archive =
        lzh::archive({lzh::stored("FIRST.TXT", "first"), lzh::packed("DATA.TXT", text)});
    for (size_t i = 0; i < 8; ++i) archive[i] = '\xee';
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/bad.lzh", archive);
    EXPECT_EQ(cli::run(dir, {"bad"}).out, "\nListing archive bad.lzh\n  invalid file header -- "
                                          "skipping remainder of file\n1 error detected\n");
    cli::result scanned = cli::run(dir, {"-s", "bad"});
    size_t at = scanned.out.find(",1  DATA.TXT\n");
    ASSERT_NE(at, std::string::npos) << scanned.out;
    long hdr, data, other, size;
    ASSERT_EQ(sscanf(scanned.out.c_str() + scanned.out.rfind("  @", at), "  @%ld,{%ld | %ld},%ld",
                     &hdr, &data, &other, &size),
              4);
    std::string arg = "@" + std::to_string(hdr) + "," + std::to_string(data) + "," +
                      std::to_string(size) + ",1,OUT.TXT";
    cli::result r = cli::run(dir, {"-e", arg, "bad"});
    EXPECT_EQ(r.out, "\nExtracting archive bad.lzh\n  OUT.TXT -- extracted OK\n");
    EXPECT_EQ(cli::read_file(dir + "/OUT.TXT"), text);
    cli::remove_tree(dir);
}

} // namespace

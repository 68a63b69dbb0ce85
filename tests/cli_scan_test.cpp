// The damaged-archive scan, end to end, against a plain scorer written from the header layout.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

using lzh::member;

// Every position p with p + 23 <= size, bytes past the end counted as zero.
std::string reference_scan(const std::string& path, const std::string& file) {
    std::string out = "\nScanning file " + path + "\n";
    // Reads go through this lambda because the checksum range and the name of a late header may
    // run past the last byte. The cast stops bytes from 0x80 up turning into huge values where
    // char is signed.
    auto byte = [&](size_t i) -> unsigned {
        return i < file.size() ? static_cast<uint8_t>(file[i]) : 0;
    };
    auto u32 = [&](size_t i) {
        return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 |
               static_cast<uint32_t>(byte(i + 3)) << 24;
    };
    for (size_t p = 0; p + 23 <= file.size(); ++p) {
        // h is the size byte and n the name length. Nine points can be earned below, and a
        // position needs five for a line.
        unsigned h = byte(p), n = byte(p + 21);
        int score = 0;
        if (h >= 23 && h <= 98) {
            ++score;
            unsigned sum = 0;
            // Sums h bytes starting at the method field, so the size and checksum bytes stay out
            // of it. With h = 31 that is p + 2 to p + 32.
            for (size_t i = p + 2; i <= p + h + 1; ++i) sum += byte(i);
            if ((sum & 0xFF) == byte(p + 1)) ++score;
        }
        score += n + 22 == h;
        score += byte(p + 2) == '-';
        score += byte(p + 3) == 'l';
        score += byte(p + 4) == 'h';
        char method =
            byte(p + 5) == '0' || byte(p + 5) == '1' ? static_cast<char>(byte(p + 5)) : '?';
        score += method != '?';
        score += byte(p + 6) == '-';
        score += u32(p + 7) <= u32(p + 11);
        if (score < 5) continue;
        std::string name;
        for (unsigned i = 0; i < std::min(n, 39u); ++i) {
            unsigned b = byte(p + 22 + i);
            name += b < 0x20 || b >= 0x80 ? '?' : static_cast<char>(b);
        }
        uint32_t size = u32(p + 11);
        char line[200];
        // The two offsets say where the data would start, first by the size byte and then by the
        // name length. They agree only when n + 22 == h.
        snprintf(line, sizeof line, "  @%u,{%u | %u},%u,%c  %s\n", static_cast<unsigned>(p),
                 static_cast<unsigned>(p + h + 2), static_cast<unsigned>(p + n + 24),
                 size > 99999999 ? 0 : size, method, name.c_str());
        out += line;
    }
    return out;
}

// Runs dov on the file in a directory of its own. The argument has no dot, so the program looks
// for a.lzh, and its headline shows that path.
std::string scan(const std::string& file) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", file);
    cli::result r = cli::run(dir, {"-s", "a"});
    cli::remove_tree(dir);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Edits the bytes after the header is built, so the checksum is not brought up to date. Setting
// the name length to 12, for one, costs the checksum point too.
std::string header_with(member m, void (*change)(std::string&)) {
    std::string h = lzh::header(m);
    change(h);
    return h;
}

const std::string HEAD = "\nScanning file a.lzh\n";

// Each row holds dov and reference_scan to the same hand-written lines, so the later tests that
// only compare the two do not rest on a shared mistake.
TEST(Scan, ScoresAndLines) {
    member notes = lzh::stored("NOTES.TXT", "");
    notes.method = "-lh1-";
    notes.original_size = 750;
    notes.packed_size = 700;
    member big = notes;
    big.original_size = 99999999;
    member bigger = notes;
    bigger.original_size = 100000000;
    member wide = lzh::stored(std::string(50, 'W'), "");
    member odd = lzh::stored(std::string("\x00\x1f\x7f\x80\xff", 5), "");
    struct {
        const char* what;
        std::string file;
        std::string lines;
    } rows[] = {
        {"documented example", std::string(300, 'x') + lzh::header(notes),
         "  @300,{333 | 333},750,1  NOTES.TXT\n"},
        {"bad checksum scores 8", header_with(notes, [](std::string& h) { h[1] ^= 1; }),
         "  @0,{33 | 33},750,1  NOTES.TXT\n"},
        {"method digit other than 0 or 1", header_with(notes, [](std::string& h) { h[5] = '5'; }),
         "  @0,{33 | 33},750,?  NOTES.TXT\n"},
        {"99,999,999 is shown", lzh::header(big), "  @0,{33 | 33},99999999,1  NOTES.TXT\n"},
        {"100,000,000 is shown as 0", lzh::header(bigger), "  @0,{33 | 33},0,1  NOTES.TXT\n"},
        {"a long name shows 39 bytes", lzh::header(wide),
         "  @0,{74 | 74},0,0  " + std::string(39, 'W') + "\n"},
        {"name bytes outside 0x20 to 0x7f show as ?", lzh::header(odd) + std::string(20, 'x'),
         "  @0,{29 | 29},0,0  ??\x7f??\n"},
        {"both data offsets follow their own field",
         header_with(notes, [](std::string& h) { h[21] = 12; }),
         "  @0,{33 | 36},750,1  NOTES.TXT???\n"}, // the CRC, then past the end
        {"a header in the last 22 bytes is never listed",
         std::string(10, 'x') + lzh::header(lzh::stored("A", "")).substr(0, 22), ""},
        {"threshold: 5 is listed",
         header_with(lzh::stored("", ""),
                     [](std::string& h) {
                         // An empty name gives size 22, which earns neither the range nor the
                         // checksum point. Without the first dash and a known digit five points
                         // remain: n + 22 == h, the l, the h, the closing dash and the equal
                         // sizes.
                         h[2] = 'x';
                         h[5] = '7';
                     }),
         "  @0,{24 | 24},0,?  \n"},
        {"threshold: 4 is not",
         header_with(lzh::stored("", ""),
                     [](std::string& h) {
                         // Losing the l as well leaves four.
                         h[2] = 'x';
                         h[3] = 'x';
                         h[5] = '7';
                     }),
         ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(scan(row.file), HEAD + row.lines) << row.what;
        EXPECT_EQ(reference_scan("a.lzh", row.file), HEAD + row.lines) << row.what;
    }
}

TEST(Scan, HeaderSizeBounds) {
    // The same sound header at each size: 21 and 22 and 99 earn neither the range nor the
    // checksum point, so only sizes 23 to 98 can reach 9.
    for (int h : {21, 22, 23, 98, 99}) {
        // Even size 21 scores 6, from the five method characters and the equal sizes, so a line is
        // expected for each of these headers.
        member m = lzh::stored(std::string(static_cast<size_t>(std::max(0, h - 22)), 'N'), "");
        m.header_size = h;
        m.name_length = std::max(0, h - 22);
        std::string file = lzh::header(m) + std::string(120, '\0');
        EXPECT_EQ(scan(file), reference_scan("a.lzh", file)) << h;
    }
}

TEST(Scan, WindowBoundariesAndRandomData) {
    // Sound headers in random data at the positions where windows meet, in files of the sizes
    // where the final stretch begins; every line must match the plain scorer.
    const std::string hdr = lzh::header(lzh::stored("EDGE.TXT", ""));
    for (size_t size : {8192u, 8193u, 8215u, 20000u, 100000u}) {
        std::string file = lzh::random_bytes(static_cast<uint32_t>(size), size);
        // The condition keeps the file at its size: replace throws for a start beyond the end, and
        // a header running over the end would lengthen the file.
        for (size_t at : {0u, 8091u, 8092u, 8170u, 16184u, 16185u, 40000u, 99990u})
            if (at + hdr.size() <= size) file.replace(at, hdr.size(), hdr);
        // 8193 - 23 = 8170. Seven name bytes and the CRC are cut off, but the fixed fields earn 8
        // points without the checksum.
        if (size == 8193) file.replace(8170, 23, hdr.substr(0, 23)); // the last examined position
        std::string got = scan(file);
        EXPECT_EQ(got, reference_scan("a.lzh", file)) << size;
        // Agreement would also hold if both sides missed this position, so it is looked for by
        // itself.
        if (size == 8193) {
            EXPECT_NE(got.find("  @8170,"), std::string::npos);
        }
    }
}

TEST(Scan, StructuredDataAgreesWithThePlainScorer) {
    // Data made of header fragments reaches every score near the threshold.
    const std::string pieces[] = {"-lh0-",   "-lh1-",    "-lh",
                                  "lh1",     "\x1d",     "\x17",
                                  "\x62",    "\x00\x00", std::string(1, '\0'),
                                  "FOO.TXT", "--",       "\xff\xff\xff\x7f"};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::string noise = lzh::random_bytes(seed, 30000), file;
        for (size_t i = 0; file.size() < 30000; ++i) {
            // Values below 200, about 78 percent, pick a fragment; the rest copy four raw bytes.
            // 100 gives 100 % 12 = 4, the size byte 0x1d = 29, which fits the name FOO.TXT: 7 +
            // 22.
            unsigned pick = static_cast<uint8_t>(noise[i]);
            file += pick < 200 ? pieces[pick % 12] : noise.substr(i, 4);
        }
        EXPECT_EQ(scan(file), reference_scan("a.lzh", file)) << seed;
    }
    // Each position scores 4: the size byte 45 is in range, both dashes match and the sizes are
    // equal. The checksum fails, as 45 dashes sum to 2025, which is 233 in eight bits.
    std::string dashes(20000, '-'); // every position needs its checksum
    // This gives position 4997 its l and so a fifth point.
    dashes[5000] = 'l';
    EXPECT_EQ(scan(dashes), reference_scan("a.lzh", dashes));
}

TEST(Scan, EachArchiveStartsAfreshAndBytesPastTheEndAreZero) {
    // b.lzh scores 5 only if the two checksum bytes past its end count as zero, while the
    // buffer still holds the nonzero bytes of a.lzh there.
    std::string b = "\x1e?-xxxx" + std::string(14, '\0') + "\x08" + "ABCDEFGH";
    unsigned sum = 0;
    for (size_t i = 2; i < b.size(); ++i) sum += static_cast<uint8_t>(b[i]);
    // The sum covers bytes 2 to 29, while the size byte 30 asks for 2 to 31. The cast keeps the
    // low eight bits.
    b[1] = static_cast<char>(sum);
    cli::row r = {"two archives",
                  {"-s", "*"},
                  {{"a.lzh", std::string(9000, '\x01')}, {"b.lzh", b}},
                  "",
                  "\nScanning file a.lzh\n\nScanning file b.lzh\n  @0,{32 | 32},0,?  ABCDEFGH\n",
                  "",
                  0};
    cli::check_row(r);
    EXPECT_EQ(reference_scan("b.lzh", b), "\nScanning file b.lzh\n  @0,{32 | 32},0,?  ABCDEFGH\n");
}

TEST(Scan, PositionsPast4GBAreShownInFull) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "reads 4 GB; the plain build covers it";
#endif
    // A sparse disk image with one member header just past 4 GB.
    std::string dir = cli::make_temp_dir();
    std::string path = dir + "/image.lzh";
    const std::string hdr = lzh::archive({lzh::stored("FOO.TXT", "hello")});
#ifdef _WIN32
    std::ofstream image(path, std::ios::binary);
    image.seekp((std::streamoff{1} << 32) + 10);
    ASSERT_TRUE(image.write(hdr.data(), static_cast<std::streamsize>(hdr.size())));
    image.close();
#else
    // The cast comes before the shift, because 1 << 32 does not fit an int. The hole in front
    // reads as zeros, and a zero position scores one point, for its equal sizes.
    const off_t at = (off_t{1} << 32) + 10;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(pwrite(fd, hdr.data(), hdr.size(), at), static_cast<ssize_t>(hdr.size()));
    close(fd);
#endif
    cli::result r = cli::run(dir, {"-s", "image"});
    // Written out by hand, as reference_scan needs the whole file in memory and prints positions
    // as unsigned. The header of FOO.TXT takes 31 bytes: 4294967306 + 31 = 4294967337.
    EXPECT_EQ(r.out,
              "\nScanning file image.lzh\n  @4294967306,{4294967337 | 4294967337},5,0  FOO.TXT\n");
    cli::remove_tree(dir);
}

TEST(Scan, ShortFilesGiveTheHeadlineAlone) {
    EXPECT_EQ(scan(""), HEAD);
    EXPECT_EQ(scan(lzh::header(lzh::stored("A", "")).substr(0, 22)), HEAD);
}

} // namespace

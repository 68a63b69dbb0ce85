// dov-rescue's containers end to end: one disk image, with archives of levels 0 to 2, read as a
// raw image, as split pieces, as EWF images of one segment and of several (made by ewfacquire
// where it is installed) and as a D88 disk with interleaved sectors; every form gives the same
// members at the same offsets. Then the read errors that each form has of its own: a missing
// piece, a chunk whose checksum is wrong, a sector whose status marks an error.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#if DOV_HAVE_ZLIB
#include <zlib.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"
#include "rescue/container.hpp"

namespace {

namespace fs = std::filesystem;

// A 2HD floppy: 77 cylinders of two heads, 8 sectors of 1024 bytes a track.
constexpr int TRACKS = 154, SECTORS = 8, SECTOR = 1024;
constexpr size_t DISK = static_cast<size_t>(TRACKS) * SECTORS * SECTOR;
// split's piece size in the tests: whole sectors, as a read error costs whole sectors of 512
// bytes.
constexpr size_t PIECE = 300 * 1024;
// Where the archives lie: the first crosses a sector's end and, being larger than an EWF chunk
// (32 kB), a chunk's; the second crosses the end of the first piece; the third lies in the last.
constexpr size_t A_AT = 5000, B_AT = PIECE - 1000, C_AT = 1230000;
const std::string A_DATA = lzh::random_bytes(11, 40000);

struct placed {
    size_t at;
    std::string method;
    size_t size;
    std::string name;
};

using cli::installed;

// An archive of one text member made by jlha with those options ("a1o6": level 1, -lh6-), or
// by the tests' builder at that level with -lh1- where jlha is missing.
std::pair<std::string, std::string> archive_of(const std::string& options, const std::string& name,
                                               const std::string& text) {
    if (installed("jlha")) {
        const std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/" + name, text);
        cli::run_shell(dir, "jlha " + options + " x.lzh " + name + " >" +
                                cli::posix_or_windows("/dev/null", "NUL"));
        const std::string bytes = cli::read_file(dir + "/x.lzh");
        cli::remove_tree(dir);
        if (!bytes.empty()) return {bytes, "lh" + options.substr(3)};
    }
    lzh::layout l;
    l.level = options[1] - '0';
    return {lzh::header_at_level(lzh::packed(name, text), l) + lzh::packed(name, text).data +
                std::string(1, '\0'),
            "lh1"};
}

// Lines of hexadecimal digits, which pack to about half their size.
std::string text_of(uint32_t seed, size_t size) {
    const std::string noise = lzh::random_bytes(seed, size);
    std::string t;
    for (size_t i = 0; i < size; ++i)
        t += i % 64 == 63 ? '\n' : "0123456789abcdef"[static_cast<uint8_t>(noise[i]) % 16];
    return t;
}

// The disk and what is on it.
struct disk_image {
    std::string bytes;
    std::vector<placed> members;
};

const disk_image& disk() {
    static const disk_image made = [] {
        disk_image d;
        d.bytes = lzh::random_bytes(7, DISK);
        const std::string a = lzh::archive({lzh::stored("A.DAT", A_DATA)}) + std::string(1, '\0');
        const auto [b, b_method] = archive_of("a1o6", "b.txt", text_of(3, 6000));
        const auto [c, c_method] = archive_of("a2o7", "c.txt", text_of(5, 9000));
        d.bytes.replace(A_AT, a.size(), a);
        d.bytes.replace(B_AT, b.size(), b);
        d.bytes.replace(C_AT, c.size(), c);
        d.members = {{A_AT, "lh0", A_DATA.size(), "A.DAT"},
                     {B_AT, b_method, 6000, "b.txt"},
                     {C_AT, c_method, 9000, "c.txt"}};
        return d;
    }();
    return made;
}

// A sector of a D88 file that is not as read: its status byte, or a deleted-data mark.
struct sector_mark {
    int track;
    int r;
    uint8_t status;
    uint8_t deleted;
};

// The disk as a D88 file: each track's sectors written in the interleaved order 1, 4, 7, 2, 5,
// 8, 3, 6, the tracks in order, behind a header of 164 track offsets.
std::string d88_of(const std::string& disk, const std::vector<sector_mark>& marks = {}) {
    static const int ORDER[SECTORS] = {1, 4, 7, 2, 5, 8, 3, 6};
    std::string tracks;
    std::string table;
    const size_t header = 0x2B0;
    for (int t = 0; t < TRACKS; ++t) {
        table += lzh::le32(static_cast<uint32_t>(header + tracks.size()));
        for (int r : ORDER) {
            uint8_t status = 0, deleted = 0;
            for (const sector_mark& m : marks)
                if (m.track == t && m.r == r) status = m.status, deleted = m.deleted;
            std::string h = {static_cast<char>(t / 2), static_cast<char>(t % 2),
                             static_cast<char>(r), 3 /* 128 << 3 */};
            h += lzh::le16(SECTORS) + std::string(1, '\0') + static_cast<char>(deleted) +
                 static_cast<char>(status) + std::string(5, '\0') + lzh::le16(SECTOR);
            tracks += h + disk.substr((static_cast<size_t>(t) * SECTORS + r - 1) * SECTOR, SECTOR);
        }
    }
    table += std::string(4 * (164 - TRACKS), '\0');
    std::string name = "DOV TEST DISK";
    name.resize(17 + 9, '\0');
    const uint32_t size = static_cast<uint32_t>(header + tracks.size());
    return name + '\0' + '\x20' + lzh::le32(size) + table + tracks;
}

cli::result rescue(const std::string& dir, const std::vector<std::string>& args,
                   const cli::options& opts = {}) {
    return cli::run_program_at(DOV_RESCUE_PROGRAM, dir, args, opts);
}

std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(" in [0-9]+\\.[0-9]+ s\n"), " in T s\n");
}

// The table's lines of the members, as a dry run shows them, with a status and a reason.
std::string member_lines(const std::string& damaged_reason = "", size_t damaged = SIZE_MAX) {
    std::string lines;
    for (size_t i = 0; i < disk().members.size(); ++i) {
        const placed& m = disk().members[i];
        char text[256];
        const bool bad = i == damaged;
        std::snprintf(text, sizeof text, "%12zu  %-6s %10zu  %-9s  %-12s  %s\n", m.at,
                      m.method.c_str(), m.size, bad ? "damaged" : "ok", m.name.c_str(),
                      bad ? ("-  (" + damaged_reason + ")").c_str() : "-");
        lines += text;
    }
    return lines;
}

const std::string HEAD = "      offset  method       size  status     name          output\n";

// The whole report of a dry run of file, with the line that says what it was read as.
std::string report(const std::string& file, const std::string& read_as, const std::string& lines,
                   int ok, int damaged, size_t scanned) {
    return "\nRescuing " + file + "\n" + read_as + HEAD + lines + file + ": " + std::to_string(ok) +
           " recovered, 0 repaired, 0 directories, " + std::to_string(damaged) +
           " damaged, 0 truncated, 0 unsupported, 0 links, 0 unwritten, 0 inside, 0 skipped, R "
           "rejected; " +
           std::to_string(scanned) + " bytes scanned in T s\n";
}

// The report with its count of chance hits in the noise, which differ from form to form only
// when the bytes do, as R, and without what the salvage of a damaged member says of its bytes,
// which is not the container's.
std::string shown(const cli::result& r) {
    const std::string out =
        std::regex_replace(without_time(r.out), std::regex(" [0-9]+ rejected;"), " R rejected;");
    return std::regex_replace(out, std::regex("; [0-9]+ of [0-9]+ bytes good\\)"), ")");
}

// The disk in pieces of PIECE bytes, as split makes them from disk.img with those options: by
// split itself where it is installed, else written here with the names that it gives.
void make_pieces(const std::string& dir, const std::string& options) {
    cli::write_file(dir + "/disk.img", disk().bytes);
    if (installed("split")) {
        ASSERT_EQ(cli::run_shell(dir, "split -b " + std::to_string(PIECE) + " " + options +
                                          " disk.img disk.img.")
                      .status,
                  0);
        return;
    }
    const bool digits = options.find("-d") != std::string::npos;
    uint32_t i = options.find("suffixes=1") != std::string::npos ? 1 : 0;
    for (size_t at = 0; at < DISK; at += PIECE, ++i) {
        char suffix[8];
        if (digits)
            std::snprintf(suffix, sizeof suffix, "%03u", i);
        else
            std::snprintf(suffix, sizeof suffix, "%c%c", 'a' + i / 26, 'a' + i % 26);
        cli::write_file(dir + "/disk.img." + suffix, disk().bytes.substr(at, PIECE));
    }
}

const size_t PIECES = (DISK + PIECE - 1) / PIECE;
const std::string RAW_SIZE = "1.3 MB";

// Every form of the disk that needs no other program than split: the same members at the same
// offsets, and a line that says what the file was read as. --raw-input, and a piece whose name
// is not the first's, read the file alone; names in letters are pieces only with --split.
TEST(RescueContainers, EveryFormGivesTheSameMembers) {
    const std::string dir = cli::make_temp_dir();
    make_pieces(dir, "-d -a 3 --numeric-suffixes=1");
    fs::create_directory(dir + "/zero");
    make_pieces(dir + "/zero", "-d -a 3");
    fs::create_directory(dir + "/letters");
    make_pieces(dir + "/letters", "");
    cli::write_file(dir + "/disk.d88", d88_of(disk().bytes));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string file;
        std::string read_as;
        size_t scanned;
    } rows[] = {
        {"raw", {"-n", "disk.img"}, "disk.img", "", DISK},
        {"pieces from 001",
         {"-n", "disk.img.001"},
         "disk.img.001",
         "disk.img.001: split image of " + std::to_string(PIECES) + " pieces, " + RAW_SIZE + "\n",
         DISK},
        {"pieces from 000",
         {"-n", "zero/disk.img.000"},
         "zero/disk.img.000",
         "zero/disk.img.000: split image of " + std::to_string(PIECES) + " pieces, " + RAW_SIZE +
             "\n",
         DISK},
        {"pieces in letters",
         {"-n", "--split", "letters/disk.img.aa"},
         "letters/disk.img.aa",
         "letters/disk.img.aa: split image of " + std::to_string(PIECES) + " pieces, " + RAW_SIZE +
             "\n",
         DISK},
        {"D88",
         {"-n", "disk.d88"},
         "disk.d88",
         "disk.d88: D88 disk of " + std::to_string(TRACKS) + " tracks, " + RAW_SIZE +
             " of sector data\n",
         DISK},
    };
    for (const auto& r : rows) {
        cli::result got = rescue(dir, r.args);
        EXPECT_EQ(shown(got), report(r.file, r.read_as, member_lines(), 3, 0, r.scanned)) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
        EXPECT_EQ(got.status, 0) << r.name;
    }
    // The DFXML report names the pieces that the image is read from, in order.
    rescue(dir, {"-n", "-q", "--dfxml=pieces.xml", "disk.img.001"});
    std::string pieces;
    for (size_t i = 1; i <= PIECES; ++i)
        pieces += "      <rescue:piece>disk.img.00" + std::to_string(i) + "</rescue:piece>\n";
    EXPECT_NE(cli::read_file(dir + "/pieces.xml").find(pieces), std::string::npos)
        << cli::read_file(dir + "/pieces.xml");
    // Read alone: the file's own bytes, and no line about them.
    for (const auto& [args, file, size] :
         std::vector<std::tuple<std::vector<std::string>, std::string, size_t>>{
             {{"-n", "-q", "--raw-input", "disk.img.001"}, "disk.img.001", PIECE},
             {{"-n", "-q", "letters/disk.img.aa"}, "letters/disk.img.aa", PIECE},
             {{"-n", "-q", "disk.img.002"}, "disk.img.002", PIECE},
             {{"-n", "-q", "--raw-input", "disk.d88"},
              "disk.d88",
              cli::read_file(dir + "/disk.d88").size()}}) {
        cli::result got = rescue(dir, args);
        EXPECT_NE(shown(got).find("; " + std::to_string(size) + " bytes scanned"),
                  std::string::npos)
            << file << "\n"
            << got.out;
    }
    cli::remove_tree(dir);
}

#if DOV_HAVE_ZLIB
// bytes as gzip writes them.
std::string gzip_of(const std::string& bytes) {
    std::string gz(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
    z_stream z = {};
    deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
    return gz;
}
#endif

// A split image of a compressed disk: the pieces are joined, then decompressed.
TEST(RescueContainers, PiecesOfACompressedDisk) {
#if DOV_HAVE_ZLIB
    const std::string gz = gzip_of(disk().bytes);
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/disk.gz.000", gz.substr(0, gz.size() / 2));
    cli::write_file(dir + "/disk.gz.001", gz.substr(gz.size() / 2));
    cli::result got = rescue(dir, {"-n", "disk.gz.000"});
    char sizes[32];
    std::snprintf(sizes, sizeof sizes, "%.1f MB", static_cast<double>(gz.size()) / 1e6);
    EXPECT_EQ(shown(got),
              report("disk.gz.000",
                     "disk.gz.000: split image of 2 pieces, " + std::string(sizes) +
                         "\ndisk.gz.000: gzip-compressed, " + RAW_SIZE + " decompressed\n",
                     member_lines(), 3, 0, DISK));
    EXPECT_EQ(got.status, 0);
    cli::remove_tree(dir);
#else
    GTEST_SKIP() << "this build reads no gzip data";
#endif
}

// A D88 disk kept compressed, or sent through a pipe, is read as the disk: the copy made of it is
// the D88 file, whose sectors go in their order and whose places the JSON lines give.
TEST(RescueContainers, ACompressedD88DiskAndOneOnStandardInput) {
    const std::string dir = cli::make_temp_dir();
    const std::string d88 = d88_of(disk().bytes);
    const std::string read_as =
        "D88 disk of " + std::to_string(TRACKS) + " tracks, " + RAW_SIZE + " of sector data\n";
    char decompressed[32];
    std::snprintf(decompressed, sizeof decompressed, "%.1f MB",
                  static_cast<double>(d88.size()) / 1e6);
    cli::result redirected = rescue(dir, {"-n", "-"}, {d88});
    EXPECT_EQ(shown(redirected), report("-", "-: " + read_as, member_lines(), 3, 0, DISK));
    EXPECT_EQ(redirected.status, 0) << redirected.err;
#ifndef _WIN32
    cli::write_file(dir + "/disk.d88", d88);
    cli::result piped =
        cli::run_shell(dir, "cat disk.d88 | '" + std::string(DOV_RESCUE_PROGRAM) + "' -n -");
    EXPECT_EQ(shown(piped), report("-", "-: " + read_as, member_lines(), 3, 0, DISK));
    EXPECT_EQ(piped.status, 0) << piped.err;
#endif
#if DOV_HAVE_ZLIB
    cli::write_file(dir + "/disk.d88.gz", gzip_of(d88));
    cli::result got = rescue(dir, {"-n", "disk.d88.gz"});
    EXPECT_EQ(shown(got), report("disk.d88.gz",
                                 "disk.d88.gz: gzip-compressed, " + std::string(decompressed) +
                                     " decompressed\ndisk.d88.gz: " + read_as,
                                 member_lines(), 3, 0, DISK));
    EXPECT_EQ(got.status, 0) << got.err;
    const std::string json = rescue(dir, {"-n", "--json", "disk.d88.gz"}).out;
    EXPECT_NE(json.find("\"offset\": 5000, \"sector\": [0, 0, 5]"), std::string::npos) << json;
    // Read as it is, the D88 file's sector headers cut the archives.
    EXPECT_NE(rescue(dir, {"-n", "--raw-input", "disk.d88.gz"}).status, 0);
#endif
    cli::remove_tree(dir);
}

// What each form cannot read counts as a read error with its place and reason, under the rules
// of a failing disk: the member whose data it hits is damaged, the others come out, the status
// is 3. A piece missing between two present ones takes the size of the first, so that the
// pieces after it keep their offsets.
TEST(RescueContainers, ReadErrorsOfTheirOwn) {
    // Sectors on the disk: the 11th in A's data (track 1, R 3), the 1203rd in C's (track 150,
    // R 3).
    const size_t a_sector = 10 * SECTOR, c_sector = 1202 * SECTOR;
    const struct {
        const char* name;
        const char* file;
        std::vector<sector_mark> marks; // a D88 file with them, else split pieces
        const char* removed;            // of the pieces
        std::string read_as;
        std::string err;
        std::string lines;
        int ok;
    } rows[] = {
        {"a piece missing",
         "disk.img.001",
         {},
         "disk.img.002",
         "split image of 5 pieces, " + RAW_SIZE,
         "read error at 307200: disk.img.002 is missing (307200 bytes)",
         member_lines("read error at 307200", 1),
         2},
        {"a gap in the numbering",
         "disk.img.001",
         {},
         "disk.img.004",
         "split image of 5 pieces, " + RAW_SIZE,
         "read error at 921600: disk.img.004 is missing (307200 bytes)",
         member_lines(),
         3},
        {"a data CRC error",
         "disk.d88",
         {{1, 3, 0xB0, 0}},
         nullptr,
         "D88 disk of 154 tracks, " + RAW_SIZE + " of sector data",
         "read error at " + std::to_string(a_sector) +
             ": D88 sector C=0 H=1 R=3: data CRC error (status 0xB0)",
         member_lines("read error at " + std::to_string(a_sector), 0),
         2},
        {"deleted data",
         "disk.d88",
         {{150, 3, 0, 0x10}},
         nullptr,
         "D88 disk of 154 tracks, " + RAW_SIZE + " of sector data",
         "read error at " + std::to_string(c_sector) + ": D88 sector C=75 H=0 R=3: deleted data",
         member_lines("read error at " + std::to_string(c_sector), 2),
         2},
    };
    for (const auto& r : rows) {
        const std::string dir = cli::make_temp_dir();
        if (r.removed != nullptr) {
            make_pieces(dir, "-d -a 3 --numeric-suffixes=1");
            fs::remove(dir + "/" + r.removed);
        } else {
            cli::write_file(dir + "/disk.d88", d88_of(disk().bytes, r.marks));
        }
        cli::result got = rescue(dir, {"-n", r.file});
        EXPECT_EQ(shown(got), report(r.file, std::string(r.file) + ": " + r.read_as + "\n", r.lines,
                                     r.ok, 3 - r.ok, DISK))
            << r.name;
        EXPECT_EQ(got.err, "dov-rescue: " + std::string(r.file) + ": " + r.err + "\n") << r.name;
        EXPECT_EQ(got.status, 3) << r.name;
        cli::remove_tree(dir);
    }
    // The last sector of the file claims more data than the file holds: its track is read up
    // to there, the disk is a sector short, and that is said before the table.
    const std::string dir = cli::make_temp_dir();
    std::string cut = d88_of(disk().bytes);
    cut.replace(cut.size() - SECTOR - 2, 2, lzh::le16(2 * SECTOR));
    cli::write_file(dir + "/disk.d88", cut);
    cli::result got = rescue(dir, {"-n", "disk.d88"});
    EXPECT_EQ(shown(got),
              report("disk.d88",
                     "disk.d88: D88 disk of 154 tracks, " + RAW_SIZE + " of sector data\n",
                     member_lines(), 3, 0, DISK - SECTOR));
    EXPECT_EQ(got.err, "dov-rescue: disk.d88: the sectors of track 153 of the D88 file run past "
                       "its end: the rest of it is not read\n");
    EXPECT_EQ(got.status, 3);
    cli::remove_tree(dir);
}

// The test seam of failing reads fails offsets of the disk, once, and not those of the files
// that hold it (a piece, the D88 file).
TEST(RescueContainers, TheSeamFailsOffsetsOfTheDisk) {
    const std::string dir = cli::make_temp_dir();
    make_pieces(dir, "-d -a 3 --numeric-suffixes=1");
    cli::write_file(dir + "/disk.d88", d88_of(disk().bytes));
    for (const char* file : {"disk.img.001", "disk.d88"}) {
        const std::string args = std::string("-q -n ") + file;
        cli::result got = cli::run_shell(
            dir, cli::posix_or_windows("DOV_FAIL_READS=2000+10 dov-rescue " + args,
                                       "set DOV_FAIL_READS=2000+10&& dov-rescue " + args));
        const std::string start = "dov-rescue: " + std::string(file) + ": read error at 1536: ";
        EXPECT_EQ(got.err.rfind(start, 0), 0u) << file << "\n" << got.err;
        EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << file << "\n" << got.err;
        EXPECT_EQ(got.status, 3) << file;
    }
    cli::remove_tree(dir);
}

// Where on a D88 disk each member's header lies, in the JSON lines: its sector's cylinder, head
// and record.
TEST(RescueContainers, D88SectorsInJson) {
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/disk.d88", d88_of(disk().bytes));
    cli::write_file(dir + "/disk.img", disk().bytes);
    auto places = [&dir](const std::string& file) {
        std::string found;
        std::istringstream lines(rescue(dir, {"-n", "--json", file}).out);
        static const std::regex PLACE(
            "\"offset\": ([0-9]+)(, \"sector\": \\[[0-9, ]+\\])?, \"data\"");
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, PLACE)) found += m[1].str() + m[2].str() + "\n";
        return found;
    };
    // 5000: the disk's 5th sector; 306200: its 300th (track 37, R 4); 1230000: its 1202nd
    // (track 150, R 2).
    EXPECT_EQ(places("disk.d88"), "5000, \"sector\": [0, 0, 5]\n"
                                  "306200, \"sector\": [18, 1, 4]\n"
                                  "1230000, \"sector\": [75, 0, 2]\n");
    EXPECT_EQ(places("disk.img"), "5000\n306200\n1230000\n");
    cli::remove_tree(dir);
}

// EWF images made by ewfacquire from the disk, of one segment file and of two: the same members
// at the same offsets. A chunk whose checksum is wrong is a read error of the chunk. A build
// without libewf refuses the format.
TEST(RescueContainers, EwfImages) {
    const std::string dir = cli::make_temp_dir();
    if (!ewf_built()) {
        cli::write_file(dir + "/disk.E01",
                        std::string("EVF\x09\x0d\x0a\xff\x00", 8) + std::string(100, '\0'));
        cli::result got = rescue(dir, {"-n", "disk.E01"});
        EXPECT_EQ(got.err, "dov-rescue: disk.E01: EWF images are not supported in this build\n");
        EXPECT_EQ(got.status, 3);
        cli::remove_tree(dir);
        GTEST_SKIP() << "this build reads no EWF image";
    }
    if (!installed("ewfacquire")) {
        cli::remove_tree(dir);
        GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed: no EWF image to read";
    }
    cli::write_file(dir + "/disk.img", disk().bytes);
    const std::string quiet = cli::posix_or_windows(" >/dev/null 2>&1", " >NUL 2>&1");
    ASSERT_EQ(cli::run_shell(dir, "ewfacquire -u -q -t one disk.img" + quiet).status, 0);
    ASSERT_EQ(cli::run_shell(dir, "ewfacquire -u -q -S 1048576 -t many disk.img" + quiet).status,
              0);
    ASSERT_TRUE(cli::exists(dir + "/many.E02"));
    // A byte of A's data in the second chunk, flipped in a copy of the two segments: ewfacquire
    // stores chunks as they are unless asked to compress them.
    std::string first = cli::read_file(dir + "/many.E01");
    const size_t at = first.find(disk().bytes.substr(40000, 64));
    ASSERT_NE(at, std::string::npos);
    first[at] = static_cast<char>(first[at] ^ 0x40);
    cli::write_file(dir + "/bad.E01", first);
    cli::write_file(dir + "/bad.E02", cli::read_file(dir + "/many.E02"));
    const struct {
        const char* file;
        std::string read_as;
        std::string err;
        std::string lines;
        int ok;
        int status;
    } rows[] = {
        {"one.E01", "EWF image in 1 segment file", "", member_lines(), 3, 0},
        {"many.E01", "EWF image in 2 segment files", "", member_lines(), 3, 0},
        {"bad.E01", "EWF image in 2 segment files",
         "dov-rescue: bad.E01: read error at 32768: the checksum of EWF chunk 1 is wrong\n",
         member_lines("read error at 32768", 0), 2, 3},
    };
    for (const auto& r : rows) {
        cli::result got = rescue(dir, {"-n", r.file});
        EXPECT_EQ(shown(got),
                  report(r.file,
                         std::string(r.file) + ": " + r.read_as + ", " + RAW_SIZE + " of media\n",
                         r.lines, r.ok, 3 - r.ok, DISK))
            << r.file;
        EXPECT_EQ(got.err, r.err) << r.file;
        EXPECT_EQ(got.status, r.status) << r.file;
    }
    // The second segment file missing: the chunks past the first cannot be read, told once.
    cli::write_file(dir + "/cut.E01", cli::read_file(dir + "/many.E01"));
    cli::result cut = rescue(dir, {"-n", "cut.E01"});
    EXPECT_NE(shown(cut).find(member_lines().substr(0, 2 * member_lines().find('\n') + 2)),
              std::string::npos)
        << cut.out;
    EXPECT_EQ(cut.err.rfind("dov-rescue: cut.E01: read error at ", 0), 0u) << cut.err;
    EXPECT_EQ(cut.err.find('\n'), cut.err.size() - 1) << cut.err;
    EXPECT_EQ(cut.status, 3);
    cli::remove_tree(dir);
}

} // namespace

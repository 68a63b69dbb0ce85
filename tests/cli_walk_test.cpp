// Command line, archive search, walk and listing, end to end.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

using lzh::member;

// Expected on standard output, with status 1. Warnings go to the error output instead, so the row
// that scans without an archive expects both.
const std::string USAGE =
    "\nusage: dov [-elst] [@hdr,data,size,type,name] arcname [filename ...]\n\n"
    "           E => extract files\n"
    " (default) L => list archive contents\n"
    "           S => scan damaged archive\n"
    "           T => test archive\n\n"
    "           @hdr,data,size,type,name => where to start in a damaged archive.\n";

// The original size comes first, then the packed one. The blank first column turns to "?" when the
// header checksum is wrong. Date, time and flags are those that lzh::stored fills in, so a change
// of its defaults breaks these lines.
const std::string FOO_LINE = "  --rw-       5 /       5  15 Jun 89  13:45:30   FOO.TXT\n";
const std::string BAR_LINE = "  --rw-       3 /       3  15 Jun 89  13:45:30   BAR.DOC\n";
// How a header of zeros is listed: day 0, a month without a name and the year 80, since dates
// count from 1980. The "a" appears when no attribute bit is set.
const std::string EMPTY_LINE = "  --rwa       0 /       0   0 0?? 80  00:00:00   \n";

// FOO.TXT takes 7 + 24 = 31 header bytes and 5 of data, so BAR.DOC starts at offset 36. The Walk
// row with @36 depends on that; another name length or other contents in the first member would
// move it.
std::string foo_bar() {
    return lzh::archive({lzh::stored("FOO.TXT", "hello"), lzh::stored("BAR.DOC", "bar")});
}

// A listing prints an error count only when there are errors, so the failing rows append their
// own. A test run prints the count even at 0.
std::string listing(const std::string& path, const std::string& lines) {
    return "\nListing archive " + path + "\n" + lines;
}

member with(member m, void (*change)(member&)) {
    change(m);
    return m;
}

TEST(CommandLine, Table) {
    const cli::files arc = {{"arc.lzh", foo_bar()}};
    // The fields are name, arguments, files given, input, then expected output, error output and
    // status. An option or @ argument counts only in front of the archive; behind it the same text
    // is a pattern, so -t selects the member -T and @1 selects nothing, with status 0. Patterns
    // ignore case, and members come in archive order: *.DOC is typed before foo.*, yet FOO.TXT is
    // listed first.
    const cli::row rows[] = {
        {"no arguments", {}, {}, "", USAGE, "", 1},
        {"a lone dash", {"-", "arc"}, arc, "", USAGE, "", 1},
        {"unknown option", {"-x", "arc"}, arc, "", USAGE, "", 1},
        {"option without archive", {"-l"}, arc, "", USAGE, "", 1},
        {"recovery without archive", {"@5"}, arc, "", USAGE, "", 1},
        {"only the letter after the dash counts",
         {"-Test", "arc"},
         arc,
         "",
         "\nTesting archive arc.lzh\n  FOO.TXT -- data OK\n  BAR.DOC -- data OK\n0 errors "
         "detected\n",
         "",
         0},
        {"capital option", {"-L", "arc"}, arc, "", listing("arc.lzh", FOO_LINE + BAR_LINE), "", 0},
        {"an option after the archive is a pattern",
         {"arc", "-t"},
         {{"arc.lzh", lzh::archive({lzh::stored("-T", "x"), lzh::stored("FOO.TXT", "hello")})}},
         "",
         listing("arc.lzh", "  --rw-       1 /       1  15 Jun 89  13:45:30   -T\n"),
         "",
         0},
        {"patterns select", {"arc", "*.DOC"}, arc, "", listing("arc.lzh", BAR_LINE), "", 0},
        {"several patterns",
         {"arc", "*.DOC", "foo.*"},
         arc,
         "",
         listing("arc.lzh", FOO_LINE + BAR_LINE),
         "",
         0},
        {"a recovery argument that cannot be read", {"@,5", "arc"}, arc, "", USAGE, "", 1},
        {"a recovery argument that is not a number", {"@x", "arc"}, arc, "", USAGE, "", 1},
        {"a recovery argument after the archive is a pattern",
         {"arc", "@1"},
         arc,
         "",
         listing("arc.lzh", ""),
         "",
         0},
        {"scan ignores offsets",
         {"-s", "@1,2,3,0,x", "arc"},
         {{"arc.lzh", ""}},
         "",
         "\nScanning file arc.lzh\n",
         "dov:  WARNING -- offsets ignored.\n",
         0},
        {"scan ignores filenames",
         {"-s", "arc", "a.txt", "b.txt"},
         {{"arc.lzh", ""}},
         "",
         "\nScanning file arc.lzh\n",
         "dov:  WARNING -- filenames ignored.\n",
         0},
        {"scan warns before the usage",
         {"-s", "@1"},
         {},
         "",
         USAGE,
         "dov:  WARNING -- offsets ignored.\n",
         1},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

TEST(ArchiveSearch, Table) {
    const std::string a = foo_bar();
    const cli::row rows[] = {
        {".lzh is added",
         {"backup"},
         {{"backup.lzh", a}},
         "",
         listing("backup.lzh", FOO_LINE + BAR_LINE),
         "",
         0},
        {"the search ignores case",
         {"BACKUP"},
         {{"backup.lzh", a}},
         "",
         listing("backup.lzh", FOO_LINE + BAR_LINE),
         "",
         0},
        {"a name with a dot is searched unchanged",
         {"backup."},
         {{"backup.lzh", a}},
         "",
         "",
         "dov:  ERROR -- could not find any archive files matching 'backup.'.\n",
         255},
        {"the error names the archive as typed",
         {"missing"},
         {},
         "",
         "",
         "dov:  ERROR -- could not find any archive files matching 'missing'.\n",
         255},
        {"a dot in the directory does not count",
         {"old.dir/backup"},
         {{"old.dir/backup.lzh", a}},
         "",
         listing("old.dir/backup.lzh", FOO_LINE + BAR_LINE),
         "",
         0},
        {"wildcards, in name order, with the directory",
         {"-t", "sub/*"},
         {{"sub/B.LZH", lzh::archive({lzh::stored("B", "b")})},
          {"sub/A.LZH", lzh::archive({lzh::stored("A", "a")})},
          {"sub/c.txt", "not an archive"}},
         "",
         "\nTesting archive sub/A.LZH\n  A -- data OK\n0 errors detected\n"
         "\nTesting archive sub/B.LZH\n  B -- data OK\n0 errors detected\n",
         "",
         0},
        // On Windows "c:" is the drive, where no such archive is; nor can the name be created.
        {"a drive-like prefix stays in front of the name",
         {"c:backup"},
         cli::posix_or_windows<cli::files>({{"c:backup.lzh", a}}, {}),
         "",
         cli::posix_or_windows(listing("c:backup.lzh", FOO_LINE + BAR_LINE), std::string()),
         cli::posix_or_windows<std::string>(
             "", "dov:  ERROR -- could not find any archive files matching 'c:backup'.\n"),
         cli::posix_or_windows(0, 255)},
        {"directories are not archives",
         {"*"},
         {{"d.lzh/x", ""}},
         "",
         "",
         "dov:  ERROR -- could not find any archive files matching '*'.\n",
         255},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

TEST(ArchiveLoop, ErrorTotalsOfSeveralArchives) {
    member bad_crc = lzh::stored("A", "a");
    bad_crc.crc = 0;
    // The checksum error and the CRC error of one member count separately, so a3.lzh gives 2 and
    // the three archives together 1 + 0 + 2 = 3.
    member bad_both = with(bad_crc, [](member& m) { m.sum_delta = 1; });
    const cli::files given = {{"a1.lzh", lzh::archive({bad_crc})},
                              {"a2.lzh", lzh::archive({lzh::stored("B", "b")})},
                              {"a3.lzh", lzh::archive({bad_both})}};
    // Both recovery rows expect this text alone: even a bare @, which gives no offset, stops after
    // the first archive that matches a*.
    const std::string first = "\nTesting archive a1.lzh\n  A -- data CRC error\n1 error detected\n";
    const cli::row rows[] = {
        {"statuses add up",
         {"-t", "a*"},
         given,
         "",
         first + "\nTesting archive a2.lzh\n  B -- data OK\n0 errors detected\n"
                 "\nTesting archive a3.lzh\n  A -- bad file header, data CRC error\n2 errors "
                 "detected\n",
         "",
         3},
        {"a recovery argument takes the first archive only",
         {"-t", "@", "a*"},
         given,
         "",
         first,
         "",
         1},
        {"so does a recovery offset", {"-t", "@0", "a*"}, given, "", first, "", 1},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

TEST(ArchiveLoop, MoreErrorsThanTheStatusHoldsAreNotReportedAsSuccess) {
    member bad = lzh::stored("A", "a");
    bad.crc = 0;
    // A POSIX exit status keeps eight bits, so 256 errors would come out as 0, which means
    // success. The status therefore stops at 254, below the 255 of a search that finds no archive,
    // while 253 passes unchanged. The printed total stays exact either way.
    for (int count : {253, 256}) {
        std::string lines;
        for (int i = 0; i < count; ++i) lines += "  A -- data CRC error\n";
        cli::check_row(
            {"many errors",
             {"-t", "a"},
             {{"a.lzh", lzh::archive(std::vector<member>(static_cast<size_t>(count), bad))}},
             "",
             "\nTesting archive a.lzh\n" + lines + std::to_string(count) + " errors detected\n",
             "",
             count > 254 ? 254 : count});
    }
}

TEST(Listing, LineFormat) {
    member foo = lzh::stored("FOO.TXT", "");
    foo.original_size = 12345;
    // No data follows the header, so this size points past the end of the file. The walk ends
    // there without an error, which leaves the listed line as the only one.
    foo.packed_size = 6789;
    member x = lzh::stored("X", "");
    x.attributes = 0x07;
    x.sum_delta = 5;
    x.time = x.date = 0;
    member y = lzh::stored("Y", "12345");
    y.attributes = 0;
    // With all bits set, each field shows its largest value: day 31, month 15, hour 31, minute 63,
    // and 31 two-second steps as 62. The year is 1980 + 127 = 2107, listed by its last two digits.
    y.time = y.date = 0xFFFF;
    member sizes = lzh::stored("NEG", "");
    sizes.original_size = 0xFFFFFFFF;
    // With no packed data the next header follows at once, so the walk must still reach Z after an
    // original size of -1.
    sizes.packed_size = 0;
    sizes.date = static_cast<uint16_t>(19 << 9 | 12 << 5 | 31); // 1999: the last "80 to 99" year
    // In the last row 0x1b and 0x7f become "?" while 0x80 passes through. The scan differs: there
    // 0x7f stays and 0x80 becomes "?".
    const cli::row rows[] = {
        {"documented member",
         {"a"},
         {{"a.lzh", lzh::archive({foo})}},
         "",
         listing("a.lzh", "  --rw-   12345 /    6789  15 Jun 89  13:45:30   FOO.TXT\n"),
         "",
         0},
        {"flags, bad checksum, zero date",
         {"a"},
         {{"a.lzh", lzh::archive({x})}},
         "",
         listing("a.lzh", "? shr-a       0 /       0   0 0?? 80  00:00:00   X\n"),
         "",
         0},
        {"fields beyond their ranges",
         {"a"},
         {{"a.lzh", lzh::archive({y})}},
         "",
         listing("a.lzh", "  --rwa       5 /       5  31 15? 07  31:63:62   Y\n"),
         "",
         0},
        {"sizes are signed; years wrap",
         {"a"},
         {{"a.lzh", lzh::archive({sizes, lzh::stored("Z", "")})}},
         "",
         listing("a.lzh", "  --rw-      -1 /       0  31 Dec 99  13:45:30   NEG\n"
                          "  --rw-       0 /       0  15 Jun 89  13:45:30   Z\n"),
         "",
         0},
        {"directories stay in the listed name",
         {"a"},
         {{"a.lzh", lzh::archive({lzh::stored("SUB\\DIR/F.TXT", "")})}},
         "",
         listing("a.lzh", "  --rw-       0 /       0  15 Jun 89  13:45:30   SUB\\DIR/F.TXT\n"),
         "",
         0},
        {"control bytes in names are not sent to the terminal",
         {"a"},
         {{"a.lzh", lzh::archive({lzh::stored("\x1b[31mRED\x7f\x80", "")})}},
         "",
         listing("a.lzh", "  --rw-       0 /       0  15 Jun 89  13:45:30   ?[31mRED?\x80\n"),
         "",
         0},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

TEST(Walk, Table) {
    member zero_size = lzh::stored("FOO.TXT", "");
    // The CRC is stored low byte first, so the header ends in 0x00, 0x63. With the data offset
    // given by @-1,5 the walk resumes on that 0x63 and stops there; without it BAR.DOC is reached.
    zero_size.crc = 0x6300; // its last header byte, 99, is not a header size
    member wrap = lzh::stored("WRAP", "");
    // The header of WRAP takes 28 bytes, and 28 + 0xFFFFFFF0 in 32 bits is 12, a place inside that
    // same header. The walk must go on at 28 instead, where it finds FOO.TXT.
    wrap.packed_size = 0xFFFFFFF0;
    member negative = lzh::stored("NEG", "");
    negative.packed_size = 0x80000000;
    member past = lzh::stored("PAST", "");
    past.packed_size = 1000;
    member long_name = lzh::stored(std::string(76, 'L'), "");
    std::string forced_200 = lzh::header(long_name);
    // 76 + 22 = 98 is the largest header size, so the header is sound but for this byte, and
    // cutting 200 to 98 puts the walk on the FOO.TXT behind it. The size byte is outside the
    // checksum, so the line shows no "?".
    forced_200[0] = static_cast<char>(200);
    // A header of 31 bytes and five of data. Its first 30 bytes are a header one byte short, which
    // a plain walk reports as an unexpected end.
    const std::string foo = lzh::archive({lzh::stored("FOO.TXT", "hello")});
    const std::string long_line =
        "  --rw-       0 /       0  15 Jun 89  13:45:30   " + std::string(76, 'L') + "\n";
    // A plain walk skips size bytes of 0 and stops with an error at 1, 20 or 99. At a recovery
    // offset 0, 5 and 200 are accepted, and bytes the header lacks read as zero. The next header
    // is looked for size + 2 bytes on: size 0 at @0 leads to 2, size 5 at @1 to 1 + 5 + 2 = 8. A
    // header cut after 20 bytes keeps its sizes and date but loses its name and fails its
    // checksum. In a recovery argument -1 leaves a value as found, while an offset of -5 is taken
    // as a number.
    const cli::row rows[] = {
        {"empty archive", {"a"}, {{"a.lzh", ""}}, "", listing("a.lzh", ""), "", 0},
        {"empty archive tested",
         {"-t", "a"},
         {{"a.lzh", ""}},
         "",
         "\nTesting archive a.lzh\n0 errors detected\n",
         "",
         0},
        {"zero bytes between and after members",
         {"a"},
         {{"a.lzh", std::string(3, '\0') + lzh::archive({lzh::stored("FOO.TXT", "hello")}) +
                        std::string(2, '\0') + lzh::archive({lzh::stored("BAR.DOC", "bar")}) +
                        std::string(5, '\0')}},
         "",
         listing("a.lzh", FOO_LINE + BAR_LINE),
         "",
         0},
        {"header size 20 is invalid",
         {"a"},
         {{"a.lzh", foo + "\x14"}},
         "",
         listing("a.lzh",
                 FOO_LINE +
                     "  invalid file header -- skipping remainder of file\n1 error detected\n"),
         "",
         1},
        {"header size 99 is invalid",
         {"a"},
         {{"a.lzh", "\x63" + foo}},
         "",
         listing("a.lzh",
                 "  invalid file header -- skipping remainder of file\n1 error detected\n"),
         "",
         1},
        {"header size 1 and 255 too",
         {"a"},
         {{"a.lzh", std::string("\x01") + "\xff"}},
         "",
         listing("a.lzh",
                 "  invalid file header -- skipping remainder of file\n1 error detected\n"),
         "",
         1},
        {"header cut short",
         {"a"},
         {{"a.lzh", foo + foo.substr(0, 30)}},
         "",
         listing("a.lzh", FOO_LINE + "  unexpected eof\n1 error detected\n"),
         "",
         1},
        {"packed size past the end",
         {"a"},
         {{"a.lzh", lzh::archive({past}) + foo}},
         "",
         listing("a.lzh", "  --rw-       0 /    1000  15 Jun 89  13:45:30   PAST\n"),
         "",
         0},
        {"packed size that wraps around stays after the header",
         {"a"},
         {{"a.lzh", lzh::archive({wrap}) + foo}},
         "",
         listing("a.lzh", "  --rw-       0 /     -16  15 Jun 89  13:45:30   WRAP\n" + FOO_LINE),
         "",
         0},
        {"a packed size beyond 2^31 leads past 2 GB, not back",
         {"a"},
         {{"a.lzh", lzh::archive({negative}) + foo}},
         "",
         listing("a.lzh", "  --rw-       0 /-2147483648  15 Jun 89  13:45:30   NEG\n"),
         "",
         0},
        {"a size byte of 0 at a recovery offset",
         {"@0", "a"},
         {{"a.lzh", std::string(2, '\0') + foo}},
         "",
         listing("a.lzh", EMPTY_LINE + FOO_LINE),
         "",
         0},
        {"a size byte of 5 at a recovery offset",
         {"@1", "a"},
         {{"a.lzh", "X" + std::string("\x05") + std::string(6, '\0') + foo}},
         "",
         listing("a.lzh", EMPTY_LINE + FOO_LINE),
         "",
         0},
        {"a size byte of 200 is cut to 98",
         {"@0", "a"},
         {{"a.lzh", forced_200 + foo}},
         "",
         listing("a.lzh", long_line + FOO_LINE),
         "",
         0},
        {"a recovery header may be cut short",
         {"@0", "a"},
         {{"a.lzh", foo.substr(0, 20)}},
         "",
         listing("a.lzh", "? --rw-       5 /       5  15 Jun 89  13:45:30   \n"),
         "",
         0},
        {"a recovery offset past the end",
         {"@999", "a"},
         {{"a.lzh", foo}},
         "",
         listing("a.lzh", ""),
         "",
         0},
        {"a recovery offset of -5 is 4 GB - 5, past the end",
         {"@-5", "a"},
         {{"a.lzh", foo}},
         "",
         listing("a.lzh", ""),
         "",
         0},
        {"a recovery name selects one member and ends the walk",
         {"@-1,-1,-1,-1,OUT.X", "a", "NONE"},
         {{"a.lzh", foo_bar()}},
         "",
         listing("a.lzh", FOO_LINE),
         "",
         0},
        {"a recovery offset with a name",
         {"@36,-1,-1,-1,OUT.X", "a"},
         {{"a.lzh", foo_bar()}},
         "",
         listing("a.lzh", BAR_LINE),
         "",
         0},
        {"with data given the walk goes on at the header's last byte",
         {"@-1,5", "a"},
         {{"a.lzh", lzh::archive({zero_size, lzh::stored("BAR.DOC", "bar")})}},
         "",
         listing("a.lzh",
                 "  --rw-       0 /       0  15 Jun 89  13:45:30   FOO.TXT\n"
                 "  invalid file header -- skipping remainder of file\n1 error detected\n"),
         "",
         1},
        {"without data the walk goes on after the member",
         {"a"},
         {{"a.lzh", lzh::archive({zero_size, lzh::stored("BAR.DOC", "bar")})}},
         "",
         listing("a.lzh", "  --rw-       0 /       0  15 Jun 89  13:45:30   FOO.TXT\n" + BAR_LINE),
         "",
         0},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

} // namespace

// Testing and extracting members, end to end: verdicts, the overwrite question, protected
// files, the recovery values data, size and type.
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

using lzh::member;

// Drives the program from the outside: builds small archives in memory, runs it on them, and
// compares standard output, standard error, exit status and the files left behind. Most cases are
// table rows handed to check_row, whose returned files go through file_in when the contents on
// disk matter too. Cases that need a prepared directory, such as a read-only file, a link or a
// file-size limit, make a temporary directory, run the program in it and remove it at the end. The
// member constants are shared by the tests and are changed only as copies. This question is
// expected on standard error, while the answering key is echoed on standard output.
const std::string QUESTION = "\nfile exists; overwrite (y/n)? \a\n";

// Puts the heading of an extraction before the expected lines. The caller supplies the final
// newline, because a declined question leaves the output without one, as in "  FOO.TXT -- n".
std::string extracting(const std::string& lines) {
    return "\nExtracting archive a.lzh\n" + lines;
}
// The same for a test run. Its lines end with a count even when nothing failed, "0 errors
// detected", whereas a successful extraction prints no count.
std::string testing(const std::string& lines) {
    return "\nTesting archive a.lzh\n" + lines;
}

// Takes the member by value, so the change lands on a copy and a shared constant such as FOO stays
// as it was. The plain function pointer accepts only lambdas that capture nothing.
member changed(member m, void (*change)(member&)) {
    change(m);
    return m;
}

// Gives a marker instead of an empty string for an absent file, so that a row can tell a file
// created empty ("") from one never created.
std::string file_in(const cli::files& files, const std::string& name) {
    const std::string* bytes = cli::file_named(files, name);
    return bytes != nullptr ? *bytes : "<missing>";
}

// The damaged members below are copied from this one, so it has to stay above them: constants in a
// file are initialized from top to bottom.
const member FOO = lzh::stored("FOO.TXT", "hello");
const member BAR = lzh::stored("BAR.DOC", "bar");
const member BAD_CRC = changed(FOO, [](member& m) { m.crc = 1; });
// Spoils the header checksum and leaves the data and its CRC alone. Testing reports this as a bad
// file header, while extraction does not mention it.
const member BAD_SUM = changed(FOO, [](member& m) { m.sum_delta = 1; });
// Builds on BAD_CRC, so both faults are present. They count separately: one member gives "2 errors
// detected" and exit status 2.
const member BAD_BOTH = changed(BAD_CRC, [](member& m) { m.sum_delta = 1; });

TEST(Members, Verdicts) {
    // The header of FOO takes 31 bytes: 22 fixed, 7 for the name and 2 for the CRC. Cutting at 33
    // therefore leaves a whole header and only "he" of the five data bytes.
    const std::string cut = lzh::archive({FOO}).substr(0, 33);
    // The values of a row are its name, the arguments, the files to start with, the keyboard
    // input, then the expected output, error output and exit status. The status in these rows
    // equals the number of errors in the last output line.
    const cli::row rows[] = {
        {"test OK",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({FOO, BAR})}},
         "",
         testing("  FOO.TXT -- data OK\n  BAR.DOC -- data OK\n0 errors detected\n"),
         "",
         0},
        {"test CRC error",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({BAD_CRC})}},
         "",
         testing("  FOO.TXT -- data CRC error\n1 error detected\n"),
         "",
         1},
        {"test bad header",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({BAD_SUM})}},
         "",
         testing("  FOO.TXT -- bad file header, data OK\n1 error detected\n"),
         "",
         1},
        {"test bad header and CRC",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({BAD_BOTH})}},
         "",
         testing("  FOO.TXT -- bad file header, data CRC error\n2 errors detected\n"),
         "",
         2},
        {"test data cut short",
         {"-t", "a"},
         {{"a.lzh", cut}},
         "",
         testing("  FOO.TXT -- unexpected eof\n1 error detected\n"),
         "",
         1},
        {"unknown method",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({changed(FOO, [](member& m) { m.method = "-lh5-"; }), BAR})}},
         "",
         testing("  FOO.TXT -- unknown compression method -- file skipped\n"
                 "  BAR.DOC -- data OK\n1 error detected\n"),
         "",
         1},
        {"patterns select what is tested",
         {"-t", "a", "*.DOC"},
         {{"a.lzh", lzh::archive({FOO, BAR})}},
         "",
         testing("  BAR.DOC -- data OK\n0 errors detected\n"),
         "",
         0},
        {"control bytes in a member line",
         {"-t", "a"},
         {{"a.lzh", lzh::archive({lzh::stored("A\x1b]0;X\x07.TXT", "")})}},
         "",
         testing("  A?]0;X?.TXT -- data OK\n0 errors detected\n"),
         "",
         0},
    };
    // The files left behind are not looked at here, since these runs only test.
    for (const cli::row& r : rows) cli::check_row(r);

    // Extraction rows need one more check than the output: what landed on disk. A CRC error still
    // leaves the full data, but data cut short leaves an empty file, even though two bytes were
    // there to read.
    struct {
        cli::row r;
        // The name expected on disk, which differs from the member name wherever a directory part
        // is dropped or a recovery name replaces it: "../../x" must arrive as "x".
        const char* file;
        std::string contents;
    } extracts[] = {
        {{"extract OK",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({FOO})}},
          "",
          extracting("  FOO.TXT -- extracted OK\n"),
          "",
          0},
         "FOO.TXT",
         "hello"},
        {{"extract CRC error",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({BAD_CRC})}},
          "",
          extracting("  FOO.TXT -- extracted with CRC error\n1 error detected\n"),
          "",
          1},
         "FOO.TXT",
         "hello"},
        {{"extraction ignores the header checksum",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({BAD_SUM})}},
          "",
          extracting("  FOO.TXT -- extracted OK\n"),
          "",
          0},
         "FOO.TXT",
         "hello"},
        {{"extract data cut short",
          {"-e", "a"},
          {{"a.lzh", cut}},
          "",
          extracting("  FOO.TXT -- unexpected eof\n1 error detected\n"),
          "",
          1},
         "FOO.TXT",
         ""},
        {{"unknown method leaves an empty file",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({changed(FOO, [](member& m) { m.method = "-lhd-"; })})}},
          "",
          extracting("  FOO.TXT -- unknown compression method -- file skipped\n1 error detected\n"),
          "",
          1},
         "FOO.TXT",
         ""},
        {{"directories are dropped",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({lzh::stored("SUB\\DIR/F.TXT", "f")})}},
          "",
          extracting("  SUB\\DIR/F.TXT -- extracted OK\n"),
          "",
          0},
         "F.TXT",
         "f"},
        // On Windows, where it would name drive A:, the ":" ends the directory part as a "\\"
        // does: the member is FOO.TXT there, which the default "*.*" selects.
        {{"a drive without a separator stays on POSIX alone",
          cli::posix_or_windows<std::vector<std::string>>({"-e", "a", "*:*.*"}, {"-e", "a"}),
          {{"a.lzh", lzh::archive({lzh::stored("A:FOO.TXT", "f")})}},
          "",
          extracting("  A:FOO.TXT -- extracted OK\n"),
          "",
          0},
         cli::posix_or_windows("A:FOO.TXT", "FOO.TXT"),
         "f"},
        {{"a drive with a directory goes",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({lzh::stored("A:\\DIR\\FOO.TXT", "f")})}},
          "",
          extracting("  A:\\DIR\\FOO.TXT -- extracted OK\n"),
          "",
          0},
         "FOO.TXT",
         "f"},
        {{"parent directories go",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({lzh::stored("../../x", "f")})}},
          "",
          extracting("  ../../x -- extracted OK\n"),
          "",
          0},
         "x",
         "f"},
        {{"absolute paths go",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({lzh::stored("/tmp/abs", "f")})}},
          "",
          extracting("  /tmp/abs -- extracted OK\n"),
          "",
          0},
         "abs",
         "f"},
        {{"the recovery name is the output name",
          {"-e", "@-1,-1,-1,-1,NEW.TXT", "a"},
          {{"a.lzh", lzh::archive({FOO, BAR})}},
          "",
          extracting("  NEW.TXT -- extracted OK\n"),
          "",
          0},
         "NEW.TXT",
         "hello"},
        // Windows refuses control characters in file names.
        {{"control bytes stay in the file name",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({lzh::stored("A\x01", "f")})}},
          "",
          extracting(cli::posix_or_windows<std::string>(
              "  A? -- extracted OK\n", "  A? -- could not create file 'A?'\n1 error detected\n")),
          "",
          cli::posix_or_windows(0, 1)},
         "A\x01",
         cli::posix_or_windows<std::string>("f", "<missing>")},
    };
    // check_row compares the output and hands back the files after the run, so a single run serves
    // both checks.
    for (const auto& e : extracts)
        EXPECT_EQ(file_in(cli::check_row(e.r), e.file), e.contents) << e.r.name;
}

TEST(Members, OverwriteQuestion) {
    const cli::files existing = {{"a.lzh", lzh::archive({FOO, BAR})}, {"FOO.TXT", "old"}};
    const std::string both_ok = "  FOO.TXT -- extracted OK\n  BAR.DOC -- extracted OK\n";
    struct {
        cli::row r;
        std::string foo;
    } rows[] = {
        {{"y",
          {"-e", "a"},
          existing,
          "y",
          extracting("  FOO.TXT -- yextracted OK\n  BAR.DOC -- extracted OK\n"),
          QUESTION,
          0},
         "hello"},
        {{"Y",
          {"-e", "a"},
          existing,
          "Y",
          extracting("  FOO.TXT -- Yextracted OK\n  BAR.DOC -- extracted OK\n"),
          QUESTION,
          0},
         "hello"},
        {{"n continues the line",
          {"-e", "a"},
          existing,
          "n",
          extracting("  FOO.TXT -- n  BAR.DOC -- extracted OK\n"),
          QUESTION,
          0},
         "old"},
        {{"N",
          {"-e", "a"},
          existing,
          "N",
          extracting("  FOO.TXT -- N  BAR.DOC -- extracted OK\n"),
          QUESTION,
          0},
         "old"},
        {{"other keys ask again",
          {"-e", "a"},
          existing,
          "x\ny",
          extracting("  FOO.TXT -- x\nyextracted OK\n  BAR.DOC -- extracted OK\n"),
          QUESTION + QUESTION + QUESTION,
          0},
         "hello"},
        {{"the end of input is no",
          {"-e", "a"},
          existing,
          "",
          extracting("  FOO.TXT --   BAR.DOC -- extracted OK\n"),
          QUESTION,
          0},
         "old"},
        {{"testing never asks",
          {"-t", "a"},
          existing,
          "",
          testing("  FOO.TXT -- data OK\n  BAR.DOC -- data OK\n0 errors detected\n"),
          "",
          0},
         "old"},
        {{"a new file is not asked about",
          {"-e", "a"},
          {{"a.lzh", lzh::archive({FOO, BAR})}},
          "",
          extracting(both_ok),
          "",
          0},
         "hello"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(file_in(cli::check_row(row.r), "FOO.TXT"), row.foo) << row.r.name;
}

#ifdef __linux__
// Another process takes the name in the moment between dov's look at it (and the question, when
// there was one) and dov's create: dov asks about it as about any file that was there, and never
// writes into it.
TEST(Members, ANameTakenBeforeTheCreateIsAskedAbout) {
    auto file = [](const std::string& path) { cli::write_file(path, "theirs"); };
    auto read_only = [](const std::string& path) {
        cli::write_file(path, "theirs");
        chmod(path.c_str(), 0444);
    };
    auto link = [](const std::string& path) {
        cli::write_file(path + ".target", "theirs");
        cli::make_link(path + ".target", path);
    };
    const std::string bar_ok = "  BAR.DOC -- extracted OK\n";
    const struct {
        const char* name;
        bool was_there; // FOO.TXT was there before the run, so the first question comes first
        void (*appear)(const std::string&);
        const char* input;
        std::string out, err;
        int status;
        std::string foo;
    } rows[] = {
        {"a new file, n", false, file, "n", "  FOO.TXT -- n" + bar_ok, QUESTION, 0, "theirs"},
        {"a new file, y", false, file, "y", "  FOO.TXT -- yextracted OK\n" + bar_ok, QUESTION, 0,
         "hello"},
        {"after y, n", true, file, "yn", "  FOO.TXT -- yn" + bar_ok, QUESTION + QUESTION, 0,
         "theirs"},
        {"after y, y", true, file, "yy", "  FOO.TXT -- yyextracted OK\n" + bar_ok,
         QUESTION + QUESTION, 0, "hello"},
        {"a link, y", false, link, "y", "  FOO.TXT -- yextracted OK\n" + bar_ok, QUESTION, 0,
         "hello"},
        {"a read-only file, y", false, read_only, "y",
         "  FOO.TXT -- yfile 'FOO.TXT' is currently locked\n" + bar_ok + "1 error detected\n",
         QUESTION, 1, "theirs"},
    };
    for (const auto& row : rows) {
        std::string dir = cli::make_temp_dir();
        if (row.was_there) cli::write_file(dir + "/FOO.TXT", "old");
        cli::write_file(dir + "/a.lzh", lzh::archive({FOO, BAR}));
        cli::options opts;
        opts.input = row.input;
        opts.taken_name = "FOO.TXT";
        opts.appear = row.appear;
        cli::result r = cli::run(dir, {"-e", "a"}, opts);
        EXPECT_EQ(r.out, extracting(row.out)) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(cli::read_file(dir + "/FOO.TXT"), row.foo) << row.name;
        EXPECT_FALSE(std::filesystem::is_symlink(dir + "/FOO.TXT")) << row.name;
        if (cli::exists(dir + "/FOO.TXT.target")) {
            EXPECT_EQ(cli::read_file(dir + "/FOO.TXT.target"), "theirs") << row.name;
        }
        cli::remove_tree(dir);
    }
}
#endif

// Runs an extraction of FOO.TXT after preparing the directory; returns the directory, kept.
cli::result extract_into(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& input,
                         const std::string& archive = lzh::archive({FOO})) {
    // Written anew on each call, so a second run in the same directory starts from the intended
    // archive whatever the first one did.
    cli::write_file(dir + "/a.lzh", archive);
    return cli::run(dir, args, {input});
}

TEST(Members, ProtectedFiles) {
    {
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/FOO.TXT", "old");
        chmod((dir + "/FOO.TXT").c_str(), 0444);
        cli::result r = extract_into(dir, {"-e", "a"}, "y");
        EXPECT_EQ(r.out, extracting("  FOO.TXT -- yfile 'FOO.TXT' is currently locked\n"
                                    "1 error detected\n"))
            << "read-only";
        EXPECT_EQ(r.err, QUESTION);
        EXPECT_EQ(r.status, 1) << "nothing was extracted";
        EXPECT_EQ(cli::read_file(dir + "/FOO.TXT"), "old");
        cli::remove_tree(dir);
    }
    for (bool dangling : {false, true}) {
        std::string dir = cli::make_temp_dir();
        std::string target = dir + ".target";
        if (!dangling) cli::write_file(target, "keep");
        if (!cli::make_link(target, dir + "/FOO.TXT")) {
            // Wine reports links made and makes none: nothing there to refuse.
            EXPECT_TRUE(cli::under_wine()) << "no symbolic link made";
            cli::remove_tree(dir);
            std::remove(target.c_str());
            continue;
        }
        cli::result refused = extract_into(dir, {"-e", "a"}, "n");
        EXPECT_EQ(refused.out, extracting("  FOO.TXT -- n"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "/FOO.TXT"));
        cli::result r = extract_into(dir, {"-e", "a"}, "y");
        EXPECT_EQ(r.out, extracting("  FOO.TXT -- yextracted OK\n")) << dangling;
        EXPECT_FALSE(std::filesystem::is_symlink(dir + "/FOO.TXT"))
            << "the link itself is replaced";
        EXPECT_EQ(cli::read_file(dir + "/FOO.TXT"), "hello");
        EXPECT_EQ(cli::exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(cli::read_file(target), "keep");
        }
        unlink(target.c_str());
        cli::remove_tree(dir);
    }
    {
        // The archive's own name as the output name, through a member name and a recovery name.
        std::string dir = cli::make_temp_dir();
        std::string archive = lzh::archive({lzh::stored("SUB\\a.lzh", "x"), FOO});
        cli::result r = extract_into(dir, {"-e", "a"}, "y", archive);
        EXPECT_EQ(
            r.out,
            extracting("  SUB\\a.lzh -- yfile 'a.lzh' is currently locked\n  FOO.TXT -- extracted "
                       "OK\n1 error detected\n"));
        cli::result named = extract_into(dir, {"-e", "@-1,-1,-1,-1,a.lzh", "a"}, "y", archive);
        EXPECT_EQ(named.out,
                  extracting("  a.lzh -- yfile 'a.lzh' is currently locked\n1 error detected\n"));
        EXPECT_EQ(cli::read_file(dir + "/a.lzh"), archive);
        cli::remove_tree(dir);
    }
    {
        std::string dir = cli::make_temp_dir();
        std::filesystem::create_directory(dir + "/FOO.TXT");
        cli::result r = extract_into(dir, {"-e", "a"}, "y");
        EXPECT_EQ(r.out,
                  extracting("  FOO.TXT -- ycould not create file 'FOO.TXT'\n1 error detected\n"));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/FOO.TXT"));
        cli::remove_tree(dir);
    }
}

#ifndef _WIN32
// In a folder that everyone may write into, with the sticky bit (as /tmp), root too replaces only
// its own entries: another user's could be handed to it at the moment it writes.
TEST(Members, AnotherUsersEntryInAStickyFolderIsLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    const uid_t nobody = 65534;
    const struct {
        const char* name;
        bool link;
        uid_t owner;
        std::string out;
        int status;
        std::string foo;
    } rows[] = {
        {"another user's file", false, nobody,
         "  FOO.TXT -- yfile 'FOO.TXT' is currently locked\n1 error detected\n", 1, "theirs"},
        {"another user's link", true, nobody,
         "  FOO.TXT -- yfile 'FOO.TXT' is currently locked\n1 error detected\n", 1, "theirs"},
        {"root's own file", false, 0, "  FOO.TXT -- yextracted OK\n", 0, "hello"},
    };
    for (const auto& row : rows) {
        std::string dir = cli::make_temp_dir();
        chmod(dir.c_str(), 01777);
        const std::string foo = dir + "/FOO.TXT";
        if (row.link) {
            cli::write_file(foo + ".target", "theirs");
            cli::make_link(foo + ".target", foo);
        } else {
            cli::write_file(foo, "theirs");
        }
        EXPECT_EQ(lchown(foo.c_str(), row.owner, row.owner), 0);
        cli::result r = extract_into(dir, {"-e", "a"}, "y");
        EXPECT_EQ(r.out, extracting(row.out)) << row.name;
        EXPECT_EQ(r.err, QUESTION) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(cli::read_file(foo), row.foo) << row.name;
        EXPECT_EQ(std::filesystem::is_symlink(foo), row.link) << row.name;
        cli::remove_tree(dir);
    }
}
#endif

// These names come down to the current or the parent directory once the directory part is gone.
// Both exist, hence the question, and neither can be created as a file.
TEST(Members, NamesThatAreDirectories) {
    for (const char* name : {"..", ".", "SUB\\.."}) {
        // Keeps what follows the last backslash: "SUB\\.." has it at index 3, so the rest from
        // index 4 is "..". Without a backslash, find_last_of gives npos, and npos + 1 wraps to 0,
        // which keeps the whole name.
        std::string bare = std::string(name).substr(std::string(name).find_last_of('\\') + 1);
        cli::check_row({name,
                        {"-e", "a"},
                        {{"a.lzh", lzh::archive({lzh::stored(name, "x")})}},
                        "y",
                        extracting("  " + std::string(name) + " -- ycould not create file '" +
                                   bare + "'\n1 error detected\n"),
                        QUESTION,
                        1});
    }
}

TEST(Members, WriteFailures) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh",
                    lzh::archive({lzh::stored("BIG.BIN", std::string(20000, 'b')), BAR}));
    // Windows has no file-size limit for a process, and no device that is always full: there
    // the file is written whole, and "/dev/full" is a directory that does not exist.
    cli::result r = cli::run(dir, {"-e", "a"}, {"", 10000});
    EXPECT_EQ(r.out, extracting(cli::posix_or_windows<std::string>(
                         "  BIG.BIN -- write error; disk full?\n  BAR.DOC -- extracted OK\n1 "
                         "error detected\n",
                         "  BIG.BIN -- extracted OK\n  BAR.DOC -- extracted OK\n")));
    EXPECT_EQ(cli::read_file(dir + "/BIG.BIN").size(), cli::posix_or_windows(10000u, 20000u))
        << "what could be written stays";
    // This run has no size limit; the device itself refuses the data. On POSIX it exists, so the
    // question comes first and needs the "y". On Windows there is nothing to overwrite and no key
    // is echoed.
    cli::result full = cli::run(dir, {"-e", "@-1,-1,-1,-1,/dev/full", "a"}, {"y"});
    EXPECT_EQ(full.out,
              extracting(cli::posix_or_windows<std::string>(
                  "  /dev/full -- ywrite error; disk full?\n1 error detected\n",
                  "  /dev/full -- could not create file '/dev/full'\n1 error detected\n")));
    EXPECT_EQ(cli::exists("/dev/full"), cli::posix_or_windows(true, false))
        << "a device is never deleted";
    cli::remove_tree(dir);
}

TEST(Members, RecoveryValues) {
    // The repeated phrase packs into fewer bytes than its 35 characters. The row that reads it as
    // stored depends on this: it asks for 35 bytes and meets the end of the archive.
    const member packed = lzh::packed("P.TXT", "packed text packed text packed text");
    const member labelled =
        changed(FOO, [](member& m) { m.method = "-lh1-"; }); // holds stored bytes
    // Ten stray bytes come before the archive, so the header starts at offset 10 and, being 31
    // bytes long, puts the data at 41. These are the first two recovery values of the row that
    // uses it; 5 is the size and type 0 means stored.
    std::string damaged = std::string(10, '\x01') + lzh::archive({FOO});
    damaged[10] = '\xff'; // the header size byte
    // The recovery values stand in the order header, data, size, type and name, and -1 leaves a
    // value to the archive. Size 3 alone thus gives "hel", whose CRC no longer matches the one
    // stored for "hello".
    struct {
        cli::row r;
        const char* file;
        // The row that only tests expects "<missing>", as testing writes no file.
        std::string contents;
    } rows[] = {
        {{"size forces the length",
          {"-e", "@-1,-1,3", "a"},
          {{"a.lzh", lzh::archive({FOO})}},
          "",
          extracting("  FOO.TXT -- extracted with CRC error\n1 error detected\n"),
          "",
          1},
         "FOO.TXT",
         "hel"},
        {{"data and size from a damaged header",
          {"-e", "@10,41,5,0,OUT.TXT", "a"},
          {{"a.lzh", damaged}},
          "",
          extracting("  OUT.TXT -- extracted OK\n"),
          "",
          0},
         "OUT.TXT",
         "hello"},
        {{"type 0 copies an -lh1- member as stored",
          {"-e", "@-1,-1,-1,0", "a"},
          {{"a.lzh", lzh::archive({labelled})}},
          "",
          extracting("  FOO.TXT -- extracted OK\n"),
          "",
          0},
         "FOO.TXT",
         "hello"},
        {{"type 0 reads the original size",
          {"-t", "@-1,-1,-1,0", "a"},
          {{"a.lzh", lzh::archive({packed})}},
          "",
          testing("  P.TXT -- unexpected eof\n1 error detected\n"),
          "",
          1},
         "P.TXT",
         "<missing>"},
        {{"type 1 expands an unknown method",
          {"-e", "@-1,-1,-1,1", "a"},
          {{"a.lzh", lzh::archive({changed(packed, [](member& m) { m.method = "-lz5-"; })})}},
          "",
          extracting("  P.TXT -- extracted OK\n"),
          "",
          0},
         "P.TXT",
         packed.content},
        {{"type 1 does not override -lh0-",
          {"-e", "@-1,-1,-1,1", "a"},
          {{"a.lzh", lzh::archive({FOO})}},
          "",
          extracting("  FOO.TXT -- extracted OK\n"),
          "",
          0},
         "FOO.TXT",
         "hello"},
        {{"other types change nothing",
          {"-e", "@-1,-1,-1,7", "a"},
          {{"a.lzh", lzh::archive({packed})}},
          "",
          extracting("  P.TXT -- extracted OK\n"),
          "",
          0},
         "P.TXT",
         packed.content},
    };
    for (const auto& row : rows)
        EXPECT_EQ(file_in(cli::check_row(row.r), row.file), row.contents) << row.r.name;
}

TEST(Members, StoredSizesAcrossBufferBoundaries) {
    // Covers nothing, a single byte, both sides of 8192 and that size itself, and a member of
    // several blocks: 70000 is eight times 8192 plus 4464.
    for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 70000u}) {
        std::string content = lzh::random_bytes(static_cast<uint32_t>(size), size);
        cli::row r = {"size",
                      {"-e", "a"},
                      {{"a.lzh", lzh::archive({lzh::stored("S.BIN", content)})}},
                      "",
                      extracting("  S.BIN -- extracted OK\n"),
                      "",
                      0};
        EXPECT_EQ(file_in(cli::check_row(r), "S.BIN"), content) << size;
        // The same archive goes through testing, which has to read all the data and reach the
        // right CRC without writing a file.
        cli::row t = {"size",
                      {"-t", "a"},
                      {{"a.lzh", lzh::archive({lzh::stored("S.BIN", content)})}},
                      "",
                      testing("  S.BIN -- data OK\n0 errors detected\n"),
                      "",
                      0};
        cli::check_row(t);
    }
    // Counterpart to size 0 above, which passes: the CRC is compared even when there are no data
    // bytes to compute it from.
    member empty_bad = lzh::stored("E", "");
    empty_bad.crc = 5; // an empty member passes only with a stored CRC of 0
    cli::check_row({"empty member",
                    {"-t", "a"},
                    {{"a.lzh", lzh::archive({empty_bad})}},
                    "",
                    testing("  E -- data CRC error\n1 error detected\n"),
                    "",
                    1});
}

} // namespace

// What the operating system decides: an archive that another process is writing, member names
// in the DOS code page, and an archive's access time. Where Windows differs, the second
// expectation is its own.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

TEST(System, AnArchiveThatAnotherProcessWritesIsLockedOnWindows) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("FOO.TXT", "hello")}));
    // This process holds the archive open for writing while dov runs; POSIX has no sharing
    // modes, so there the archive is read as always.
    std::ofstream writer(dir + "/a.lzh", std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    cli::result r = cli::run(dir, {"-t", "a"});
    EXPECT_EQ(r.out, cli::posix_or_windows<std::string>(
                         "\nTesting archive a.lzh\n  FOO.TXT -- data OK\n0 errors detected\n", ""));
    EXPECT_EQ(r.err, cli::posix_or_windows<std::string>(
                         "", "dav: ERROR -- archive file 'a.lzh' is currently locked.\n"));
    EXPECT_EQ(r.status, cli::posix_or_windows(0, 255));
    // A rescue reads it all the same, as it reads an image that is still in use.
    cli::result rescued = cli::run_program_at(DOV_RESCUE_PROGRAM, dir, {"--dry-run", "a.lzh"});
    EXPECT_EQ(rescued.err, "");
    EXPECT_EQ(rescued.status, 0);
    EXPECT_NE(rescued.out.find(" ok "), std::string::npos) << rescued.out;
    writer.close();
    cli::remove_tree(dir);
}

#ifndef _WIN32
TEST(System, ReadingAnArchiveLeavesItsAccessTime) {
    // A recovery reads disk images and backups as evidence; their access time stays as it was
    // wherever the system lets the owner ask for that. The time is older than a day, so that a
    // file system mounted "relatime" would otherwise update it.
    std::string dir = cli::make_temp_dir();
    const std::string archive = dir + "/a.lzh";
    cli::write_file(archive, lzh::archive({lzh::stored("FOO.TXT", "hello")}));
    const struct timespec old[2] = {{946684800, 0}, {946684800, 0}}; // 2000-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), old, 0), 0);
    for (const char* mode : {"-l", "-t", "-s"}) {
        EXPECT_EQ(cli::run(dir, {mode, "a"}).status, 0) << mode;
        struct stat st;
        ASSERT_EQ(stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec) << mode;
    }
    cli::remove_tree(dir);
}

TEST(System, AnArchiveOfAnotherOwnerIsReadAsAlways) {
    // The system refuses to leave the access time to anyone but the owner; that refusal must
    // not become a refusal to read.
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    std::string dir = cli::make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // dov alone prints its usage text; 126 and above mean it could not be run at all.
    if (getuid() != 0 || cli::run_shell(dir, as_nobody + "dov").status >= 126) {
        cli::remove_tree(dir);
        GTEST_SKIP() << "needs root, setpriv, and a build that another user may run";
    }
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("FOO.TXT", "hello")}));
    cli::result r = cli::run_shell(dir, as_nobody + "dov -t a");
    EXPECT_EQ(r.out, "\nTesting archive a.lzh\n  FOO.TXT -- data OK\n0 errors detected\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    cli::remove_tree(dir);
}
#endif

TEST(System, StoredNamesAreBytesOfTheDosCodePage) {
    // "RÉSUMÉ.TXT" as DOS wrote it (code page 437: É is 0x90). POSIX keeps the bytes; Windows
    // converts them from the OEM code page, and the suite reads the name back in UTF-8.
    const std::string stored = "R\x90SUM\x90.TXT";
    cli::files after =
        cli::check_row({"OEM name",
                        {"-e", "a"},
                        {{"a.lzh", lzh::archive({lzh::stored(stored, "cv")})}},
                        "",
                        "\nExtracting archive a.lzh\n  " + stored + " -- extracted OK\n",
                        "",
                        0});
    const std::string* written = cli::file_named(
        after, cli::posix_or_windows<std::string>(stored, "R\xC3\x89SUM\xC3\x89.TXT"));
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(*written, "cv");
}

TEST(System, StoredNamesThatWindowsReadsAsDrivesStreamsOrDevices) {
    // On Windows a ":" names a drive or a stream of the file before it, so the file part is what
    // follows it; and a device name with any extension opens the device, so it is a name that
    // cannot be created. POSIX writes each name as it stands.
    const std::string drives =
        lzh::archive({lzh::stored("C:EVIL.TXT", "evil"), lzh::stored("FOO.TXT:HID", "hid")});
    const std::vector<std::string> devices = {
        "CON", "nul.txt", "Aux", "COM1", "PRN.DOC", "lpt9.x", "CONIN$", "conout$.txt", "CON .DOC"};
    std::vector<lzh::member> members;
    std::string created, refused;
    std::vector<std::string> posix_files = {"a.lzh"}, windows_files = {"a.lzh"};
    for (const std::string& name : devices) {
        members.push_back(lzh::stored(name, "x"));
        created += "  " + name + " -- extracted OK\n";
        refused += "  " + name + " -- could not create file '" + name + "'\n";
        posix_files.push_back(name);
    }
    // Names that only look like devices are files on every system.
    for (const std::string name : {"COM10", "NULL.TXT", "CONX", "AUX_"}) {
        members.push_back(lzh::stored(name, "x"));
        created += "  " + name + " -- extracted OK\n";
        refused += "  " + name + " -- extracted OK\n";
        posix_files.push_back(name);
        windows_files.push_back(name);
    }
    std::sort(posix_files.begin(), posix_files.end());
    std::sort(windows_files.begin(), windows_files.end());
    const std::string extracting = "\nExtracting archive a.lzh\n";
    const struct {
        cli::row row;
        std::vector<std::string> files;
    } rows[] = {
        // Each name matches one of the patterns on each system.
        {{"a drive and a stream",
          {"-e", "a", "*.*", "*:*.*", "*.*:*"},
          {{"a.lzh", drives}},
          "",
          extracting + "  C:EVIL.TXT -- extracted OK\n  FOO.TXT:HID -- extracted OK\n",
          "",
          0},
         cli::posix_or_windows<std::vector<std::string>>({"C:EVIL.TXT", "FOO.TXT:HID", "a.lzh"},
                                                         {"EVIL.TXT", "HID", "a.lzh"})},
        {{"selected by the name after the drive",
          {"-e", "a", "EVIL.TXT"},
          {{"a.lzh", drives}},
          "",
          extracting + cli::posix_or_windows<std::string>("", "  C:EVIL.TXT -- extracted OK\n"),
          "",
          0},
         cli::posix_or_windows<std::vector<std::string>>({"a.lzh"}, {"EVIL.TXT", "a.lzh"})},
        {{"devices",
          {"-e", "a"},
          {{"a.lzh", lzh::archive(members)}},
          "yyyyyyyyyyyyyyyy",
          extracting + cli::posix_or_windows(created, refused + "9 errors detected\n"),
          "",
          cli::posix_or_windows(0, 9)},
         cli::posix_or_windows(posix_files, windows_files)},
    };
    for (const auto& r : rows) {
        cli::files after = cli::check_row(r.row);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : after) names.push_back(name);
        EXPECT_EQ(names, r.files) << r.row.name;
    }
}

TEST(JapaneseCodePage, DoubleByteNamesAreNeverCutAtATrailByte) {
    // In Shift_JIS (code page 932) the second byte of a character may be that of "\\": 0x95 0x5C
    // is a kanji, 0x83 0x5C a katakana. Windows never cuts a name there; POSIX reads the bytes as
    // DOS rules have it. Under Wine the locale of the process sets the code page: the suite runs
    // this test in a Japanese one as a test of its own.
#ifdef _WIN32
    if (cli::oem_code_page() != 932) GTEST_SKIP() << "needs the OEM code page 932";
#endif
    const std::string kanji = "\x95\x5C", katakana = "\x83\x5C\x83t\x83g";
    const std::string archive = lzh::archive(
        {lzh::stored(kanji + ".TXT", "1"), lzh::stored("SUB\\" + katakana + ".TXT", "2")});
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> files; // as the system names them (UTF-8 on Windows)
    } rows[] = {
        {{"-e", "a"},
         "\nExtracting archive a.lzh\n  " + kanji + ".TXT -- extracted OK\n  SUB\\" + katakana +
             ".TXT -- extracted OK\n",
         cli::posix_or_windows<std::vector<std::string>>(
             {".TXT", "a.lzh", "\x83t\x83g.TXT"},
             {"a.lzh", "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.TXT", "\xE8\xA1\xA8.TXT"})},
        // "?" is one character, of one byte or two.
        {{"-t", "a", "?.TXT"},
         "\nTesting archive a.lzh\n" +
             cli::posix_or_windows<std::string>("", "  " + kanji + ".TXT -- data OK\n") +
             "0 errors detected\n",
         {"a.lzh"}},
    };
    for (const auto& row : rows) {
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/a.lzh", archive);
        cli::result r = cli::run(dir, row.args);
        EXPECT_EQ(r.out, row.out) << row.args[0];
        EXPECT_EQ(r.err, "") << row.args[0];
        EXPECT_EQ(r.status, 0) << row.args[0];
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.files) << row.args[0];
        cli::remove_tree(dir);
    }
}

TEST(System, NamesOutsideTheAnsiCodePageHiddenFilesAndLongPaths) {
    // Archive names typed or found outside the ANSI code page, a hidden archive (Windows keeps it
    // from wildcards, never from its own name), member-name patterns and a recovery name typed
    // in UTF-8, and a path of more than 260 characters. Typed patterns are converted to the DOS
    // code page on Windows (437 here: É is 0x90); POSIX compares the bytes.
    const std::string resume = "R\xc3\xa9sum\xc3\xa9", nihon = "\xe6\x97\xa5\xe6\x9c\xac",
                      recovered = "R\xc3\xa9"
                                  "cup\xc3\xa9r\xc3\xa9";
    std::string deep = "deep";
    while (deep.size() < 270) deep += "/" + std::string(60, 'd');
    const lzh::member foo = lzh::stored("FOO.TXT", "hi"),
                      named = lzh::stored("R\x90SUM\x90.TXT", "cv");
    const std::string archive = lzh::archive({foo}), two = lzh::archive({foo, named});
    auto tested = [](const std::string& name,
                     const std::string& members = "  FOO.TXT -- data OK\n") {
        return "\nTesting archive " + name + "\n" + members + "0 errors detected\n";
    };
    const std::string none = "dov:  ERROR -- could not find any archive files matching ";
    const struct {
        std::vector<std::string> args;
        cli::files given;
        std::string hidden; // a given file that is hidden on Windows
        std::string out, err;
        int status;
        cli::files written;
    } rows[] = {
        {{"-t", resume}, {{resume + ".lzh", archive}}, "", tested(resume + ".lzh"), "", 0, {}},
        {{"-t", nihon + ".lzh"},
         {{nihon + ".lzh", archive}},
         "",
         tested(nihon + ".lzh"),
         "",
         0,
         {}},
        {{"-t", "m*.lzh"},
         {{"ma.lzh", archive}, {"m" + nihon + ".lzh", archive}, {resume + ".lzh", archive}},
         "",
         tested("ma.lzh") + tested("m" + nihon + ".lzh"),
         "",
         0,
         {}},
        {{"-t", "m/*.lzh"},
         {{"m/a.lzh", archive}, {"m/" + nihon + ".lzh", archive}},
         "",
         tested("m/a.lzh") + tested("m/" + nihon + ".lzh"),
         "",
         0,
         {}},
        // A "?" is one character on Windows, of any length in UTF-8; one byte on POSIX.
        {{"-t", "m??.lzh"},
         {{"ma.lzh", archive}, {"m" + nihon + ".lzh", archive}},
         "",
         cli::posix_or_windows<std::string>("", tested("m" + nihon + ".lzh")),
         cli::posix_or_windows<std::string>(none + "'m??.lzh'.\n", ""),
         cli::posix_or_windows(255, 0),
         {}},
        {{"-t", "h"}, {{"h.lzh", archive}}, "h.lzh", tested("h.lzh"), "", 0, {}},
        {{"-t", "h*"},
         {{"h.lzh", archive}},
         "h.lzh",
         cli::posix_or_windows<std::string>(tested("h.lzh"), ""),
         cli::posix_or_windows<std::string>("", none + "'h*'.\n"),
         cli::posix_or_windows(0, 255),
         {}},
        {{"-t", "a", "R\xc3\x89SUM\xc3\x89.TXT"},
         {{"a.lzh", two}},
         "",
         tested("a.lzh", cli::posix_or_windows<std::string>("", "  R\x90SUM\x90.TXT -- data OK\n")),
         "",
         0,
         {}},
        {{"-e", "@0," + std::to_string(lzh::header(foo).size()) + ",2,0," + recovered, "a"},
         {{"a.lzh", archive}},
         "",
         "\nExtracting archive a.lzh\n  " + recovered + " -- extracted OK\n",
         "",
         0,
         {{recovered, "hi"}}},
        {{"-t", deep + "/a.lzh"},
         {{deep + "/a.lzh", archive}},
         "",
         tested(deep + "/a.lzh"),
         "",
         0,
         {}},
    };
    for (const auto& row : rows) {
        const std::string dir = cli::make_temp_dir();
        for (const auto& [name, bytes] : row.given) {
            // Folders of ASCII names only.
            std::filesystem::create_directories(
                std::filesystem::path(dir + "/" + name).parent_path());
            cli::write_file(dir + "/" + name, bytes);
        }
#ifdef _WIN32
        if (!row.hidden.empty())
            SetFileAttributesA((dir + "/" + row.hidden).c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
        cli::result r = cli::run(dir, row.args);
        EXPECT_EQ(r.out, row.out) << row.args[1];
        EXPECT_EQ(r.err, row.err) << row.args[1];
        EXPECT_EQ(r.status, row.status) << row.args[1];
        for (const auto& [name, bytes] : row.written)
            EXPECT_EQ(cli::read_file(dir + "/" + name), bytes) << name;
        cli::remove_tree(dir);
    }
}

} // namespace

namespace {

// dov-rescue on the damaged sample of the README, on each system: both members come back under
// their names, byte for byte, with the DOS date, and the input is never written.
TEST(System, RescueRecoversTheDamagedSample) {
    std::string sample = cli::read_file(std::string(DOV_SOURCE) + "/examples/basic.lzh");
    ASSERT_FALSE(sample.empty());
    std::string damaged = sample;
    damaged.replace(0, 8, 8, '\xff');
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/damaged.lzh", damaged);
    cli::write_file(dir + "/basic.lzh", sample);
    cli::result listed = cli::run(dir, {"-e", "basic"});
    ASSERT_EQ(listed.status, 0);
    cli::result r = cli::run_program_at(DOV_RESCUE_PROGRAM, dir, {"--json", "damaged.lzh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"name\": \"TEXT.TXT\", \"name_hex\": \"544558542e545854\", "
                         "\"path\": \"TEXT.TXT\", \"comment\": null, \"size\": 20000, \"packed\": "
                         "5941, \"date\": "
                         "\"1989-06-15T13:45:30\", \"status\": "
                         "\"ok\", \"real_bytes\": 20000, \"output\": "
                         "\"damaged.lzh.rescued/TEXT.TXT\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"type\": \"summary\", \"file\": \"damaged.lzh\", \"compression\": "
                         "null, \"container\": null, \"summary\": "
                         "{\"ok\": 2, \"repaired\": 0, \"directories\": 0, \"damaged\": 0, "
                         "\"truncated\": 0, \"unsupported\": 0, "
                         "\"links\": 0, \"unwritten\": 0, \"inside\": 0, \"skipped\": 0, "
                         "\"rejected\": 0"),
              std::string::npos)
        << r.out;
    for (const char* name : {"TEXT.TXT", "BIN.DAT"})
        EXPECT_EQ(cli::read_file(dir + "/damaged.lzh.rescued/" + name),
                  cli::read_file(dir + "/" + name))
            << name;
    EXPECT_EQ(cli::read_file(dir + "/damaged.lzh"), damaged);
    cli::remove_tree(dir);
}

} // namespace

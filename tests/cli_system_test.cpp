// What the operating system decides: an archive that another process is writing, member names
// in the DOS code page, and an archive's access time. Where Windows differs, the second
// expectation is its own.
#include <fstream>
#include <gtest/gtest.h>
#ifndef _WIN32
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
                         "\"path\": \"TEXT.TXT\", \"size\": 20000, \"packed\": 5941, \"date\": "
                         "\"1989-06-15T13:45:30\", \"status\": "
                         "\"ok\", \"real_bytes\": 20000, \"output\": "
                         "\"damaged.lzh.rescued/TEXT.TXT\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"type\": \"summary\", \"file\": \"damaged.lzh\", \"summary\": "
                         "{\"ok\": 2, \"damaged\": 0, \"truncated\": 0, \"unsupported\": 0, "
                         "\"links\": 0, \"unwritten\": 0, \"inside\": 0, \"rejected\": 0"),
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

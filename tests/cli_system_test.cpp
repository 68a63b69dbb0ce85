// What the operating system decides: an archive that another process is writing, and member
// names in the DOS code page. Where Windows differs, the second expectation is its own.
#include <fstream>
#include <gtest/gtest.h>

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

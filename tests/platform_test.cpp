// The file services that both systems must give alike, called directly.
#include <gtest/gtest.h>
#include <string>

#include "cli.hpp"
#include "platform/platform.hpp"

namespace {

TEST(Platform, ALongNameIsRefusedNotCut) {
    // Longer than any file name either system takes: refused as a name, not as a locked file,
    // and no file under the first part of the name appears.
    const std::string name(300, 'N');
    EXPECT_EQ(create_output(name.c_str()), -1);
    EXPECT_NE(platform_error, PLATFORM_EACCES);
    EXPECT_EQ(file_exists(name.substr(0, 255).c_str()), -1);
    EXPECT_EQ(file_exists(name.substr(0, 259).c_str()), -1);
}

TEST(Platform, TheFilePartOfAPath) {
    // "\\" and ":" belong to a POSIX name; on Windows they end a directory or a drive.
    const struct {
        const char* path;
        const char* posix;
        const char* windows;
    } rows[] = {
        {"disk.img", "disk.img", "disk.img"},
        {"/imgs/disk.img", "disk.img", "disk.img"},
        {"imgs/", "", ""},
        {"C:\\imgs\\disk.img", "C:\\imgs\\disk.img", "disk.img"},
        {"C:disk.img", "C:disk.img", "disk.img"},
        {"a\\b/c\\disk.img", "c\\disk.img", "disk.img"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(path_file_part(r.path), cli::posix_or_windows<std::string>(r.posix, r.windows))
            << r.path;
}

} // namespace

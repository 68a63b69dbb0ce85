// The file services that both systems must give alike, called directly.
#include <gtest/gtest.h>
#include <string>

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

} // namespace

// The file services that both systems must give alike, called directly.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "cli.hpp"
#include "lzh_builder.hpp"
#include "platform/platform.hpp"

namespace {

__attribute__((format(printf, 3, 4))) int format_into(char* out, size_t size, const char* format,
                                                      ...) {
    va_list args;
    va_start(args, format);
    int n = format_text(out, size, format, args);
    va_end(args);
    return n;
}

// format_text gives what snprintf gives, byte for byte and the bytes past the text untouched, at
// every size from none to more than enough.
#define EXPECT_AS_SNPRINTF(...)                                                                    \
    for (size_t size = 0; size <= 90; ++size) {                                                    \
        char ours[96], theirs[96];                                                                 \
        std::memset(ours, '#', sizeof ours);                                                       \
        std::memset(theirs, '#', sizeof theirs);                                                   \
        EXPECT_EQ(format_into(ours, size, __VA_ARGS__), std::snprintf(theirs, size, __VA_ARGS__)); \
        EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs)) << size;     \
    }

TEST(Platform, FormattedTextIsTheCLibrarys) {
    // The conversions written without the C library, at their limits.
    EXPECT_AS_SNPRINTF("  @%lld,{%lld | %lld},%lld,%c  %s\n", 300LL, 333LL, 333LL, 750LL, '1',
                       "NOTES.TXT");
    EXPECT_AS_SNPRINTF("%lld %lld %llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
    EXPECT_AS_SNPRINTF("%d %i %u %u", INT_MIN, -1, 0u, UINT_MAX);
    EXPECT_AS_SNPRINTF("%ld %lu %li", LONG_MIN, ULONG_MAX, 0L);
    EXPECT_AS_SNPRINTF("100%% %c%c|%s|", 'x', '\0', "");
    EXPECT_AS_SNPRINTF("no conversion at all");
    // Those left to the C library, alone and beside plain ones.
    EXPECT_AS_SNPRINTF("%-12s|%02d|%04x|%.1f|%s", "A.TXT", 7, 0xbeefu, 2.25, "end");
    EXPECT_AS_SNPRINTF("%u%% %5s %-3d", 40u, "ab", -2);
}

TEST(Platform, ALongNameIsRefusedNotCut) {
    // Longer than any file name either system takes: refused as a name, not as a locked file,
    // and no file under the first part of the name appears.
    const std::string name(300, 'N');
    EXPECT_EQ(create_output(name.c_str()), -1);
    EXPECT_NE(platform_error, PLATFORM_EACCES);
    EXPECT_EQ(file_exists(name.substr(0, 255).c_str()), -1);
    EXPECT_EQ(file_exists(name.substr(0, 259).c_str()), -1);
}

TEST(Platform, TextForTheConsoleEndsOnWholeCharacters) {
    // The console of Windows takes UTF-16, converted block by block: a character that the end of
    // a block cuts off waits for the rest, at every cut of text of one to four bytes a character.
    const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        utf8_carry carry;
        const std::string first = whole_utf8(&carry, text.data(), cut);
        const std::string second = whole_utf8(&carry, text.data() + cut, text.size() - cut);
        EXPECT_EQ(first + second, text) << cut;
        EXPECT_EQ(carry.length, 0u) << cut;
        EXPECT_TRUE(cut == 0 || cut == 1 || cut == 3 || cut == 6 || cut == 10 || cut == 11
                        ? first == text.substr(0, cut)
                        : first.size() < cut)
            << cut;
    }
    // Bytes that start no character, or one that never ends, go out as they are.
    utf8_carry carry;
    EXPECT_EQ(whole_utf8(&carry, "\x80\xff", 2), "\x80\xff");
    EXPECT_EQ(whole_utf8(&carry, "x\xe6\x97", 3), "x");
    EXPECT_EQ(whole_utf8(&carry, "y", 1), "\xe6\x97y");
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

TEST(BerlinTime, ADosDateIsReadWithTheOffsetOfItsOwnDate) {
    // 12:00 in Berlin is 10:00 UTC in summer and 11:00 in winter, whatever the season of the
    // run: one of the two dates always lies in the other season.
    const char* zone = std::getenv("TZ");
    if (zone == nullptr || std::string(zone) != "Europe/Berlin")
        GTEST_SKIP() << "runs as the test BerlinTime, in that time zone";
    const std::string dir = cli::make_temp_dir(), path = dir + "/f";
    cli::write_file(path, "x");
    const uint16_t noon = 12 << 11;
    const struct {
        uint16_t date;
        int64_t utc;
    } rows[] = {{0x12cf, 613908000}, {0x138f, 629722800}}; // 1989-06-15, 1989-12-15
    for (const auto& r : rows) {
        ASSERT_EQ(set_dos_time(FOLDER_CURRENT, path.c_str(), r.date, noon), 0);
        EXPECT_EQ(cli::modification_time(path), r.utc) << std::hex << r.date;
    }
    cli::remove_tree(dir);
}

TEST(Platform, SystemCodesAreNeverThePlatformsOwn) {
    // A failure that is neither a taken name nor a refused access keeps the system's reason.
    const std::string dir = cli::make_temp_dir();
    const std::string missing = dir + "/missing", target = dir + "/target";
    ASSERT_EQ(rename_new(FOLDER_CURRENT, missing.c_str(), FOLDER_CURRENT, target.c_str()), -1);
    EXPECT_NE(platform_error, PLATFORM_EXISTS);
    EXPECT_NE(platform_error, PLATFORM_EACCES);
    EXPECT_EQ(error_text(platform_error),
              cli::posix_or_windows<std::string>("No such file or directory", "File not found"));
    cli::write_file(missing, "x");
    cli::write_file(target, "y");
    ASSERT_EQ(rename_new(FOLDER_CURRENT, missing.c_str(), FOLDER_CURRENT, target.c_str()), -1);
    EXPECT_EQ(platform_error, PLATFORM_EXISTS);
    EXPECT_NE(readable_file(dir.c_str()), 0);
    EXPECT_NE(readable_file(dir.c_str()), PLATFORM_EACCES);
    cli::remove_tree(dir);
}

TEST(Platform, TheReadSeamFailsMemoryAsItFailsAFile) {
    // The fuzz targets read from memory: their reads must meet the failures that a file's do.
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/image";
    std::string bytes(3000, 'x');
    cli::write_file(path, bytes);
    fail_reads(1000, 10);
    for (int16_t handle : {open_archive(path.c_str()),
                           open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), 3000)}) {
        char buffer[3000];
        const uint64_t before = failed_reads().count;
        EXPECT_EQ(read_file(handle, buffer, 1000), 1000);
        EXPECT_EQ(failed_reads().count, before);
        EXPECT_EQ(read_file(handle, buffer, 1), -1);
        EXPECT_EQ(failed_reads().count, before + 1);
        EXPECT_EQ(failed_reads().offset, 1000);
        seek_file(handle, 1010, SEEK_FROM_START);
        EXPECT_EQ(read_file(handle, buffer, 3000), 1990);
        close_file(handle);
    }
    stop_failing_reads();
    const int16_t handle = open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), 3000);
    char buffer[3000];
    EXPECT_EQ(read_file(handle, buffer, 3000), 3000);
    close_file(handle);
    cli::remove_tree(dir);
}

// Blocks read ahead, of a file and of memory alike: the bytes of the file in turn, a short last
// one, and a failing sector's block cut short before it, counted, with the next block whole.
TEST(Platform, BlocksReadAheadAndTheirFailures) {
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/image";
    constexpr uint32_t BLOCK = 65536;
    const std::string bytes = lzh::random_bytes(5, 4 * BLOCK + 1000);
    cli::write_file(path, bytes);
    fail_reads(BLOCK + 1024 + 10, 1); // in the third sector of the second block
    fail_reads(2 * BLOCK, 1);         // the first sector of the third
    for (int16_t handle :
         {open_archive(path.c_str()),
          open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), 4 * BLOCK + 1000)}) {
        ASSERT_TRUE(read_ahead(handle, BLOCK));
        EXPECT_FALSE(read_ahead(handle, BLOCK)); // once is enough
        const uint8_t* got = nullptr;
        const uint64_t before = failed_reads().count;
        ASSERT_EQ(read_block(handle, &got), static_cast<int32_t>(BLOCK));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), BLOCK), bytes.substr(0, BLOCK));
        ASSERT_EQ(read_block(handle, &got), 1024);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 1024), bytes.substr(BLOCK, 1024));
        EXPECT_EQ(failed_reads().count, before + 1);
        EXPECT_EQ(failed_reads().offset, BLOCK + 1024);
        EXPECT_EQ(read_block(handle, &got), -1);
        EXPECT_EQ(failed_reads().count, before + 2);
        EXPECT_EQ(failed_reads().offset, 2 * BLOCK);
        ASSERT_EQ(read_block(handle, &got), static_cast<int32_t>(BLOCK));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), BLOCK),
                  bytes.substr(3 * BLOCK, BLOCK));
        ASSERT_EQ(read_block(handle, &got), 1000);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 1000), bytes.substr(4 * BLOCK));
        EXPECT_EQ(read_block(handle, &got), 0);
        EXPECT_EQ(read_block(handle, &got), 0);
        // The handle's own reads go on as before, at its own position.
        char some[100];
        EXPECT_EQ(read_file(handle, some, 100), 100);
        EXPECT_EQ(std::string(some, 100), bytes.substr(0, 100));
        close_file(handle);
    }
    stop_failing_reads();
    // Nor is anything but an archive read ahead.
    const int16_t output = create_output((dir + "/out").c_str());
    EXPECT_FALSE(read_ahead(output, BLOCK));
    close_file(output);
    cli::remove_tree(dir);
}

// A handle that shares the blocks of one reading ahead reads what they hold from memory (here,
// where the disk has begun to fail since they were read); other handles read the disk.
TEST(Platform, ASecondHandleTakesTheBytesOfTheBlocksHeld) {
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/image";
    constexpr uint32_t BLOCK = 65536;
    const std::string bytes = lzh::random_bytes(6, 8 * BLOCK);
    cli::write_file(path, bytes);
    const int16_t scan = open_archive(path.c_str());
    const int16_t shared = open_archive(path.c_str());
    const int16_t other = open_archive(path.c_str());
    share_blocks(shared, scan);
    ASSERT_TRUE(read_ahead(scan, BLOCK));
    const uint8_t* got = nullptr;
    ASSERT_EQ(read_block(scan, &got), static_cast<int32_t>(BLOCK));
    ASSERT_EQ(read_block(scan, &got), static_cast<int32_t>(BLOCK));
    fail_reads(0, 8 * BLOCK);
    const uint64_t before = failed_reads().count;
    std::string some(5000, '\0');
    seek_file(shared, BLOCK + 1000, SEEK_FROM_START);
    EXPECT_EQ(read_file(shared, some.data(), 5000), 5000);
    EXPECT_EQ(some, bytes.substr(BLOCK + 1000, 5000));
    EXPECT_EQ(failed_reads().count, before);
    // The first block has been given back; past the one held, a read meets the disk.
    seek_file(shared, 1000, SEEK_FROM_START);
    EXPECT_EQ(read_file(shared, some.data(), 10), -1);
    seek_file(other, BLOCK + 1000, SEEK_FROM_START);
    EXPECT_EQ(read_file(other, some.data(), 10), -1);
    EXPECT_EQ(failed_reads().count, before + 2);
    stop_failing_reads();
    // Closed while its thread waits for a block to be given back.
    close_file(scan);
    seek_file(shared, BLOCK + 1000, SEEK_FROM_START);
    EXPECT_EQ(read_file(shared, some.data(), 10), 10);
    close_file(shared);
    close_file(other);
    cli::remove_tree(dir);
}

TEST(Platform, TheFilePartOfAStoredName) {
    // DOS rules on POSIX; on Windows a ":" names a drive or a stream there, and ends a directory.
    // A double-byte code page is a matter of the system's OEM code page, tested from outside.
    const struct {
        const char* name;
        const char* posix;
        const char* windows;
    } rows[] = {
        {"FOO.TXT", "FOO.TXT", "FOO.TXT"},
        {"SUB\\FOO.TXT", "FOO.TXT", "FOO.TXT"},
        {"a/b\\c", "c", "c"},
        {"DIR\\", "", ""},
        {"C:EVIL.TXT", "C:EVIL.TXT", "EVIL.TXT"},
        {"C:\\X\\EVIL.TXT", "EVIL.TXT", "EVIL.TXT"},
        {"SUB\\A:B:C", "A:B:C", "C"},
        {"", "", ""},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(stored_file_part(r.name), cli::posix_or_windows(r.posix, r.windows)) << r.name;
    EXPECT_EQ(stored_char_length("AB"), 1u);
    EXPECT_EQ(stored_char_length(""), 1u);
}

} // namespace

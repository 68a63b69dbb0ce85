// Damaged and hostile archives: whatever the bytes, the program ends with a clear message, a
// status equal to the errors it reports, and writes nothing outside the current directory.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

namespace fs = std::filesystem;

std::string sample_archive() {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i % 7) + "\n";
    return lzh::archive({lzh::stored("FOO.TXT", "hello"), lzh::packed("SUB\\TEXT.TXT", text),
                         lzh::stored("BAR.DOC", std::string(60, 'b'))});
}

// Errors that the output reports: the summary line, or none when there is no summary.
int reported_errors(const std::string& out) {
    std::smatch m;
    static const std::regex summary("(\\d+) errors? detected\\n$");
    return std::regex_search(out, m, summary) ? std::stoi(m[1]) : 0;
}

// Runs dov on the bytes in a directory of its own, inside a folder that must stay as it was.
void check_damaged(const std::string& bytes, const std::string& what) {
    std::string root = cli::make_temp_dir();
    std::string work = root + "/work";
    fs::create_directory(work);
    cli::write_file(work + "/a.lzh", bytes);
    for (const char* mode : {"-t", "-e"}) {
        cli::result r = cli::run(work, {mode, "a"}, {"nnnnnnnn"});
        ASSERT_LT(r.status, 128) << what << " " << mode << ": ended by a signal";
        EXPECT_EQ(r.status, reported_errors(r.out)) << what << " " << mode << "\n" << r.out;
        EXPECT_EQ(r.err.find_first_not_of("\nfile exists; overwrite (y/n)? \a"), std::string::npos)
            << what << " " << mode << "\n"
            << r.err;
    }
    for (auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename(), "work") << what;
    for (auto& entry : fs::directory_iterator(work))
        EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << what << " " << entry.path();
    EXPECT_EQ(cli::read_file(work + "/a.lzh"), bytes) << what << ": the archive was changed";
    cli::remove_tree(root);
}

TEST(Hostile, TruncatedAtEveryByte) {
    const std::string archive = sample_archive();
    for (size_t cut = 0; cut <= archive.size(); ++cut)
        check_damaged(archive.substr(0, cut), "cut at " + std::to_string(cut));
}

uint32_t get32(const std::string& s, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

TEST(Hostile, EveryBitOfTheFirst200BytesFlipped) {
    const std::string archive = sample_archive();
    ASSERT_GE(archive.size(), 200u);
    const size_t lzhuf_original_size_at =
        lzh::header(lzh::stored("FOO.TXT", "hello")).size() + 5 + 11;
    // Under Wine, where each run costs thirty times as much, every seventh byte: a step that
    // meets each of the three headers at other fields. Elsewhere the whole table runs.
    const size_t step = cli::under_wine() ? 7 : 1;
    for (size_t i = 0; i < 200; i += step) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = archive;
            damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
            // A flip high in the LZHUF member's original size has it expanded from zero bits to
            // gigabytes, as any declared size is; that costs time in proportion, not safety.
            if (get32(damaged, lzhuf_original_size_at) > (8u << 20)) continue;
            check_damaged(damaged, "bit " + std::to_string(bit) + " of byte " + std::to_string(i));
        }
    }
}

TEST(Hostile, HeaderSizeBounds) {
    // 21 and 98 are the smallest and largest header sizes the walk takes.
    lzh::member small = lzh::stored("", "");
    small.header_size = 21;
    lzh::member large = lzh::stored(std::string(76, 'N'), "");
    cli::check_row({"21 and 98",
                    {"a"},
                    {{"a.lzh", lzh::archive({small, large})}},
                    "",
                    "\nListing archive a.lzh\n  --rw-       0 /       0  15 Jun 89  13:45:30   \n"
                    "  --rw-       0 /       0  15 Jun 89  13:45:30   " +
                        std::string(76, 'N') + "\n",
                    "",
                    0});
}

} // namespace

// Conformance with archives made by independent archivers, where the shared corpus is present.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#ifdef _WIN32
#include <windows.h>
#endif

#include "cli.hpp"

namespace {

namespace fs = std::filesystem;

// Checks dov against a corpus of archives and the manifest that describes it. The manifest rows
// drive most tests: they supply the archive to open, the member to ask for, and the method and
// checksum to expect. Listing and testing run once over the whole corpus, linked into one
// directory under flat names, while extraction and scanning run member by member. The Corpus tests
// are skipped where the corpus is absent; the Fixtures test needs only the fixtures folder.
struct manifest_row {
    std::string archive, member, method, md5;
};

// Rows keep the order of the file, which link_corpus and the expected test output both depend on.
// A file that cannot be opened gives no rows.
std::vector<manifest_row> manifest() {
    std::vector<manifest_row> rows;
    std::ifstream in(std::string(DOV_CORPUS) + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        manifest_row r;
        // Read only to step over its column, so that the next read lands on the checksum.
        std::string size;
        std::getline(fields, r.archive, '\t');
        std::getline(fields, r.member, '\t');
        std::getline(fields, r.method, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, r.md5, '\t');
        rows.push_back(r);
    }
    return rows;
}

#ifdef _WIN32
// Windows has no md5sum: the system's own cryptographic provider computes the sum.
std::string md5_of(const std::string& path) {
    std::string bytes = cli::read_file(path), sum;
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[16];
    DWORD size = sizeof digest;
    // Each step needs the one before it, so the first failure ends the chain and leaves the sum
    // empty. On success each byte becomes two lower-case digits, high half first: 0x3f gives "3f".
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()),
                      static_cast<DWORD>(bytes.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0))
        for (BYTE b : digest)
            sum += "0123456789abcdef"[b >> 4] + std::string(1, "0123456789abcdef"[b & 15]);
    // A handle still 0 was never created; the hash goes before the provider it belongs to.
    if (hash != 0) CryptDestroyHash(hash);
    if (provider != 0) CryptReleaseContext(provider, 0);
    return sum;
}
#else
std::string md5_of(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // Room for the 32 hex digits of an MD5 sum and the terminator; the width in the format stops
    // before the file name that md5sum prints after it.
    char sum[33] = {};
    if (pipe == nullptr || fscanf(pipe, "%32s", sum) != 1) sum[0] = '\0';
    if (pipe != nullptr) pclose(pipe);
    return sum;
}
#endif

// The name without its folders, for either separator: "SUB\TEXT.TXT" gives "TEXT.TXT". With no
// separator the search returns npos, which plus 1 wraps to 0, so the whole name is kept.
std::string bare(const std::string& stored) {
    return stored.substr(stored.find_last_of("\\/") + 1);
}

// Each archive of the corpus linked into one directory under a flat name, in manifest order.
std::vector<std::string> link_corpus(const std::string& dir) {
    std::vector<std::string> names;
    for (const manifest_row& r : manifest()) {
        std::string name = r.archive;
        std::replace(name.begin(), name.end(), '/', '_');
        // An archive has one row per member, and only the previous name is compared, so its rows
        // must stand together in the manifest; a later repeat would try to create a link that
        // already exists.
        if (!names.empty() && names.back() == name) continue;
#ifdef _WIN32
        // Wine makes no symbolic links: a copy does as well here.
        fs::copy_file(std::string(DOV_CORPUS) + "/" + r.archive, dir + "/" + name);
#else
        fs::create_symlink(std::string(DOV_CORPUS) + "/" + r.archive, dir + "/" + name);
#endif
        names.push_back(name);
    }
    return names;
}

// The pattern also covers corpus-listing.txt in the same folder, yet the expected output names
// only the two .lzh archives.
TEST(Fixtures, ArchivesOfAnIndependentEncoderTestOk) {
    std::string dir = cli::make_temp_dir();
    cli::result r = cli::run(dir, {"-t", std::string(DOV_FIXTURES) + "/*"});
    const std::string path = std::string(DOV_FIXTURES) + "/";
    EXPECT_EQ(r.out, "\nTesting archive " + path +
                         "rebuild.lzh\n  LONG.TXT -- data OK\n0 errors detected\n" +
                         "\nTesting archive " + path +
                         "sizes.lzh\n  S8191.TXT -- data OK\n  S8192.TXT -- data OK\n" +
                         "  S8193.TXT -- data OK\n  S70000.DAT -- data OK\n0 errors detected\n");
    EXPECT_EQ(r.status, 0);
    cli::remove_tree(dir);
}

class Corpus : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running.
        if (!fs::exists(DOV_CORPUS)) GTEST_SKIP() << "no corpus at " << DOV_CORPUS;
    }
};

TEST_F(Corpus, ListsEveryArchiveExactly) {
    std::string dir = cli::make_temp_dir();
    link_corpus(dir);
    cli::result r = cli::run(dir, {"*"});
    // The stored listing holds the flat names, so a change to the naming in link_corpus needs a
    // new listing.
    EXPECT_EQ(r.out, cli::read_file(std::string(DOV_FIXTURES) + "/corpus-listing.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    cli::remove_tree(dir);
}

TEST_F(Corpus, TestsEveryMemberOk) {
    std::string dir = cli::make_temp_dir();
    link_corpus(dir);
    cli::result r = cli::run(dir, {"-t", "*"});
    std::string expected;
    std::string archive;
    for (const manifest_row& m : manifest()) {
        std::string name = m.archive;
        std::replace(name.begin(), name.end(), '/', '_');
        // A new name closes the previous archive's block with its summary; the last block is
        // closed after the loop.
        if (name != archive) {
            if (!archive.empty()) expected += "0 errors detected\n";
            expected += "\nTesting archive " + name + "\n";
            archive = name;
        }
        expected += "  " + m.member + " -- data OK\n";
    }
    expected += "0 errors detected\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
    cli::remove_tree(dir);
}

TEST_F(Corpus, ExtractsEveryMemberWithItsChecksum) {
    for (const manifest_row& m : manifest()) {
        // A fresh directory for each member, so that equal bare names from different archives
        // never meet an existing file.
        std::string dir = cli::make_temp_dir();
        cli::result r =
            cli::run(dir, {"-e", std::string(DOV_CORPUS) + "/" + m.archive, bare(m.member)});
        EXPECT_EQ(r.status, 0) << m.archive << " " << m.member << "\n" << r.out;
        EXPECT_EQ(md5_of(dir + "/" + bare(m.member)), m.md5) << m.archive << " " << m.member;
        cli::remove_tree(dir);
    }
}

TEST_F(Corpus, ScanFindsEveryMemberHeader) {
    for (const manifest_row& m : manifest()) {
        std::string path = std::string(DOV_CORPUS) + "/" + m.archive;
        std::string dir = cli::make_temp_dir();
        cli::result scan = cli::run(dir, {"-s", path});
        cli::result list = cli::run(dir, {"-l", path, bare(m.member)});
        cli::remove_tree(dir);
        // The member's header position, from where its name stands in the scan line.
        std::string needle = "," + m.method.substr(3, 1) + "  " + m.member.substr(0, 39) + "\n";
        // For method "-lh1-" and member A.TXT the text sought is ",1  A.TXT" and a line end; names
        // are compared by their first 39 characters.
        size_t at = scan.out.find(needle);
        ASSERT_NE(at, std::string::npos) << m.archive << " " << m.member << "\n" << scan.out;
        // Searching backwards from the match finds the start of the same scan line; the cut leaves
        // "  @header,{data | data},size" for sscanf.
        size_t line_start = scan.out.rfind("  @", at);
        std::string line = scan.out.substr(line_start, at - line_start);
        long hdr, data1, data2, size;
        ASSERT_EQ(sscanf(line.c_str(), "  @%ld,{%ld | %ld},%ld", &hdr, &data1, &data2, &size), 4)
            << line;
        EXPECT_EQ(data1, data2) << line;
        // The recovery argument made from the line lists that very member.
        std::string arg = "@" + std::to_string(hdr) + "," + std::to_string(data1);
        std::string dir2 = cli::make_temp_dir();
        cli::result recovered = cli::run(dir2, {arg, path});
        cli::remove_tree(dir2);
        size_t list_line = list.out.find("\n  ");
        ASSERT_NE(list_line, std::string::npos);
        // From the first member line to its end, the normal listing must reappear unchanged in the
        // recovered one; the heading before it is left out.
        EXPECT_NE(recovered.out.find(list.out.substr(list_line + 1)), std::string::npos)
            << arg << "\n"
            << recovered.out;
    }
}

} // namespace

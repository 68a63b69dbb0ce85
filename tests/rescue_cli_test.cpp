// dov-rescue end to end: damaged files made here, the exact report, and every file it leaves.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

namespace fs = std::filesystem;

const std::string HEAD = "      offset  method       size  status     name          output\n";

std::string headline(const std::string& file) {
    return "\nRescuing " + file + "\n" + HEAD;
}

// A report line; output "-" when nothing was written.
std::string line(uint64_t offset, const char* method, uint32_t size, const char* status,
                 const std::string& name, const std::string& output) {
    char text[512];
    std::snprintf(text, sizeof text, "%12llu  %-6s %10lu  %-9s  %-12s  %s\n",
                  static_cast<unsigned long long>(offset), method, static_cast<unsigned long>(size),
                  status, name.c_str(), output.c_str());
    return text;
}

std::string summary(const std::string& file, int ok, int damaged, int truncated, int inside,
                    int rejected, size_t scanned) {
    return file + ": " + std::to_string(ok) + " recovered, " + std::to_string(damaged) +
           " damaged, " + std::to_string(truncated) + " truncated, " + std::to_string(inside) +
           " inside, " + std::to_string(rejected) + " rejected; " + std::to_string(scanned) +
           " bytes scanned in T s\n";
}

// The summary's time is the only part of the report that changes from run to run.
std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(" in [0-9]+\\.[0-9]+ s\n"), " in T s\n");
}

cli::result rescue(const std::string& dir, const std::vector<std::string>& args,
                   const cli::options& opts = {}) {
    return cli::run_program_at(DOV_RESCUE_PROGRAM, dir, args, opts);
}

// Every file under dir, by its path from dir, with symbolic links as "-> target".
cli::files tree(const std::string& dir) {
    cli::files all;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink())
            all.emplace_back(name, "-> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            all.emplace_back(name, cli::read_file(entry.path().string()));
    }
    std::sort(all.begin(), all.end());
    return all;
}

// Names, sizes and CRCs: a difference in a large file reads better so.
std::string described(const cli::files& all) {
    std::string out;
    for (const auto& [name, bytes] : all)
        out += name + " " + std::to_string(bytes.size()) + " " + std::to_string(lzh::crc16(bytes)) +
               "\n";
    return out;
}

struct row {
    const char* name;
    std::vector<std::string> args;
    cli::files given; // names starting with "->" in their contents become symbolic links
    std::string out;  // the summary's time as "T"
    std::string err;
    int status;
    cli::files written; // every file afterwards that was not given, by path
};

void check(const row& r) {
    std::string dir = cli::make_temp_dir();
    for (const auto& [name, bytes] : r.given) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        if (bytes.rfind("-> ", 0) == 0)
            fs::create_symlink(bytes.substr(3), dir + "/" + name);
        else
            cli::write_file(dir + "/" + name, bytes);
    }
    cli::result got = rescue(dir, r.args);
    EXPECT_EQ(without_time(got.out), r.out) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    EXPECT_EQ(got.status, r.status) << r.name;
    cli::files written;
    for (auto& file : tree(dir))
        if (cli::file_named(r.given, file.first) == nullptr) written.push_back(file);
    cli::files expected = r.written;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(described(written), described(expected)) << r.name;
    cli::remove_tree(dir);
}

// Text that compresses as real text does.
std::string text(size_t size, uint32_t seed) {
    static const char* const WORDS[] = {"archive ", "member ", "header ", "damaged ", "rescue ",
                                        "the ",     "of ",     "data\n",  "intact ",  "disk "};
    std::string out;
    uint32_t state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out += WORDS[(state >> 16) % 10];
    }
    out.resize(size);
    return out;
}

const std::string FOO = "hello, world\n";
const std::string BODY = text(3000, 1);
const std::string BIN = lzh::random_bytes(7, 600);

std::vector<lzh::member> sample_members() {
    return {lzh::stored("FOO.TXT", FOO), lzh::packed("TEXT.TXT", BODY),
            lzh::packed("BIN.DAT", BIN)};
}

struct layout {
    std::string bytes;
    std::vector<size_t> at; // offset of each member's header
};

layout lay_out(const std::vector<lzh::member>& members, const std::string& before = "") {
    layout l{before, {}};
    for (const lzh::member& m : members) {
        l.at.push_back(l.bytes.size());
        l.bytes += lzh::archive({m});
    }
    return l;
}

TEST(Rescue, SoundAndDamagedArchives) {
    const layout sound = lay_out(sample_members());
    const size_t a = sound.at[0], b = sound.at[1], c = sound.at[2];

    // The first header overwritten: its member is lost, the walk's stop does not matter.
    std::string first_gone = sound.bytes;
    first_gone.replace(0, 8, 8, '\xff');
    // A wrong header checksum: the member is still intact.
    std::vector<lzh::member> wrong_sum = sample_members();
    wrong_sum[1].sum_delta = 1;
    // A hit in the middle of a member's data.
    std::string hit = sound.bytes;
    hit[b + 32 + 200] = static_cast<char>(hit[b + 32 + 200] ^ 0x5A);
    // A hit in a stored member: its damaged output is the data as found.
    std::string stored_hit = sound.bytes;
    stored_hit[a + 31 + 4] ^= 0x20;
    std::string foo_hit = FOO;
    foo_hit[4] ^= 0x20;
    // The file cut inside the last member.
    const std::string cut = sound.bytes.substr(0, c + 31 + 200);

    const std::string dir = "a.lzh.rescued/";
    const row rows[] = {
        {"a sound archive",
         {"a.lzh"},
         {{"a.lzh", sound.bytes}},
         headline("a.lzh") + line(a, "lh0", 13, "ok", "FOO.TXT", dir + "FOO.TXT") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary("a.lzh", 3, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {{dir + "FOO.TXT", FOO}, {dir + "TEXT.TXT", BODY}, {dir + "BIN.DAT", BIN}}},
        {"the first header overwritten",
         {"a.lzh"},
         {{"a.lzh", first_gone}},
         headline("a.lzh") + line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary("a.lzh", 2, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {{dir + "TEXT.TXT", BODY}, {dir + "BIN.DAT", BIN}}},
        {"a wrong header checksum",
         {"-o", "out", "a.lzh"},
         {{"a.lzh", lzh::archive(wrong_sum)}},
         headline("a.lzh") + line(a, "lh0", 13, "ok", "FOO.TXT", "out/FOO.TXT") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", "out/TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", "out/BIN.DAT") +
             summary("a.lzh", 3, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {{"out/FOO.TXT", FOO}, {"out/TEXT.TXT", BODY}, {"out/BIN.DAT", BIN}}},
        {"the data hit in its middle",
         {"-o", "out", "--dry-run", "a.lzh"},
         {{"a.lzh", hit}},
         headline("a.lzh") + line(a, "lh0", 13, "ok", "FOO.TXT", "-") +
             line(b, "lh1", 3000, "damaged", "TEXT.TXT",
                  "-  (decoding runs past the packed data)") +
             line(c, "lh1", 600, "ok", "BIN.DAT", "-") +
             summary("a.lzh", 2, 1, 0, 0, 0, sound.bytes.size()),
         "",
         1,
         {}},
        {"a stored member hit",
         {"a.lzh"},
         {{"a.lzh", stored_hit}},
         headline("a.lzh") +
             line(a, "lh0", 13, "damaged", "FOO.TXT", dir + "FOO.TXT.damaged  (CRC mismatch)") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary("a.lzh", 2, 1, 0, 0, 0, sound.bytes.size()),
         "",
         1,
         {{dir + "FOO.TXT.damaged", foo_hit}, {dir + "TEXT.TXT", BODY}, {dir + "BIN.DAT", BIN}}},
        {"without the damaged output",
         {"--no-damaged", "a.lzh"},
         {{"a.lzh", stored_hit}},
         headline("a.lzh") + line(a, "lh0", 13, "damaged", "FOO.TXT", "-  (CRC mismatch)") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary("a.lzh", 2, 1, 0, 0, 0, sound.bytes.size()),
         "",
         1,
         {{dir + "TEXT.TXT", BODY}, {dir + "BIN.DAT", BIN}}},
        {"nothing but noise",
         {"noise"},
         {{"noise", lzh::random_bytes(3, 5000)}},
         headline("noise") + summary("noise", 0, 0, 0, 0, 0, 5000),
         "",
         2,
         {}},
        {"a file that is missing",
         {"gone.lzh"},
         {},
         headline("gone.lzh").substr(0, 0),
         "dov-rescue: gone.lzh: No such file or directory\n",
         3,
         {}},
        {"an output directory whose parent is missing",
         {"-o", "no/such", "a.lzh"},
         {{"a.lzh", sound.bytes}},
         headline("a.lzh") + summary("a.lzh", 0, 0, 0, 0, 0, sound.bytes.size()),
         "dov-rescue: no/such: No such file or directory\n",
         3,
         {}},
        {"a usage error",
         {"--bogus", "a.lzh"},
         {},
         "",
         "dov-rescue: unknown option '--bogus'\nusage: dov-rescue [OPTION]... FILE...\n"
         "Try 'dov-rescue --help' for more information.\n",
         3,
         {}},
        {"no file",
         {"-n"},
         {},
         "",
         "dov-rescue: no FILE given\nusage: dov-rescue [OPTION]... FILE...\n"
         "Try 'dov-rescue --help' for more information.\n",
         3,
         {}},
    };
    for (const row& r : rows) check(r);

    // Cut inside its data, the member keeps what was decoded before the input ran out.
    std::string dir_cut = cli::make_temp_dir();
    cli::write_file(dir_cut + "/a.lzh", cut);
    cli::result got = rescue(dir_cut, {"-q", "a.lzh"});
    EXPECT_EQ(without_time(got.out), summary("a.lzh", 2, 0, 1, 0, 0, cut.size()));
    EXPECT_EQ(got.status, 1);
    std::string partial = cli::read_file(dir_cut + "/a.lzh.rescued/BIN.DAT.damaged");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), BIN.size());
    EXPECT_EQ(partial, BIN.substr(0, partial.size()));
    got = rescue(dir_cut, {"--json", "--dry-run", "a.lzh"});
    EXPECT_NE(got.out.find("\"status\": \"truncated\", \"real_bytes\": " +
                           std::to_string(partial.size()) + ","),
              std::string::npos)
        << got.out;
    cli::remove_tree(dir_cut);
}

} // namespace

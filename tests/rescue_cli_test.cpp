// dov-rescue end to end: damaged files made here, the exact report, and every file it leaves.
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

namespace fs = std::filesystem;

// The system's texts for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, as Wine words them.
const std::string WINDOWS_NO_FILE = "File not found";

const std::string VERSION = "dov-rescue (dov) 1.0\n"
                            "Copyright (C) 2026 the dov developers\n"
                            "License MIT: <https://opensource.org/licenses/MIT>.\n"
                            "This is free software: you are free to change and redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n";

const std::string HEAD = "      offset  method       size  status     name          output\n";

std::string headline(const std::string& file) {
    return "\nRescuing " + file + "\n" + HEAD;
}

// Columns of text on a terminal: a character from U+3000 to U+9FFF (kana, kanji) takes two.
size_t columns(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if ((b & 0xC0) != 0x80) n += b >= 0xE3 && b <= 0xE9 ? 2 : 1;
    }
    return n;
}

// A report line; output "-" when nothing was written.
std::string line(uint64_t offset, const char* method, uint32_t size, const char* status,
                 const std::string& name, const std::string& output) {
    char text[64];
    std::snprintf(text, sizeof text, "%12llu  %-6s %10lu  %-9s  ",
                  static_cast<unsigned long long>(offset), method, static_cast<unsigned long>(size),
                  status);
    const std::string padding(columns(name) < 12 ? 12 - columns(name) : 0, ' ');
    return text + name + padding + "  " + output + "\n";
}

std::string summary(const std::string& file, int ok, int damaged, int truncated, int inside,
                    int rejected, size_t scanned, int unsupported = 0, int links = 0,
                    int unwritten = 0, int repaired = 0, int skipped = 0, int directories = 0) {
    return file + ": " + std::to_string(ok) + " recovered, " + std::to_string(repaired) +
           " repaired, " + std::to_string(directories) + " directories, " +
           std::to_string(damaged) + " damaged, " + std::to_string(truncated) + " truncated, " +
           std::to_string(unsupported) + " unsupported, " + std::to_string(links) + " links, " +
           std::to_string(unwritten) + " unwritten, " + std::to_string(inside) + " inside, " +
           std::to_string(skipped) + " skipped, " + std::to_string(rejected) + " rejected; " +
           std::to_string(scanned) + " bytes scanned in T s\n";
}

// The summary's time is the only part of the report that changes from run to run.
std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(" in [0-9]+\\.[0-9]+ s\n"), " in T s\n");
}

cli::result rescue(const std::string& dir, const std::vector<std::string>& args,
                   const cli::options& opts = {}) {
    return cli::run_program_at(DOV_RESCUE_PROGRAM, dir, args, opts);
}

// Every file under dir, by its path from dir with "/" between folders, with symbolic links as
// "-> target". Read through the entry's own path: on Windows its narrow name is UTF-8, which the
// narrow file functions do not take.
cli::files tree(const std::string& dir) {
    cli::files all;
    const fs::path base = cli::walkable(dir);
    for (auto& entry : fs::recursive_directory_iterator(base)) {
        // The entry's path from base, whose long form the system's own cannot be compared with.
        std::string name =
            fs::path(entry.path().native().substr(base.native().size() + 1)).generic_string();
        if (entry.is_symlink()) {
            all.emplace_back(name, "-> " + fs::read_symlink(entry.path()).generic_string());
        } else if (entry.is_regular_file()) {
            std::stringstream bytes;
            bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
            all.emplace_back(name, bytes.str());
        }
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

using cli::installed;

// A mapfile of dov-rescue's, as ddrescue's tools read it, with these ranges.
std::string mapfile(const std::string& ranges) {
    return "# Mapfile. Created by dov-rescue\n# current_pos  current_status  current_pass\n"
           "0x00000000     +               1\n#      pos        size  status\n" +
           ranges;
}

// The bytes that a mapfile calls good, each checked against the original's: a good byte that is
// not the original's fails the test.
size_t good_bytes(const std::string& output, const std::string& original, const std::string& map) {
    std::istringstream lines(map);
    size_t good = 0;
    bool positions = false; // the line after the comments is the current position's
    for (std::string text; std::getline(lines, text);) {
        if (text.empty() || text[0] == '#') continue;
        if (!positions) {
            positions = true;
            continue;
        }
        unsigned long long at, length;
        char state;
        EXPECT_EQ(std::sscanf(text.c_str(), "%llx %llx %c", &at, &length, &state), 3) << text;
        if (state != '+') continue;
        EXPECT_EQ(output.substr(at, length), original.substr(at, length)) << "good at " << at;
        good += length;
    }
    return good;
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
        if (bytes.rfind("-> ", 0) != 0) {
            cli::write_file(dir + "/" + name, bytes);
        } else if (!cli::make_link(bytes.substr(3), dir + "/" + name)) {
            // Wine makes no symbolic links: no link there to be refused.
            EXPECT_TRUE(cli::under_wine()) << r.name << ": no symbolic link made";
            cli::remove_tree(dir);
            return;
        }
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
    // The report of the sound archive, and the files it leaves in a folder.
    auto rescued_sound = [&](const std::string& file, const std::string& folder) {
        return headline(file) + line(a, "lh0", 13, "ok", "FOO.TXT", folder + "FOO.TXT") +
               line(b, "lh1", 3000, "ok", "TEXT.TXT", folder + "TEXT.TXT") +
               line(c, "lh1", 600, "ok", "BIN.DAT", folder + "BIN.DAT") +
               summary(file, 3, 0, 0, 0, 0, sound.bytes.size());
    };
    auto sound_files = [](const std::string& folder) -> cli::files {
        return {{folder + "FOO.TXT", FOO}, {folder + "TEXT.TXT", BODY}, {folder + "BIN.DAT", BIN}};
    };
    const std::string RESUME = "R\xc3\xa9sum\xc3\xa9.lzh", NIHON = "\xe6\x97\xa5\xe6\x9c\xac.lzh",
                      RECOVERED = "R\xc3\xa9"
                                  "cup\xc3\xa9r\xc3\xa9";
    std::string DEEP = "deep";
    while (DEEP.size() < 270) DEEP += "/" + std::string(60, 'd');
    // The default output folder is named after the file alone, and made in the current folder.
    const std::string in_folder = cli::posix_or_windows<std::string>("sub/a.lzh", "sub\\a.lzh");
    const row rows[] = {
        {"a file in a folder",
         {in_folder},
         {{"sub/a.lzh", sound.bytes}},
         headline(in_folder) + line(a, "lh0", 13, "ok", "FOO.TXT", dir + "FOO.TXT") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary(in_folder, 3, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {{dir + "FOO.TXT", FOO}, {dir + "TEXT.TXT", BODY}, {dir + "BIN.DAT", BIN}}},
        // Names outside the ANSI code page, typed or found by a wildcard, and a path of more than
        // 260 characters: on Windows each goes to the system whole.
        {"a name outside the ANSI code page",
         {RESUME},
         {{RESUME, sound.bytes}},
         rescued_sound(RESUME, RESUME + ".rescued/"),
         "",
         0,
         sound_files(RESUME + ".rescued/")},
        {"a name in kanji",
         {NIHON},
         {{NIHON, sound.bytes}},
         rescued_sound(NIHON, NIHON + ".rescued/"),
         "",
         0,
         sound_files(NIHON + ".rescued/")},
        {"an output folder outside the ANSI code page",
         {"-o", RECOVERED, "a.lzh"},
         {{"a.lzh", sound.bytes}},
         rescued_sound("a.lzh", RECOVERED + "/"),
         "",
         0,
         sound_files(RECOVERED + "/")},
        // No shell expands a wildcard on Windows: the program does, in name order.
        {"a wildcard",
         {"*.lzh"},
         {{"a.lzh", sound.bytes}, {NIHON, sound.bytes}},
         cli::posix_or_windows<std::string>("", rescued_sound("a.lzh", dir) +
                                                    rescued_sound(NIHON, NIHON + ".rescued/")),
         cli::posix_or_windows<std::string>("dov-rescue: *.lzh: No such file or directory\n", ""),
         cli::posix_or_windows(3, 0),
         cli::posix_or_windows<cli::files>({},
                                           [&] {
                                               cli::files all = sound_files(dir),
                                                          more = sound_files(NIHON + ".rescued/");
                                               all.insert(all.end(), more.begin(), more.end());
                                               return all;
                                           }())},
        {"a wildcard that matches nothing",
         {"x*.lzh"},
         {{"a.lzh", sound.bytes}},
         "",
         cli::posix_or_windows<std::string>("dov-rescue: x*.lzh: No such file or directory\n",
                                            "dov-rescue: x*.lzh: Invalid name\n"),
         3,
         {}},
        // The files written there are read back by the test only where it can walk so deep.
        {"paths of more than 260 characters",
         {"-o", DEEP + "/out", DEEP + "/a.lzh"},
         {{DEEP + "/a.lzh", sound.bytes}},
         rescued_sound(DEEP + "/a.lzh", DEEP + "/out/"),
         "",
         0,
         cli::posix_or_windows(sound_files(DEEP + "/out/"), cli::files{})},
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
                  "-  (decoding runs past the packed data; 0 of 3000 bytes good)") +
             line(c, "lh1", 600, "ok", "BIN.DAT", "-") +
             summary("a.lzh", 2, 1, 0, 0, 0, sound.bytes.size()),
         "",
         1,
         {}},
        {"a stored member hit",
         {"a.lzh"},
         {{"a.lzh", stored_hit}},
         headline("a.lzh") +
             line(a, "lh0", 13, "damaged", "FOO.TXT",
                  dir + "FOO.TXT.damaged  (CRC mismatch; 0 of 13 bytes good)") +
             line(b, "lh1", 3000, "ok", "TEXT.TXT", dir + "TEXT.TXT") +
             line(c, "lh1", 600, "ok", "BIN.DAT", dir + "BIN.DAT") +
             summary("a.lzh", 2, 1, 0, 0, 0, sound.bytes.size()),
         "",
         1,
         {{dir + "FOO.TXT.damaged", foo_hit},
          {dir + "FOO.TXT.damaged.map", mapfile("0x00000000  0x0000000D  /\n")},
          {dir + "TEXT.TXT", BODY},
          {dir + "BIN.DAT", BIN}}},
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
         cli::posix_or_windows<std::string>("dov-rescue: gone.lzh: No such file or directory\n",
                                            "dov-rescue: gone.lzh: " + WINDOWS_NO_FILE + "\n"),
         3,
         {}},
        // The folder is checked before the file is read: a scan that could write nothing is
        // not begun.
        {"an output directory whose parent is missing",
         {"-o", "no/such", "a.lzh"},
         {{"a.lzh", sound.bytes}},
         "",
         cli::posix_or_windows<std::string>("dov-rescue: no/such: No such file or directory\n",
                                            "dov-rescue: no/such: " + WINDOWS_NO_FILE + "\n"),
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
    // Its file has the member's size, zeros where the bytes are lost, and the map says which.
    const std::string partial = cli::read_file(dir_cut + "/a.lzh.rescued/BIN.DAT.damaged");
    const size_t decoded = partial.find_last_not_of('\0') + 1;
    EXPECT_EQ(partial.size(), BIN.size());
    EXPECT_GT(decoded, 100u);
    EXPECT_EQ(partial.substr(0, decoded), BIN.substr(0, decoded));
    char ranges[128];
    std::snprintf(ranges, sizeof ranges, "0x00000000  0x%08zX  +\n0x%08zX  0x%08zX  -\n", decoded,
                  decoded, BIN.size() - decoded);
    EXPECT_EQ(cli::read_file(dir_cut + "/a.lzh.rescued/BIN.DAT.damaged.map"), mapfile(ranges));
    if (installed("ddrescuelog")) {
        EXPECT_EQ(cli::run_shell(dir_cut, "ddrescuelog -t a.lzh.rescued/BIN.DAT.damaged.map "
                                          ">/dev/null")
                      .status,
                  0);
    }
    got = rescue(dir_cut, {"--dry-run", "a.lzh"});
    const std::string n = std::to_string(decoded);
    EXPECT_EQ(without_time(got.out), headline("a.lzh") + line(a, "lh0", 13, "ok", "FOO.TXT", "-") +
                                         line(b, "lh1", 3000, "ok", "TEXT.TXT", "-") +
                                         line(c, "lh1", 600, "truncated", "BIN.DAT",
                                              "-  (the file ends inside the data: " + n +
                                                  " of 600 bytes, " + n + " good)") +
                                         summary("a.lzh", 2, 0, 1, 0, 0, cut.size()));
    got = rescue(dir_cut, {"--json", "--dry-run", "a.lzh"});
    EXPECT_NE(got.out.find("\"status\": \"truncated\", \"real_bytes\": " + n +
                           ", \"output\": null, \"reason\": \"the file ends inside the data\", "
                           "\"map\": [[0, " +
                           n + ", \"good\"], [" + n + ", " + std::to_string(600 - decoded) +
                           ", \"lost\"]], \"loose_runs\": []}"),
              std::string::npos)
        << got.out;
    cli::remove_tree(dir_cut);
}

TEST(Rescue, EmbeddedRepeatedAndNestedArchives) {
    const std::string inner = lzh::archive(sample_members());
    const layout once = lay_out(sample_members());
    // Twice in noise at odd offsets: the second copy's names are numbered.
    const std::string noise1 = lzh::random_bytes(11, 1001), noise2 = lzh::random_bytes(12, 777);
    const std::string image = noise1 + inner + noise2 + inner + lzh::random_bytes(13, 51);
    const size_t first = noise1.size(), second = first + inner.size() + noise2.size();
    // An archive stored in an archive.
    const layout outer =
        lay_out({lzh::stored("INNER.LZH", inner), lzh::stored("AFTER.TXT", "after\n")});
    const size_t in = outer.at[0] + 33; // the inner archive's first byte
    const std::string d = "disk.img.rescued/", o = "o.lzh.rescued/";

    auto members_at = [&](size_t base, const char* status, const std::string& dir,
                          const std::string& suffix) {
        bool written = dir != "-";
        return line(base + once.at[0], "lh0", 13, status, "FOO.TXT",
                    written ? dir + "FOO" + suffix + ".TXT" : "-") +
               line(base + once.at[1], "lh1", 3000, status, "TEXT.TXT",
                    written ? dir + "TEXT" + suffix + ".TXT" : "-") +
               line(base + once.at[2], "lh1", 600, status, "BIN.DAT",
                    written ? dir + "BIN" + suffix + ".DAT" : "-");
    };
    const row rows[] = {
        {"two copies in noise",
         {"disk.img"},
         {{"disk.img", image}},
         headline("disk.img") + members_at(first, "ok", d, "") + members_at(second, "ok", d, "~1") +
             summary("disk.img", 6, 0, 0, 0, 0, image.size()),
         "",
         0,
         {{d + "FOO.TXT", FOO},
          {d + "TEXT.TXT", BODY},
          {d + "BIN.DAT", BIN},
          {d + "FOO~1.TXT", FOO},
          {d + "TEXT~1.TXT", BODY},
          {d + "BIN~1.DAT", BIN}}},
        {"an archive inside an archive",
         {"o.lzh"},
         {{"o.lzh", outer.bytes}},
         headline("o.lzh") + line(0, "lh0", inner.size(), "ok", "INNER.LZH", o + "INNER.LZH") +
             members_at(in, "inside", "-", "") +
             line(outer.at[1], "lh0", 6, "ok", "AFTER.TXT", o + "AFTER.TXT") +
             summary("o.lzh", 2, 0, 0, 3, 0, outer.bytes.size()),
         "",
         0,
         {{o + "INNER.LZH", inner}, {o + "AFTER.TXT", "after\n"}}},
        {"an archive inside an archive, nested",
         {"--nested", "o.lzh"},
         {{"o.lzh", outer.bytes}},
         headline("o.lzh") + line(0, "lh0", inner.size(), "ok", "INNER.LZH", o + "INNER.LZH") +
             members_at(in, "ok", o, "") +
             line(outer.at[1], "lh0", 6, "ok", "AFTER.TXT", o + "AFTER.TXT") +
             summary("o.lzh", 5, 0, 0, 0, 0, outer.bytes.size()),
         "",
         0,
         {{o + "INNER.LZH", inner},
          {o + "AFTER.TXT", "after\n"},
          {o + "FOO.TXT", FOO},
          {o + "TEXT.TXT", BODY},
          {o + "BIN.DAT", BIN}}},
        {"a name already taken by a file",
         {"-o", "out", "-q", "o.lzh"},
         {{"o.lzh", outer.bytes}, {"out/INNER.LZH", "mine\n"}},
         summary("o.lzh", 2, 0, 0, 3, 0, outer.bytes.size()),
         "",
         0,
         {{"out/INNER~1.LZH", inner}, {"out/AFTER.TXT", "after\n"}}},
        {"a name already taken by a link",
         {"-o", "out", "-q", "o.lzh"},
         {{"o.lzh", outer.bytes}, {"out/AFTER.TXT", "-> ../elsewhere"}},
         summary("o.lzh", 2, 0, 0, 3, 0, outer.bytes.size()),
         "",
         0,
         {{"out/INNER.LZH", inner}, {"out/AFTER~1.TXT", "after\n"}}},
    };
    for (const row& r : rows) check(r);
}

// A member met damaged more than once is made whole from its copies where their damage lies in
// different places, and only then: the copies must be of one member, and the CRC decides.
TEST(Rescue, DamagedCopiesMakeOneSoundMember) {
    // A copy of m whose packed data is hit by 16 bytes at each of at, spoilt with value.
    auto hit = [](const lzh::member& m, std::vector<size_t> at, char value = '\x5a') {
        std::string copy = lzh::archive({m});
        const size_t data = lzh::header(m).size();
        for (size_t i : at)
            for (size_t k = 0; k < 16; ++k) copy[data + i + k] ^= value;
        return copy;
    };
    auto spoilt = [&hit](const lzh::member& m, std::vector<size_t> at, char value = '\x5a') {
        const std::string copy = hit(m, at, value);
        return copy.substr(lzh::header(m).size());
    };
    const std::string WORDS = text(3000, 5), OTHER = text(3000, 6);
    const lzh::member stored = lzh::stored("W.TXT", WORDS),
                      packed = lzh::packed("sub/W.TXT", WORDS);
    // Of the same name, each damaged where the first is not.
    const lzh::member other = lzh::stored("W.TXT", OTHER),
                      longer = lzh::stored("W.TXT", WORDS + "!");
    const std::string s1 = hit(stored, {100}), s2 = hit(stored, {2000}), s3 = hit(stored, {2900});
    const std::string s1_again = hit(stored, {100}, '\x33');
    const std::string p1 = hit(packed, {10}), p2 = hit(packed, {300});
    const size_t n = s1.size(), pn = p1.size();
    const std::string d = "a.img.rescued/";
    const std::string crc = "  (CRC mismatch; 0 of 3000 bytes good)",
                      past = "  (decoding runs past the packed data)";
    // The reason of a repaired member, and what follows it.
    auto merged = [](const std::string& copies, const std::string& more = "") {
        return "  (merged from the copies at " + copies + more + ")";
    };
    const std::string at_n = std::to_string(n), at_2n = std::to_string(2 * n);
    const row rows[] = {
        {"two stored copies hit in different places",
         {"a.img"},
         {{"a.img", s1 + s2}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT.damaged" + crc) +
             line(n, "lh0", 3000, "repaired", "W.TXT", d + "W.TXT" + merged("0 and " + at_n)) +
             summary("a.img", 0, 1, 0, 0, 0, 2 * n, 0, 0, 0, 1),
         "",
         0,
         {{d + "W.TXT.damaged", spoilt(stored, {100})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT", WORDS}}},
        {"a dry run",
         {"-n", "a.img"},
         {{"a.img", s1 + s2}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", "-" + crc) +
             line(n, "lh0", 3000, "repaired", "W.TXT", "-" + merged("0 and " + at_n)) +
             summary("a.img", 0, 1, 0, 0, 0, 2 * n, 0, 0, 0, 1),
         "",
         0,
         {}},
        // A repaired member over the limits is verified, not written, as any other.
        {"over --max-size",
         {"--max-size=1000", "a.img"},
         {{"a.img", s1 + s2}},
         headline("a.img") +
             line(0, "lh0", 3000, "damaged", "W.TXT",
                  "-  (CRC mismatch; not written: 3000 bytes, over --max-size (1000 bytes); 0 of "
                  "3000 bytes good)") +
             line(n, "lh0", 3000, "unwritten", "W.TXT",
                  "-" + merged("0 and " + at_n,
                               "; not written: 3000 bytes, over --max-size (1000 bytes)")) +
             summary("a.img", 0, 1, 0, 0, 0, 2 * n, 0, 0, 2),
         "",
         3,
         {}},
        // The member's folder is made for it even where no damaged output made it before.
        {"two LZHUF copies in a folder, without damaged output",
         {"--no-damaged", "-o", "out", "a.img"},
         {{"a.img", p1 + p2}},
         headline("a.img") + line(0, "lh1", 3000, "damaged", "sub/W.TXT", "-" + past) +
             line(pn, "lh1", 3000, "repaired", "sub/W.TXT",
                  "out/sub/W.TXT" + merged("0 and " + std::to_string(pn))) +
             summary("a.img", 0, 1, 0, 0, 0, 2 * pn, 0, 0, 0, 1),
         "",
         0,
         {{"out/sub/W.TXT", WORDS}}},
        // The copy in the file given before is named with its file.
        {"in two files given together",
         {"-o", "out", "a.img", "b.img"},
         {{"a.img", s1}, {"b.img", s2}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", "out/W.TXT.damaged" + crc) +
             summary("a.img", 0, 1, 0, 0, 0, n) + headline("b.img") +
             line(0, "lh0", 3000, "repaired", "W.TXT", "out/W.TXT" + merged("0 of a.img and 0")) +
             summary("b.img", 0, 0, 0, 0, 0, n, 0, 0, 0, 1),
         "",
         0,
         {{"out/W.TXT.damaged", spoilt(stored, {100})},
          {"out/W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {"out/W.TXT", WORDS}}},
        // The first two fail alike and stay damaged; the third makes the member with them.
        {"three copies",
         {"a.img"},
         {{"a.img", s1 + s1_again + s2}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT.damaged" + crc) +
             line(n, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT~1.damaged" + crc) +
             line(2 * n, "lh0", 3000, "repaired", "W.TXT",
                  d + "W.TXT" + merged("0, " + at_n + " and " + at_2n)) +
             summary("a.img", 0, 2, 0, 0, 0, 3 * n, 0, 0, 0, 1),
         "",
         0,
         {{d + "W.TXT.damaged", spoilt(stored, {100})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~1.damaged", spoilt(stored, {100}, '\x33')},
          {d + "W.TXT~1.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT", WORDS}}},
        // A member already repaired is whole: a damaged copy after it stays damaged, and its
        // damage counts no more than the copies' before.
        {"a damaged copy of a member repaired",
         {"a.img"},
         {{"a.img", s1 + s2 + s3}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT.damaged" + crc) +
             line(n, "lh0", 3000, "repaired", "W.TXT", d + "W.TXT" + merged("0 and " + at_n)) +
             line(2 * n, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT~1.damaged" + crc) +
             summary("a.img", 0, 2, 0, 0, 0, 3 * n, 0, 0, 0, 1),
         "",
         0,
         {{d + "W.TXT.damaged", spoilt(stored, {100})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~1.damaged", spoilt(stored, {2900})},
          {d + "W.TXT~1.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT", WORDS}}},
        {"copies hit in several places each",
         {"-q", "a.img"},
         {{"a.img", hit(stored, {100, 1500}) + hit(stored, {800, 2500})}},
         summary("a.img", 0, 1, 0, 0, 0, 2 * n, 0, 0, 0, 1),
         "",
         0,
         {{d + "W.TXT.damaged", spoilt(stored, {100, 1500})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT", WORDS}}},
        // 256 combinations, more than the CRC may be asked about.
        {"copies hit in too many places",
         {"-q", "a.img"},
         {{"a.img", hit(stored, {100, 500, 900, 1300}) + hit(stored, {1700, 2100, 2500, 2900})}},
         summary("a.img", 0, 2, 0, 0, 0, 2 * n),
         "",
         1,
         {{d + "W.TXT.damaged", spoilt(stored, {100, 500, 900, 1300})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~1.damaged", spoilt(stored, {1700, 2100, 2500, 2900})},
          {d + "W.TXT~1.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")}}},
        // Neither copy holds the bytes of the place both lost.
        {"two copies hit in the same place",
         {"a.img"},
         {{"a.img", s1 + s1_again}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT.damaged" + crc) +
             line(n, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT~1.damaged" + crc) +
             summary("a.img", 0, 2, 0, 0, 0, 2 * n),
         "",
         1,
         {{d + "W.TXT.damaged", spoilt(stored, {100})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~1.damaged", spoilt(stored, {100}, '\x33')},
          {d + "W.TXT~1.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")}}},
        {"copies of other members",
         {"a.img"},
         {{"a.img", s1 + hit(other, {2000}) + hit(longer, {2000})}},
         headline("a.img") + line(0, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT.damaged" + crc) +
             line(n, "lh0", 3000, "damaged", "W.TXT", d + "W.TXT~1.damaged" + crc) +
             line(2 * n, "lh0", 3001, "damaged", "W.TXT",
                  d + "W.TXT~2.damaged  (CRC mismatch; 0 of 3001 bytes good)") +
             summary("a.img", 0, 3, 0, 0, 0, 3 * n + 1),
         "",
         1,
         {{d + "W.TXT.damaged", spoilt(stored, {100})},
          {d + "W.TXT.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~1.damaged", spoilt(other, {2000})},
          {d + "W.TXT~1.damaged.map", mapfile("0x00000000  0x00000BB8  /\n")},
          {d + "W.TXT~2.damaged", spoilt(longer, {2000})},
          {d + "W.TXT~2.damaged.map", mapfile("0x00000000  0x00000BB9  /\n")}}},
    };
    for (const row& r : rows) check(r);
}

TEST(Rescue, StoredNamesBecomePlainFileNames) {
    const std::vector<lzh::member> members = {
        lzh::stored("A\x01"
                    "B.TXT",
                    "1"),
        lzh::stored("..", "2"),
        lzh::stored("C:\\DOS\\CON.TXT", "3"),
        lzh::stored("lpt1", "4"),
        lzh::stored("\x95\x5c.TXT", "5"),
        lzh::stored("dir/sub/x.txt", "6"),
        lzh::stored("\xe9t\xe9.txt", "7"),
        lzh::stored("", "8"),
    };
    const layout l = lay_out(members);
    const std::string d = "n.lzh.rescued/";
    auto ok = [&](size_t i, const std::string& shown, const std::string& file) {
        return line(l.at[i], "lh0", 1, "ok", shown, d + file);
    };
    const std::string empty_name = "member-" + std::to_string(l.at[7]);
    const row rows[] = {
        {"each rule of the names",
         {"n.lzh"},
         {{"n.lzh", l.bytes}},
         headline("n.lzh") + ok(0, "A\\x01B.TXT", "A_B.TXT") +
             ok(1, "..", "member-" + std::to_string(l.at[1])) +
             ok(2, "C:\\DOS\\CON.TXT", "DOS/_CON.TXT") + ok(3, "lpt1", "_lpt1") +
             ok(4, "\xe8\xa1\xa8.TXT", "\xe8\xa1\xa8.TXT") +
             ok(5, "dir/sub/x.txt", "dir/sub/x.txt") +
             ok(6, "\xce\x98t\xce\x98.txt", "\xce\x98t\xce\x98.txt") + ok(7, "", empty_name) +
             summary("n.lzh", 8, 0, 0, 0, 0, l.bytes.size()),
         "",
         0,
         {{d + "A_B.TXT", "1"},
          {d + "member-" + std::to_string(l.at[1]), "2"},
          {d + "DOS/_CON.TXT", "3"},
          {d + "_lpt1", "4"},
          {d + "\xe8\xa1\xa8.TXT", "5"},
          {d + "dir/sub/x.txt", "6"},
          {d + "\xce\x98t\xce\x98.txt", "7"},
          {d + empty_name, "8"}}},
        {"names as latin1",
         {"--encoding=latin1", "-q", "n.lzh"},
         {{"n.lzh", l.bytes}},
         summary("n.lzh", 8, 0, 0, 0, 0, l.bytes.size()),
         "",
         0,
         {{d + "A_B.TXT", "1"},
          {d + "member-" + std::to_string(l.at[1]), "2"},
          {d + "DOS/_CON.TXT", "3"},
          {d + "_lpt1", "4"},
          {d + "_/.TXT", "5"}, // U+0095, a C1 control, then a backslash in latin1
          {d + "dir/sub/x.txt", "6"},
          {d + "\xc3\xa9t\xc3\xa9.txt", "7"},
          {d + empty_name, "8"}}},
    };
    for (const row& r : rows) check(r);
}

// Names that Windows refuses, names of Japanese DOS archives and of a Unix one: every output
// name copies to any system, and the table lines up by the columns that a terminal gives them
// (a kana or kanji takes two).
TEST(Rescue, NamesThatEverySystemTakes) {
    layout l = lay_out({
        lzh::stored("CONIN$", "1"), lzh::stored("nul .txt", "2"), lzh::stored("a<b>.txt", "3"),
        lzh::stored("notes...", "4"),
        lzh::stored("\x83\x5c\x83\x74\x83\x67.TXT", "5"), // ソフト.TXT in Shift_JIS
        lzh::stored("\x95\x5c.TXT", "6"),                 // 表.TXT
        lzh::stored("\x93\xfa\x96\x7b\x8c\xea.doc", "7"), // 日本語.doc
        lzh::stored("Fran\x87"
                    "ais.txt",
                    "8"), // cp437
    });
    l.at.push_back(l.bytes.size());
    l.bytes += lzh::header_at_level(lzh::stored("espa\xf1ol.txt", "9"), {}) + "9"; // Unix, Latin-1
    const std::string d = "r.lzh.rescued/";
    const std::string so_fu_to = "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.TXT",
                      table = "\xe8\xa1\xa8.TXT",
                      nihongo = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.doc",
                      francais = "Fran\xc3\xa7"
                                 "ais.txt",
                      espanol = "espa\xc3\xb1ol.txt";
    auto ok = [&](size_t i, const std::string& shown, const std::string& file) {
        return line(l.at[i], "lh0", 1, "ok", shown, d + file);
    };
    check({"names for every system",
           {"r.lzh"},
           {{"r.lzh", l.bytes}},
           headline("r.lzh") + ok(0, "CONIN$", "_CONIN$") + ok(1, "nul .txt", "_nul .txt") +
               ok(2, "a<b>.txt", "a_b_.txt") + ok(3, "notes...", "notes") +
               ok(4, so_fu_to, so_fu_to) + ok(5, table, table) + ok(6, nihongo, nihongo) +
               ok(7, francais, francais) + ok(8, espanol, espanol) +
               summary("r.lzh", 9, 0, 0, 0, 0, l.bytes.size()),
           "",
           0,
           {{d + "_CONIN$", "1"},
            {d + "_nul .txt", "2"},
            {d + "a_b_.txt", "3"},
            {d + "notes", "4"},
            {d + so_fu_to, "5"},
            {d + table, "6"},
            {d + nihongo, "7"},
            {d + francais, "8"},
            {d + espanol, "9"}}});
    // The padding that the table's helper computes, written out once: 表 takes two columns.
    EXPECT_EQ(line(0, "lh0", 1, "ok", table, "-").substr(44), table + "        -\n");
}

// A name past 255 bytes is cut to fit, its extension kept. A path that the system refuses (a
// folder whose name a file took) leaves its member unwritten, with the reason, and the run goes
// on. Windows refuses paths of 260 characters and more.
TEST(Rescue, NamesTooLongForTheFileSystem) {
    const std::string long_name = std::string(300, 'n') + ".txt";
    std::string file;
    std::vector<size_t> at;
    for (const std::string& piece :
         {lzh::header_at_level(lzh::stored(long_name, "long"), {}) + "long",
          lzh::archive({lzh::stored("taken", "file")}),
          lzh::archive({lzh::stored("taken/inside.txt", "inside")}),
          lzh::archive({lzh::stored("after.txt", "after")})}) {
        at.push_back(file.size());
        file += piece;
    }
    const std::string d = "t.lzh.rescued/", cut = std::string(251, 'n') + ".txt";
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/t.lzh", file);
    cli::result got = rescue(dir, {"t.lzh"});
    EXPECT_NE(got.out.find(line(at[3], "lh0", 5, "ok", "after.txt", d + "after.txt")),
              std::string::npos)
        << got.out;
    EXPECT_EQ(cli::read_file(dir + "/" + d + "after.txt"), "after");
#ifndef _WIN32
    EXPECT_EQ(without_time(got.out), headline("t.lzh") +
                                         line(at[0], "lh0", 4, "ok", long_name, d + cut) +
                                         line(at[1], "lh0", 4, "ok", "taken", d + "taken") +
                                         line(at[2], "lh0", 6, "unwritten", "taken/inside.txt",
                                              "-  (not written: Not a directory)") +
                                         line(at[3], "lh0", 5, "ok", "after.txt", d + "after.txt") +
                                         summary("t.lzh", 3, 0, 0, 0, 0, file.size(), 0, 0, 1));
    EXPECT_EQ(got.err, "dov-rescue: " + d + "taken: Not a directory\n");
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(cli::read_file(dir + "/" + d + cut), "long");
#endif
    cli::remove_tree(dir);
}

// None of the rules that bound false candidates may reject a sound member: every member of every
// archive of the corpus comes out intact, as dov extracts it.
TEST(Rescue, EveryMemberOfTheCorpusComesOutAsDovExtractsIt) {
    if (!fs::exists(DOV_CORPUS)) GTEST_SKIP() << "no corpus at " << DOV_CORPUS;
    int archives = 0;
    for (const char* folder : {"generated", "lhasa-suite"}) {
        for (auto& entry : fs::directory_iterator(std::string(DOV_CORPUS) + "/" + folder)) {
            if (entry.path().extension() != ".lzh") continue;
            ++archives;
            const std::string path = fs::absolute(entry.path()).string();
            std::string dir = cli::make_temp_dir();
            fs::create_directory(dir + "/ref");
            cli::run(dir + "/ref", {"-e", path});
            cli::result got = rescue(dir, {"-o", "out", "--json", path});
            EXPECT_EQ(got.status, 0) << path << got.out << got.err;
            EXPECT_EQ(got.out.find("\"status\": \"ok\""), got.out.find("\"status\"")) << path;
            // dov writes bare names; dov-rescue keeps the stored folders.
            std::map<std::string, std::string> rescued;
            for (const auto& [stored, bytes] : tree(dir + "/out"))
                rescued[fs::path(stored).filename().string()] = bytes;
            for (auto& ref : fs::directory_iterator(dir + "/ref")) {
                std::string name = ref.path().filename().string();
                EXPECT_EQ(rescued[name], cli::read_file(ref.path().string()))
                    << path << " " << name;
            }
            cli::remove_tree(dir);
        }
    }
    EXPECT_GE(archives, 10);

    // The self-extracting program: found behind its code, the members come out as dov extracts
    // the archive that begins at offset 1870.
    std::string dir = cli::make_temp_dir();
    const std::string program = cli::read_file(std::string(DOV_CORPUS) + "/real/CHCOMB.EXE");
    ASSERT_GT(program.size(), 1870u);
    cli::write_file(dir + "/behind.lzh", program.substr(1870));
    fs::create_directory(dir + "/ref");
    EXPECT_EQ(cli::run(dir + "/ref", {"-e", "../behind"}).status, 0);
    cli::result got =
        rescue(dir, {"-o", "out", "-q", std::string(DOV_CORPUS) + "/real/CHCOMB.EXE"});
    EXPECT_EQ(got.status, 0);
    const cli::files out = tree(dir + "/out"), ref = tree(dir + "/ref");
    EXPECT_EQ(described(out), described(ref));
    ASSERT_EQ(ref.size(), 3u); // the names and sizes of the corpus's manifest
    EXPECT_EQ(ref[0].first + " " + std::to_string(ref[0].second.size()), "! 507");
    EXPECT_EQ(ref[1].first + " " + std::to_string(ref[1].second.size()), "CHCOMB.386 5521");
    EXPECT_EQ(ref[2].first + " " + std::to_string(ref[2].second.size()), "README.TXT 2020");
    cli::remove_tree(dir);
}

// One JSON value, read strictly: a string is decoded to UTF-8, a number or a literal is kept
// as written, an object keeps its keys in their order.
struct json {
    char kind = 0; // '"' string, '0' number, 'l' literal, '{' object, '[' array; 0: malformed
    std::string text;
    std::vector<std::pair<std::string, json>> members; // an array's with empty keys
};

// The member of that name, or null.
const json* field(const json& object, const std::string& key) {
    for (const auto& [k, v] : object.members)
        if (k == key) return &v;
    return nullptr;
}

struct json_input {
    const std::string& text;
    size_t at = 0;
    bool failed = false;
};

bool fail(json_input& in) {
    in.failed = true;
    return false;
}

void skip_space(json_input& in) {
    while (in.at < in.text.size() && std::strchr(" \t\r\n", in.text[in.at]) != nullptr) ++in.at;
}

bool take(json_input& in, char c) {
    skip_space(in);
    if (in.at >= in.text.size() || in.text[in.at] != c) return false;
    ++in.at;
    return true;
}

void put_utf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
        return;
    }
    static const uint8_t LEAD[] = {0, 0xC0, 0xE0, 0xF0};
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    *out += static_cast<char>(LEAD[tail] | c >> (6 * tail));
    for (int i = tail - 1; i >= 0; --i) *out += static_cast<char>(0x80 | (c >> (6 * i) & 0x3F));
}

uint32_t hex4(json_input& in) {
    const std::string digits = in.text.substr(in.at, 4);
    in.at += 4;
    if (digits.size() != 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail(in);
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

// The text at in.at, opened by a quotation mark, with every escape of the format and no raw
// control byte.
std::string json_text(json_input& in) {
    std::string out;
    if (!take(in, '"')) return fail(in), out;
    const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    while (in.at < in.text.size() && in.text[in.at] != '"') {
        const char c = in.text[in.at++];
        if (static_cast<unsigned char>(c) < 0x20) return fail(in), out;
        if (c != '\\') {
            out += c;
        } else if (in.at < in.text.size() && in.text[in.at] == 'u') {
            ++in.at;
            uint32_t code = hex4(in);
            if (code >= 0xD800 && code < 0xDC00 && in.text.compare(in.at, 2, "\\u") == 0) {
                in.at += 2;
                code = 0x10000 + ((code - 0xD800) << 10) + (hex4(in) - 0xDC00);
            }
            put_utf8(code, &out);
        } else if (in.at < in.text.size() && simple.find(in.text[in.at]) != std::string::npos) {
            out += meaning[simple.find(in.text[in.at++])];
        } else {
            return fail(in), out;
        }
    }
    if (in.at++ >= in.text.size()) fail(in);
    return out;
}

json json_value(json_input& in) {
    json v;
    skip_space(in);
    if (in.at >= in.text.size()) return fail(in), v;
    if (in.text[in.at] == '"') {
        v.kind = '"';
        v.text = json_text(in);
    } else if (take(in, '{')) {
        v.kind = '{';
        if (take(in, '}')) return v;
        do {
            std::string key = json_text(in);
            if (!take(in, ':') || field(v, key) != nullptr) return fail(in), v;
            v.members.emplace_back(key, json_value(in));
        } while (!in.failed && take(in, ','));
        if (!take(in, '}')) fail(in);
    } else if (take(in, '[')) {
        v.kind = '[';
        if (take(in, ']')) return v;
        do v.members.emplace_back("", json_value(in));
        while (!in.failed && take(in, ','));
        if (!take(in, ']')) fail(in);
    } else {
        static const std::regex NUMBER("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
        static const std::regex LITERAL("null|true|false");
        const size_t end = std::min(in.text.find_first_of(",}] \t\r\n", in.at), in.text.size());
        v.text = in.text.substr(in.at, end - in.at);
        in.at = end;
        v.kind = std::regex_match(v.text, NUMBER) ? '0' : 'l';
        if (v.kind == 'l' && !std::regex_match(v.text, LITERAL)) fail(in);
    }
    return v;
}

// A JSON object alone on its line, or nothing (kind 0) when the line is anything else.
json json_line(const std::string& line) {
    json_input in{line};
    json v = json_value(in);
    skip_space(in);
    return in.failed || v.kind != '{' || in.at != line.size() ? json{} : v;
}

TEST(Rescue, TheJsonReaderIsStrict) {
    EXPECT_EQ(json_line("{\"a\": \"x\\u00e9\\\\\", \"b\": {\"c\": -1.5e3}, \"d\": null}").kind,
              '{');
    const json escaped = json_line("{\"a\": \"x\\u00e9\\ud83d\\ude00\\\\\\n\"}");
    ASSERT_NE(field(escaped, "a"), nullptr);
    EXPECT_EQ(field(escaped, "a")->text, "x\xc3\xa9\xf0\x9f\x98\x80\\\n");
    for (const char* bad :
         {"{\"a\": 1,}", "{\"a\" 1}", "{\"a\": 01}", "{\"a\": nul}", "{\"a\": \"\t\"}",
          "{\"a\": 1} x", "{\"a\": 1, \"a\": 2}", "{\"a\": \"\\x\"}", "{\"a\": \"b}", "[1]"})
        EXPECT_EQ(json_line(bad).kind, 0) << bad;
}

// The JSON lines parse, and tell what the table tells.
TEST(Rescue, JsonLinesAgreeWithTheTable) {
    std::vector<lzh::member> members = sample_members();
    members.push_back(lzh::stored("\x95\x5c\xff.TXT", "x"));
    std::string file = lzh::random_bytes(5, 333) + lzh::archive(members);
    file[333 + 31 + 2] ^= 1; // FOO.TXT damaged
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/d.img", file);
    cli::result table = rescue(dir, {"-n", "-v", "d.img"});
    cli::result json_out = rescue(dir, {"-n", "-v", "--json", "d.img"});
    EXPECT_EQ(table.status, 1);
    EXPECT_EQ(json_out.status, 1);
    // Each line an object of exactly these fields, of these kinds, in this order.
    const std::string entry_fields =
        "type\" file\" offset0 data0 method\" level0 os? score0 name\" name_hex\" path\" "
        "comment? size0 packed0 date\" status\" real_bytes0 output? reason? map? loose_runs[ ";
    const std::string summary_fields = "ok0 repaired0 directories0 damaged0 truncated0 "
                                       "unsupported0 links0 unwritten0 inside0 skipped0 "
                                       "rejected0 scanned0 ";
    std::string parsed;
    std::istringstream lines(json_out.out);
    for (std::string text; std::getline(lines, text);) {
        const json o = json_line(text);
        ASSERT_EQ(o.kind, '{') << text;
        std::string fields;
        for (const auto& [key, value] : o.members) {
            char kind = value.kind;
            if ((key == "output" || key == "reason" || key == "os" || key == "compression" ||
                 key == "comment" || key == "container") &&
                (kind == '"' || value.text == "null" || (key == "os" && kind == '0')))
                kind = '?'; // a string or null, and an OS id that is no letter a number
            if (key == "map" && (kind == '[' || value.text == "null")) kind = '?';
            fields += key + kind + " ";
        }
        auto text_of = [&o](const char* key) {
            const json* v = field(o, key);
            return v ? v->text : "?";
        };
        if (field(o, "summary") != nullptr) {
            EXPECT_EQ(fields, "type\" file\" compression? container? summary{ ") << text;
            std::string counts, kinds;
            for (const auto& [key, value] : field(o, "summary")->members) {
                counts += " " + key + "=" + value.text;
                kinds += key + std::string(1, value.kind) + " ";
            }
            EXPECT_EQ(kinds, summary_fields) << text;
            parsed += text_of("file") + counts + "\n";
            continue;
        }
        EXPECT_EQ(fields, entry_fields) << text;
        EXPECT_EQ(text_of("file"), "d.img");
        const json* output = field(o, "output");
        parsed += text_of("offset") + " " + text_of("method") + " " + text_of("size") + " " +
                  text_of("status") + " " +
                  (output && output->kind == '"' ? output->text : std::string("-")) + " " +
                  text_of("name_hex") + " " + text_of("name") + " " + text_of("date") + " " +
                  std::to_string(std::stoll(text_of("data")) - std::stoll(text_of("offset"))) +
                  "\n";
    }
    // The table's columns, one line per member, in the same order.
    std::string expected;
    std::istringstream rows(table.out);
    std::string row_line;
    int n = 0;
    while (std::getline(rows, row_line)) {
        std::istringstream fields(row_line);
        std::string offset, method, size, status, name, output;
        if (row_line.rfind("  ", 0) != 0 ||
            !(fields >> offset >> method >> size >> status >> name >> output) || offset == "offset")
            continue;
        const char* names[] = {"FOO.TXT", "TEXT.TXT", "BIN.DAT", "\x95\x5c\xff.TXT"};
        const char* hex[] = {"464f4f2e545854", "544558542e545854", "42494e2e444154",
                             "955cff2e545854"};
        // Read as code page 437, the last is "o grave", a backslash and a no-break space.
        const char* decoded[] = {"FOO.TXT", "TEXT.TXT", "BIN.DAT", "\xc3\xb2\\\xc2\xa0.TXT"};
        ASSERT_LT(n, 4);
        EXPECT_EQ(name, decoded[n]); // the table shows the decoded name too
        expected += offset + " " + method + " " + size + " " + status + " " + output + " " +
                    hex[n] + " " + decoded[n] + " 1989-06-15T13:45:30 " +
                    std::to_string(24 + std::strlen(names[n])) + "\n";
        ++n;
    }
    EXPECT_EQ(n, 4);
    expected += "d.img ok=3 repaired=0 directories=0 damaged=1 truncated=0 unsupported=0 links=0 "
                "unwritten=0 inside=0 "
                "skipped=0 rejected=0 scanned=" +
                std::to_string(file.size()) + "\n";
    EXPECT_EQ(parsed, expected);
    cli::remove_tree(dir);
}

// The rebuilt archive holds every member recovered intact, from all the files, with sound
// headers; dov and lhasa test it clean.
TEST(Rescue, TheRebuiltArchiveTestsClean) {
    std::vector<lzh::member> members = sample_members();
    members[1].sum_delta = 3;                          // a wrong checksum, recomputed
    members[2].extra = std::string("\x55\x00\x07", 3); // extra header bytes, kept
    members[0].method = "-lhz-"; // a method digit hit: equal sizes make it stored
    lzh::member hit_lzhuf = lzh::packed("PACK.TXT", BODY);
    hit_lzhuf.method = "-lhx-"; // and a smaller packed size LZHUF
    const std::string first = lzh::random_bytes(21, 99) + lzh::archive(members);
    // A header size one too large, with a checksum over that size: only the data offset that the
    // name length gives decodes.
    std::string shifted = lzh::archive({lzh::stored("SHIFT.TXT", "shifted\n")});
    shifted[0] = static_cast<char>(shifted[0] + 1);
    uint8_t sum = 0;
    for (int i = 2; i <= static_cast<uint8_t>(shifted[0]) + 1; ++i)
        sum = static_cast<uint8_t>(sum + shifted[i]);
    shifted[1] = static_cast<char>(sum);
    std::string second = lzh::archive({lzh::stored("OTHER.TXT", "other\n"), hit_lzhuf}) + shifted +
                         lzh::archive({lzh::stored("BAD.TXT", "bad")});
    second.back() ^= 1; // BAD.TXT is damaged and stays out
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/one.img", first);
    cli::write_file(dir + "/two.img", second);
    cli::result got = rescue(dir, {"-n", "-q", "--rebuild=clean.lzh", "one.img", "two.img"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "");
    cli::result tested = cli::run(dir, {"-t", "clean.lzh"});
    EXPECT_EQ(tested.out,
              "\nTesting archive clean.lzh\n  FOO.TXT -- data OK\n  TEXT.TXT -- data OK\n"
              "  BIN.DAT -- data OK\n  OTHER.TXT -- data OK\n  PACK.TXT -- data OK\n"
              "  SHIFT.TXT -- data OK\n"
              "0 errors detected\n");
    EXPECT_EQ(tested.status, 0);
    cli::result listed = cli::run(dir, {"-l", "clean.lzh"});
    EXPECT_EQ(listed.out.find('?'), std::string::npos) << listed.out; // every checksum sound
    // lhasa only where the search finds it (Wine's "where" finds nothing, and says so by silence).
    cli::result found =
        cli::run_shell(dir, cli::posix_or_windows("command -v lhasa", "where lhasa"));
    if (found.status == 0 && !found.out.empty()) {
        cli::result lhasa = cli::run_shell(dir, "lhasa t clean.lzh");
        EXPECT_EQ(lhasa.status, 0) << lhasa.out << lhasa.err;
    }
    // An archive of that name is never replaced.
    got = rescue(dir, {"-n", "-q", "--rebuild=clean.lzh", "one.img"});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "dov-rescue: clean.lzh: File exists\n");
    EXPECT_EQ(got.status, 3);
    cli::remove_tree(dir);
}

// A member whose packed size is a byte short of its stream is intact; the rebuilt archive holds
// the whole stream, so that it tests clean there too.
TEST(Rescue, ARebuiltMemberHoldsAllThatItsDecodingRead) {
    lzh::member short_size = lzh::packed("SHORT.TXT", BODY);
    short_size.packed_size = static_cast<int64_t>(short_size.data.size()) - 1;
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/s.img", lzh::archive({short_size, lzh::stored("NEXT.TXT", FOO)}));
    EXPECT_EQ(rescue(dir, {"-q", "--rebuild=clean.lzh", "s.img"}).status, 0);
    EXPECT_EQ(cli::read_file(dir + "/s.img.rescued/SHORT.TXT"), BODY);
    cli::result tested = cli::run(dir, {"-t", "clean.lzh"});
    EXPECT_EQ(tested.out, "\nTesting archive clean.lzh\n  SHORT.TXT -- data OK\n"
                          "  NEXT.TXT -- data OK\n0 errors detected\n");
    // With nothing recovered there is no archive to write, and none is left behind.
    cli::write_file(dir + "/noise", lzh::random_bytes(3, 5000));
    cli::result none = rescue(dir, {"-q", "--rebuild=none.lzh", "noise"});
    EXPECT_EQ(none.err, "dov-rescue: none.lzh: nothing recovered, no archive written\n");
    EXPECT_EQ(none.status, 2);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind("none.lzh", 0), std::string::npos);
    cli::remove_tree(dir);
}

// A read that fails, as a failing disk's does, is never taken for the end of the file: the scan
// reports it and goes on behind it, a member whose data it hits is damaged, and the run's status
// says that something could not be read.
TEST(Rescue, ReadErrorsAreReportedAndPassed) {
    std::string dir = cli::make_temp_dir();
    const std::string archive = lzh::archive(sample_members());
    std::string image = lzh::random_bytes(31, 8 << 20);
    image.replace(4 << 20, archive.size(), archive);
    image.replace(100000, archive.size(), archive);
    cli::write_file(dir + "/big.img", image);
    auto with_failing = [&dir](const std::string& ranges, const std::string& args) {
        return cli::run_shell(
            dir, cli::posix_or_windows("DOV_FAIL_READS=" + ranges + " dov-rescue " + args,
                                       "set DOV_FAIL_READS=" + ranges + "&& dov-rescue " + args));
    };
    // One block at 48 KB: everything after it is still found.
    cli::result got = with_failing("49152+4096", "-q -n big.img");
    EXPECT_EQ(got.err.rfind("dov-rescue: big.img: read error at 49152: ", 0), 0u) << got.err;
    EXPECT_EQ(got.status, 3);
    EXPECT_NE(got.out.find("big.img: 6 recovered, 0 repaired, 0 directories, 0 damaged"),
              std::string::npos)
        << got.out;
    // A sector inside the data of a long member: the members around it are intact.
    const lzh::member long_member = lzh::packed("LONG.TXT", text(200000, 5));
    const layout three =
        lay_out({lzh::stored("A.TXT", "a"), long_member, lzh::stored("Z.TXT", "z")});
    image.replace(200000, three.bytes.size(), three.bytes);
    cli::write_file(dir + "/big.img", image);
    const size_t hit = 200000 + three.at[1] + 20000;
    got = with_failing(std::to_string(hit) + "+1", "-n big.img");
    EXPECT_EQ(got.err.rfind("dov-rescue: big.img: read error at " +
                                std::to_string(hit / 512 * 512) + ": ",
                            0),
              0u)
        << got.err;
    const std::string damaged =
        line(200000 + three.at[1], "lh1", 200000, "damaged", "LONG.TXT", "-  (read error at ");
    EXPECT_NE(got.out.find(damaged.substr(0, damaged.size() - 1)), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(line(200000 + three.at[2], "lh0", 1, "ok", "Z.TXT", "-")),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.status, 3);
    // A bad sector just past a member's data, which the member's input reads ahead into: the
    // member is whole all the same.
    const layout l = lay_out(sample_members());
    std::string ahead = lzh::random_bytes(32, 200000);
    ahead.replace(100000, l.bytes.size(), l.bytes);
    cli::write_file(dir + "/near.img", ahead);
    const size_t sector = ((100000 + l.at[2]) / 512 + 1) * 512;
    ASSERT_LT(sector, 100000 + l.bytes.size() - 1); // inside BIN.DAT
    got = with_failing(std::to_string(sector) + "+1", "-n near.img");
    EXPECT_NE(got.out.find(line(100000 + l.at[1], "lh1", 3000, "ok", "TEXT.TXT", "-")),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.status, 3);
    // A read that failed once and gave all its bytes when read again: told, and nothing lost.
    got = with_failing("100000+1~", "-q -n near.img");
    EXPECT_EQ(got.err, "dov-rescue: near.img: a read at 0 failed, and read whole again\n");
    EXPECT_EQ(without_time(got.out), summary("near.img", 3, 0, 0, 0, 0, ahead.size()));
    EXPECT_EQ(got.status, 0);
    cli::remove_tree(dir);
}

// Members across the edges of the blocks that the scan reads (1 MB): a header cut by an edge, and
// data decoded partly from the blocks that the scan holds and partly from the disk; a bad sector
// past the edge damages the member whose data it is in, and no other.
TEST(Rescue, MembersAcrossTheScansBlocks) {
    std::string dir = cli::make_temp_dir();
    const size_t mb = size_t{1} << 20;
    const lzh::member long_member = lzh::packed("LONG.TXT", text(300000, 7));
    const layout three =
        lay_out({lzh::stored("A.TXT", "a"), long_member, lzh::stored("Z.TXT", "z")});
    const layout l = lay_out(sample_members());
    std::string image = lzh::random_bytes(33, 3 * mb);
    const size_t first = mb - 20000, second = 2 * mb - 10;
    image.replace(first, three.bytes.size(), three.bytes);
    image.replace(second, l.bytes.size(), l.bytes);
    ASSERT_GT(first + three.at[2], mb);
    cli::write_file(dir + "/big.img", image);
    cli::result got = rescue(dir, {"-n", "big.img"});
    EXPECT_NE(got.out.find(line(first + three.at[1], "lh1", 300000, "ok", "LONG.TXT", "-")),
              std::string::npos)
        << got.out;
    EXPECT_NE(got.out.find(line(second + l.at[0], "lh0", 13, "ok", "FOO.TXT", "-")),
              std::string::npos)
        << got.out;
    EXPECT_NE(got.out.find("big.img: 6 recovered, 0 repaired, 0 directories, 0 damaged"),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.err, "");
    const size_t hit = mb + 4096;
    got = cli::run_shell(
        dir, cli::posix_or_windows(
                 "DOV_FAIL_READS=" + std::to_string(hit) + "+1 dov-rescue -n big.img",
                 "set DOV_FAIL_READS=" + std::to_string(hit) + "+1&& dov-rescue -n big.img"));
    // Reported once, by the scan.
    EXPECT_EQ(got.err.rfind("dov-rescue: big.img: read error at " + std::to_string(hit) + ": ", 0),
              0u)
        << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    const std::string damaged = line(first + three.at[1], "lh1", 300000, "damaged", "LONG.TXT",
                                     "-  (read error at " + std::to_string(hit));
    EXPECT_NE(got.out.find(damaged.substr(0, damaged.size() - 1)), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("big.img: 5 recovered, 0 repaired, 0 directories, 1 damaged"),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.status, 3);
    cli::remove_tree(dir);
}

// Compressed data never holds a method name, but the header that follows a small member's data
// may be in view: only the member's own bytes are looked at.
TEST(Rescue, ASmallCompressedMemberBeforeTheNextHeader) {
    const layout l = lay_out(
        {lzh::packed("TINY.TXT", "tiny tiny tiny tiny\n"), lzh::stored("NEXT.TXT", "next\n")});
    ASSERT_LT(l.at[1], 60u);
    const std::string d = "t.lzh.rescued/";
    check({"a small member",
           {"t.lzh"},
           {{"t.lzh", l.bytes}},
           headline("t.lzh") + line(l.at[0], "lh1", 20, "ok", "TINY.TXT", d + "TINY.TXT") +
               line(l.at[1], "lh0", 5, "ok", "NEXT.TXT", d + "NEXT.TXT") +
               summary("t.lzh", 2, 0, 0, 0, 0, l.bytes.size()),
           "",
           0,
           {{d + "TINY.TXT", "tiny tiny tiny tiny\n"}, {d + "NEXT.TXT", "next\n"}}});
}

// Pieces written at their offsets, with holes between them that take no disk space.
void sparse_file(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& at) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& [offset, bytes] : at) {
        out.seekp(offset);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(out.good()) << path;
}

TEST(Rescue, MembersPast4GBOfASparseImage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "reads 5 GB; the plain build covers it";
#endif
    std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/big.img";
    const std::string archive = lzh::archive(sample_members());
    const int64_t at = (int64_t{1} << 32) + 12345, end = int64_t{5} << 30;
    sparse_file(path, {{at, archive}, {end - 1, std::string(1, '\0')}});
    const layout l = lay_out(sample_members());
    cli::result got = rescue(dir, {"-o", "out", "big.img"});
    EXPECT_EQ(without_time(got.out),
              headline("big.img") + line(at + l.at[0], "lh0", 13, "ok", "FOO.TXT", "out/FOO.TXT") +
                  line(at + l.at[1], "lh1", 3000, "ok", "TEXT.TXT", "out/TEXT.TXT") +
                  line(at + l.at[2], "lh1", 600, "ok", "BIN.DAT", "out/BIN.DAT") +
                  summary("big.img", 3, 0, 0, 0, 0, static_cast<size_t>(end)));
    EXPECT_EQ(cli::read_file(dir + "/out/TEXT.TXT"), BODY);
    got = rescue(dir, {"-n", "--json", "-q", "big.img"});
    EXPECT_EQ(
        got.out,
        "{\"type\": \"summary\", \"file\": \"big.img\", \"compression\": null, \"container\": "
        "null, \"summary\": "
        "{\"ok\": 3, \"repaired\": 0, \"directories\": 0, "
        "\"damaged\": 0, \"truncated\": 0, \"unsupported\": 0, \"links\": 0, \"unwritten\": 0, "
        "\"inside\": 0, "
        "\"skipped\": 0, \"rejected\": 0, \"scanned\": 5368709120}}\n");
    cli::remove_tree(dir);
}

TEST(Rescue, RejectedCandidatesWithTheirReasons) {
    const std::string prose = std::string("\x01\x02-lh1-", 7) + std::string(20, '\0');
    lzh::member sizes_differ = lzh::stored("X.TXT", "abc");
    sizes_differ.original_size = 5;
    lzh::member too_large = lzh::packed("Y.TXT", BODY);
    too_large.original_size = 0x7fffffff;
    const layout l = lay_out({sizes_differ, too_large}, prose);
    const std::string cut = lzh::archive({lzh::stored("Z.TXT", "zz")}).substr(0, 25);
    const std::string file = l.bytes + cut;
    const row rows[] = {
        {"every reason",
         {"-v", "f"},
         {{"f", file}},
         headline("f") + line(0, "lh1", 0, "rejected", "", "-  (header implausible)") +
             // Its data of the smaller size has the header's CRC: the other size was the hit one.
             line(
                 l.at[0], "lh0", 3, "repaired", "X.TXT",
                 "f.rescued/X.TXT  (its header's sizes differ: the data of the smaller verifies)") +
             line(l.at[1], "lh1", 0x7fffffff, "rejected", "Y.TXT", "-  (original size too large)") +
             line(l.bytes.size(), "lh0", 2, "rejected", "Z.T", // the rest of its name is cut off
                  "-  (data begins past the end of the file)") +
             summary("f", 0, 0, 0, 0, 3, file.size(), 0, 0, 0, 1),
         "",
         0,
         {{"f.rescued/X.TXT", "abc"}}},
        {"not shown without -v",
         {"f"},
         {{"f", file}},
         headline("f") +
             line(
                 l.at[0], "lh0", 3, "repaired", "X.TXT",
                 "f.rescued/X.TXT  (its header's sizes differ: the data of the smaller verifies)") +
             summary("f", 0, 0, 0, 0, 3, file.size(), 0, 0, 0, 1),
         "",
         0,
         {{"f.rescued/X.TXT", "abc"}}},
    };
    for (const row& r : rows) check(r);
}

// On a terminal, a status line redrawn on standard error, cleared before each report line.
// Windows has no pseudo-terminal that a test can read, and Wine no console without a window:
// there the test is that standard error that is no console gets no status line.
TEST(Rescue, ProgressOnATerminal) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/p.img", lzh::random_bytes(9, 1 << 20) + lzh::archive(sample_members()));
#ifdef _WIN32
    cli::result got = rescue(dir, {"-n", "p.img"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_NE(got.out.find("     1048576  lh0"), std::string::npos) << got.out;
#else
    // What the program writes on a terminal of that many columns (0: the size is not set), with
    // COLUMNS set to columns (or unset when null).
    auto on_terminal = [&dir](unsigned short width, const char* columns,
                              const char* file = "p.img") {
        struct winsize size {};
        size.ws_col = width;
        size.ws_row = 24;
        int master;
        pid_t pid = forkpty(&master, nullptr, nullptr, width == 0 ? nullptr : &size);
        if (pid < 0) return std::string("forkpty failed");
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            if (columns == nullptr)
                unsetenv("COLUMNS");
            else
                setenv("COLUMNS", columns, 1);
            execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "-n", file, static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string seen;
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return seen;
    };
    // On a narrow terminal each drawing is cut one column short of its width, so that it never
    // wraps and the next one lands on the same line; COLUMNS tells when the terminal does not.
    for (const std::string& narrow : {on_terminal(20, "100"), on_terminal(0, "20")}) {
        std::smatch cut;
        EXPECT_TRUE(
            std::regex_search(narrow, cut, std::regex("\r( +[0-9]+%  [0-9 a-zA-Z.]*)\x1b\\[K")))
            << narrow;
        EXPECT_EQ(cut[1].length(), 19) << narrow;
        EXPECT_EQ(narrow.find("found"), std::string::npos) << narrow;
    }
    const std::string seen = on_terminal(0, nullptr);
    std::smatch drawn;
    EXPECT_TRUE(std::regex_search(
        seen, drawn,
        std::regex("\r +[0-9]+%  [0-9.]+ (bytes?|kB|MB)  [0-9.]+ MB/s  [0-9]+ found\x1b\\[K")))
        << seen;
    EXPECT_NE(seen.find("\r\x1b[K     1048576  lh0"), std::string::npos) << seen;
    EXPECT_GT(seen.rfind("\r\x1b[K"), seen.rfind("found")) << seen; // cleared at the end
    // A compressed image shows its copy too, gone before the report begins.
    ASSERT_EQ(cli::run_shell(dir, "gzip -k p.img").status, 0);
    const std::string copied = on_terminal(0, nullptr, "p.img.gz");
    EXPECT_TRUE(std::regex_search(
        copied,
        std::regex("^(\rcopied [0-9.]+ (bytes|kB|MB)\x1b\\[K)+\r\x1b\\[K\r?\nRescuing p.img.gz")))
        << copied;
#endif
    cli::remove_tree(dir);
}

TEST(Rescue, HelpAndVersion) {
    std::string dir = cli::make_temp_dir();
    cli::result help = rescue(dir, {"--help"});
    EXPECT_EQ(help.out.rfind("usage: dov-rescue [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(help.status, 0);
    cli::result version = rescue(dir, {"--version"});
    EXPECT_EQ(version.out, VERSION);
    EXPECT_EQ(version.status, 0);
    cli::remove_tree(dir);
}

// A long option may be cut to any prefix that begins no other (getopt_long's rule); an exact name
// wins over the longer ones it begins.
TEST(Rescue, LongOptionsCutToAPrefix) {
    const layout sound = lay_out(sample_members());
    const size_t a = sound.at[0], b = sound.at[1], c = sound.at[2];
    const std::string dry_report = headline("a.lzh") + line(a, "lh0", 13, "ok", "FOO.TXT", "-") +
                                   line(b, "lh1", 3000, "ok", "TEXT.TXT", "-") +
                                   line(c, "lh1", 600, "ok", "BIN.DAT", "-") +
                                   summary("a.lzh", 3, 0, 0, 0, 0, sound.bytes.size());
    const std::string usage = "usage: dov-rescue [OPTION]... FILE...\n"
                              "Try 'dov-rescue --help' for more information.\n";
    const cli::files given = {{"a.lzh", sound.bytes}};
    const row rows[] = {
        {"--dry for --dry-run", {"--dry", "a.lzh"}, given, dry_report, "", 0, {}},
        {"one letter that begins one option",
         {"-n", "--q", "a.lzh"},
         given,
         summary("a.lzh", 3, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {}},
        {"--vers for --version", {"--vers"}, {}, VERSION, "", 0, {}},
        {"values after a cut name, attached and apart",
         {"-q", "--out", "out", "--enc=raw", "--no-dat", "a.lzh"},
         given,
         summary("a.lzh", 3, 0, 0, 0, 0, sound.bytes.size()),
         "",
         0,
         {{"out/FOO.TXT", FOO}, {"out/TEXT.TXT", BODY}, {"out/BIN.DAT", BIN}}},
        {"--ver begins --verbose and --version",
         {"--ver", "a.lzh"},
         given,
         "",
         "dov-rescue: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" +
             usage,
         3,
         {}},
        {"--d begins --dfxml and --dry-run",
         {"--d", "a.lzh"},
         given,
         "",
         "dov-rescue: option '--d' is ambiguous; possibilities: '--dfxml' '--dry-run'\n" + usage,
         3,
         {}},
        {"--n begins three options",
         {"--n=1", "a.lzh"},
         given,
         "",
         "dov-rescue: option '--n' is ambiguous; possibilities: '--nested' '--no-damaged' "
         "'--no-dates'\n" +
             usage,
         3,
         {}},
        {"an exact name that begins a longer one",
         {"-n", "--nested", "a.lzh"},
         given,
         dry_report,
         "",
         0,
         {}},
        {"a cut flag with a value",
         {"--dry=yes", "a.lzh"},
         given,
         "",
         "dov-rescue: option '--dry-run' takes no value\n" + usage,
         3,
         {}},
        {"a cut option without its value",
         {"a.lzh", "--outp"},
         given,
         "",
         "dov-rescue: option '--output' needs a value\n" + usage,
         3,
         {}},
        {"a cut option with a value it refuses",
         {"--enc", "ebcdic", "a.lzh"},
         given,
         "",
         "dov-rescue: unknown encoding 'ebcdic'\n" + usage,
         3,
         {}},
        {"a name longer than every option it begins",
         {"--jsonl", "a.lzh"},
         given,
         "",
         "dov-rescue: unknown option '--jsonl'\n" + usage,
         3,
         {}},
    };
    for (const row& r : rows) check(r);
}

// A write that fails ends the file's rescue with status 3; what was written stays, and no
// temporary file does.
TEST(Rescue, AWriteThatFails) {
    const layout l = lay_out(sample_members());
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", l.bytes);
    cli::options limited;
    limited.file_size_limit = 1000; // FOO.TXT and BIN.DAT fit, TEXT.TXT does not
    cli::result got = cli::run_program_at(DOV_RESCUE_PROGRAM, dir, {"a.lzh"}, limited);
    // Windows has no file-size limit for a process: there every member is written.
    const std::string d = "a.lzh.rescued/";
    EXPECT_EQ(without_time(got.out),
              headline("a.lzh") + line(l.at[0], "lh0", 13, "ok", "FOO.TXT", d + "FOO.TXT") +
                  cli::posix_or_windows<std::string>(
                      line(l.at[1], "lh1", 3000, "unwritten", "TEXT.TXT",
                           "-  (not written: File too large)") +
                          line(l.at[2], "lh1", 600, "ok", "BIN.DAT", d + "BIN.DAT") +
                          summary("a.lzh", 2, 0, 0, 0, 0, l.bytes.size(), 0, 0, 1),
                      line(l.at[1], "lh1", 3000, "ok", "TEXT.TXT", d + "TEXT.TXT") +
                          line(l.at[2], "lh1", 600, "ok", "BIN.DAT", d + "BIN.DAT") +
                          summary("a.lzh", 3, 0, 0, 0, 0, l.bytes.size())));
    EXPECT_EQ(got.err, cli::posix_or_windows<std::string>(
                           "dov-rescue: a.lzh.rescued/TEXT.TXT: File too large\n", ""));
    EXPECT_EQ(got.status, cli::posix_or_windows(3, 0));
    EXPECT_EQ(described(tree(dir + "/a.lzh.rescued")),
              described(cli::posix_or_windows<cli::files>(
                  {{"BIN.DAT", BIN}, {"FOO.TXT", FOO}},
                  {{"BIN.DAT", BIN}, {"FOO.TXT", FOO}, {"TEXT.TXT", BODY}})));
    if (!cli::under_wine()) {
        // A damaged member that cannot be written either is both, with both reasons.
        std::string hit = l.bytes;
        hit[l.at[1] + 32 + 200] ^= 0x5A;
        cli::write_file(dir + "/b.lzh", hit);
        got = cli::run_program_at(DOV_RESCUE_PROGRAM, dir, {"b.lzh"}, limited);
        EXPECT_EQ(without_time(got.out),
                  headline("b.lzh") +
                      line(l.at[0], "lh0", 13, "ok", "FOO.TXT", "b.lzh.rescued/FOO.TXT") +
                      line(l.at[1], "lh1", 3000, "damaged", "TEXT.TXT",
                           "-  (decoding runs past the packed data; not written: File too large; 0 "
                           "of 3000 "
                           "bytes good)") +
                      line(l.at[2], "lh1", 600, "ok", "BIN.DAT", "b.lzh.rescued/BIN.DAT") +
                      summary("b.lzh", 2, 1, 0, 0, 0, hit.size(), 0, 0, 1));
        EXPECT_EQ(got.status, 3);
    }
    cli::remove_tree(dir);
}

// A member larger than --max-size, or than the free space where it would go, is verified without
// output and reported unwritten with both sizes; it still claims its span, and the next member
// is written.
TEST(Rescue, AMemberLargerThanMaxSizeIsNotWritten) {
    const layout l = lay_out(sample_members());
    const std::string d = "a.lzh.rescued/";
    const std::string inner = lzh::archive(sample_members());
    const layout outer = lay_out({lzh::stored("INNER.LZH", inner), lzh::stored("FOO.TXT", FOO)});
    const std::string usage = "usage: dov-rescue [OPTION]... FILE...\n"
                              "Try 'dov-rescue --help' for more information.\n";
    std::string hit = l.bytes;
    hit[l.at[1] + 32 + 200] ^= 0x5A;
    const std::vector<row> rows = {
        {"one member over the limit",
         {"--max-size=1K", "a.lzh"},
         {{"a.lzh", l.bytes}},
         headline("a.lzh") + line(l.at[0], "lh0", 13, "ok", "FOO.TXT", d + "FOO.TXT") +
             line(l.at[1], "lh1", 3000, "unwritten", "TEXT.TXT",
                  "-  (not written: 3000 bytes, over --max-size (1024 bytes))") +
             line(l.at[2], "lh1", 600, "ok", "BIN.DAT", d + "BIN.DAT") +
             summary("a.lzh", 2, 0, 0, 0, 0, l.bytes.size(), 0, 0, 1),
         "",
         3,
         {{d + "FOO.TXT", FOO}, {d + "BIN.DAT", BIN}}},
        {"a member of the limit's size",
         {"-q", "--max-size", "3000", "a.lzh"},
         {{"a.lzh", l.bytes}},
         summary("a.lzh", 3, 0, 0, 0, 0, l.bytes.size()),
         "",
         0,
         {{d + "FOO.TXT", FOO}, {d + "TEXT.TXT", BODY}, {d + "BIN.DAT", BIN}}},
        {"the archive inside a member over the limit stays inside",
         {"--max-size=1k", "o.lzh"},
         {{"o.lzh", outer.bytes}},
         headline("o.lzh") +
             line(0, "lh0", inner.size(), "unwritten", "INNER.LZH",
                  "-  (not written: " + std::to_string(inner.size()) +
                      " bytes, over --max-size (1024 bytes))") +
             line(33 + l.at[0], "lh0", 13, "inside", "FOO.TXT", "-") +
             line(33 + l.at[1], "lh1", 3000, "inside", "TEXT.TXT", "-") +
             line(33 + l.at[2], "lh1", 600, "inside", "BIN.DAT", "-") +
             line(outer.at[1], "lh0", 13, "ok", "FOO.TXT", "o.lzh.rescued/FOO.TXT") +
             summary("o.lzh", 1, 0, 0, 3, 0, outer.bytes.size(), 0, 0, 1),
         "",
         3,
         {{"o.lzh.rescued/FOO.TXT", FOO}}},
        {"a damaged member over the limit keeps no output, and says why",
         {"--max-size=1K", "a.lzh"},
         {{"a.lzh", hit}},
         headline("a.lzh") + line(l.at[0], "lh0", 13, "ok", "FOO.TXT", d + "FOO.TXT") +
             line(l.at[1], "lh1", 3000, "damaged", "TEXT.TXT",
                  "-  (decoding runs past the packed data; not written: 3000 bytes, over "
                  "--max-size (1024 bytes); 0 of 3000 bytes good)") +
             line(l.at[2], "lh1", 600, "ok", "BIN.DAT", d + "BIN.DAT") +
             summary("a.lzh", 2, 1, 0, 0, 0, l.bytes.size(), 0, 0, 1),
         "",
         3,
         {{d + "FOO.TXT", FOO}, {d + "BIN.DAT", BIN}}},
        {"a dry run writes nothing, so nothing is over the limit",
         {"-n", "-q", "--max-size=0", "a.lzh"},
         {{"a.lzh", l.bytes}},
         summary("a.lzh", 3, 0, 0, 0, 0, l.bytes.size()),
         "",
         0,
         {}},
    };
    for (const row& r : rows) check(r);
    for (const char* bad : {"1x", "K", "1KB", "-1", "18446744073709551616", "17179869184G"})
        check({bad,
               {std::string("--max-size=") + bad, "a.lzh"},
               {{"a.lzh", l.bytes}},
               "",
               std::string("dov-rescue: invalid size '") + bad + "'\n" + usage,
               3,
               {}});
}

#ifndef _WIN32
// The free space is that of the output folder's own file system: on a small one, the member
// that cannot fit is not begun, and the next one is written. A tmpfs needs root.
TEST(Rescue, AMemberLargerThanTheFreeSpaceIsNotWritten) {
    std::string dir = cli::make_temp_dir();
    const std::string small = dir + "/small";
    fs::create_directory(small);
    if (geteuid() != 0 || mount("dov-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        cli::remove_tree(dir);
        GTEST_SKIP() << "needs root, to mount a tmpfs of 1 MB";
    }
    const std::string big_data(2 << 20, 'x');
    const layout l = lay_out({lzh::stored("BIG.DAT", big_data), lzh::stored("FOO.TXT", FOO)});
    cli::write_file(dir + "/a.lzh", l.bytes);
    struct statvfs before;
    ASSERT_EQ(statvfs(small.c_str(), &before), 0);
    const uint64_t free = static_cast<uint64_t>(before.f_bavail) * before.f_frsize;
    cli::result got = rescue(dir, {"-o", "small/out", "a.lzh"});
    EXPECT_EQ(without_time(got.out),
              headline("a.lzh") +
                  line(l.at[0], "lh0", 2 << 20, "unwritten", "BIG.DAT",
                       "-  (not written: 2097152 bytes, more than the " + std::to_string(free) +
                           " bytes free)") +
                  line(l.at[1], "lh0", 13, "ok", "FOO.TXT", "small/out/FOO.TXT") +
                  summary("a.lzh", 1, 0, 0, 0, 0, l.bytes.size(), 0, 0, 1));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(described(tree(small)), described({{"out/FOO.TXT", FOO}}));
    umount(small.c_str());
    cli::remove_tree(dir);
}
#endif

// Archives stored in one another: with --nested every level is written, up to a budget of four
// times the file's size plus 4 MB for all the members inside others; the rest are skipped, as
// the member around each holds it already.
TEST(Rescue, NestedMembersShareABudget) {
    std::vector<std::string> levels = {
        lzh::archive({lzh::stored("CORE.DAT", lzh::random_bytes(9, 300000))})};
    for (int i = 1; i <= 20; ++i)
        levels.push_back(
            lzh::archive({lzh::stored("L" + std::to_string(i) + ".LZH", levels.back())}));
    const std::string& file = levels.back();
    uint64_t left = 4 * file.size() + (4u << 20);
    std::string out = headline("o.lzh");
    cli::files written;
    int ok = 0, skipped = 0;
    // Each level's header follows the one around it.
    size_t at = 0;
    for (int i = 20; i >= 0; --i) {
        const std::string name = i == 0 ? "CORE.DAT" : "L" + std::to_string(i) + ".LZH";
        const std::string data = i == 0 ? lzh::random_bytes(9, 300000) : levels[i - 1];
        const bool nested = i < 20;
        if (nested && data.size() > left) {
            out += line(at, "lh0", data.size(), "skipped", name,
                        "-  (nested output past its budget: the member around it holds it)");
            ++skipped;
        } else {
            if (nested) left -= data.size();
            out += line(at, "lh0", data.size(), "ok", name, "o.lzh.rescued/" + name);
            written.push_back({"o.lzh.rescued/" + name, data});
            ++ok;
        }
        at += levels[i].size() - data.size(); // the header
    }
    ASSERT_GT(skipped, 0);
    out += summary("o.lzh", ok, 0, 0, 0, 0, file.size(), 0, 0, 0, 0, skipped);
    check({"twenty levels", {"--nested", "o.lzh"}, {{"o.lzh", file}}, out, "", 0, written});
}

// Sizes of 64 bits (extension 0x42) past the end of the file or near 2^64 wrap nowhere: the
// member that verifies claims the bytes that its decoding read, never its declared span, and
// the member behind it is found.
TEST(Rescue, SixtyFourBitSizesPastTheEndOfTheFile) {
    auto le64 = [](uint64_t v) {
        return lzh::le32(static_cast<uint32_t>(v)) + lzh::le32(static_cast<uint32_t>(v >> 32));
    };
    for (const uint64_t packed : {uint64_t{1} << 40, uint64_t{1} << 60, UINT64_MAX}) {
        const lzh::member text = lzh::packed("TEXT.TXT", BODY);
        lzh::layout wide;
        wide.extensions = {{0x42, le64(packed) + le64(BODY.size())}};
        const std::string first = lzh::header_at_level(text, wide) + text.data;
        const std::string bytes = first + lzh::archive({lzh::stored("FOO.TXT", FOO)});
        const std::string d = "a.lzh.rescued/", name = "packed size " + std::to_string(packed);
        check({name.c_str(),
               {"a.lzh"},
               {{"a.lzh", bytes}},
               headline("a.lzh") + line(0, "lh1", 3000, "ok", "TEXT.TXT", d + "TEXT.TXT") +
                   line(first.size(), "lh0", 13, "ok", "FOO.TXT", d + "FOO.TXT") +
                   summary("a.lzh", 2, 0, 0, 0, 0, bytes.size()),
               "",
               0,
               {{d + "TEXT.TXT", BODY}, {d + "FOO.TXT", FOO}}});
    }
}

// The output folder is checked before anything is read, and only one that is the user's alone
// is written into: another user's folder, or one that others may write into, could be swapped
// for a link into the user's own files while the members go in.
TEST(Rescue, TheOutputFolderIsTheUsersAlone) {
    const layout l = lay_out(sample_members());
    auto table = [&l](const std::string& d) {
        return headline("a.lzh") + line(l.at[0], "lh0", 13, "ok", "FOO.TXT", d + "FOO.TXT") +
               line(l.at[1], "lh1", 3000, "ok", "TEXT.TXT", d + "TEXT.TXT") +
               line(l.at[2], "lh1", 600, "ok", "BIN.DAT", d + "BIN.DAT") +
               summary("a.lzh", 3, 0, 0, 0, 0, l.bytes.size());
    };
    const std::vector<row> rows = {
        {"a regular file named as the folder",
         {"-o", "out", "a.lzh"},
         {{"a.lzh", l.bytes}, {"out", "mine\n"}},
         "",
         cli::posix_or_windows<std::string>("dov-rescue: out: Not a directory\n",
                                            "dov-rescue: out: Directory name invalid\n"),
         3,
         {}},
        {"the default folder is a link",
         {"a.lzh"},
         {{"a.lzh", l.bytes}, {"elsewhere/KEEP", "k"}, {"a.lzh.rescued", "-> elsewhere"}},
         "",
         "dov-rescue: a.lzh.rescued: Too many levels of symbolic links\n",
         3,
         {}},
        {"a folder named with -o may be a link",
         {"-o", "link", "a.lzh"},
         {{"a.lzh", l.bytes}, {"real/KEEP", "k"}, {"link", "-> real"}},
         table("link/"),
         "",
         0,
         {{"real/FOO.TXT", FOO}, {"real/TEXT.TXT", BODY}, {"real/BIN.DAT", BIN}}},
    };
    for (const row& r : rows) check(r);

#ifndef _WIN32
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", l.bytes);
    const std::string folder = dir + "/a.lzh.rescued";
    struct refusal {
        const char* name;
        mode_t mode;
        uid_t owner; // 0: the user's own
        gid_t group; // 0: the user's own
        std::string err;
    };
    std::vector<refusal> refusals = {
        {"others may write into it", 0777, 0, 0,
         "dov-rescue: a.lzh.rescued: others may write into the folder (mode 0777)\n"},
        {"a sticky folder that all may write into", 01777, 0, 0,
         "dov-rescue: a.lzh.rescued: others may write into the folder (mode 1777)\n"},
    };
    // An id that no account or group has: the message names the owner by number.
    constexpr uint32_t STRANGER = 54321;
    if (geteuid() == 0 && getpwuid(STRANGER) == nullptr) {
        refusals.push_back(
            {"another user's folder", 0755, STRANGER, 0,
             "dov-rescue: a.lzh.rescued: the folder belongs to user 54321, not to you\n"});
        refusals.push_back(
            {"a group of others may write into it", 0775, 0, STRANGER,
             "dov-rescue: a.lzh.rescued: others may write into the folder (mode 0775)\n"});
    } else {
        std::printf("[ SKIPPED  ] another user's folder: needs root, and uid 54321 free\n");
    }
    for (const refusal& r : refusals) {
        fs::create_directory(folder);
        ASSERT_EQ(chmod(folder.c_str(), r.mode), 0);
        const uid_t owner = r.owner != 0 ? r.owner : static_cast<uid_t>(-1);
        const gid_t group = r.group != 0 ? r.group : static_cast<gid_t>(-1);
        ASSERT_EQ(chown(folder.c_str(), owner, group), 0);
        cli::result got = rescue(dir, {"a.lzh"});
        EXPECT_EQ(got.out, "") << r.name;
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(got.status, 3) << r.name;
        EXPECT_TRUE(fs::is_empty(folder)) << r.name;
        fs::remove_all(folder);
    }

    // A new folder and its files get what the umask leaves, as mkdir and cp would give them.
    const mode_t before = umask(027);
    cli::result got = rescue(dir, {"-q", "a.lzh"});
    umask(before);
    EXPECT_EQ(got.status, 0);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((folder + "/TEXT.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    cli::remove_tree(dir);
#endif
}

#ifndef _WIN32
// The folder swapped for a link while the run goes on (as another user could in a folder that
// others may write into): the members that come after still go into the folder that was checked.
// The second file is standard input, so that the swap happens while the run waits for it.
TEST(Rescue, AFolderSwappedForALinkMeanwhileKeepsTheMembers) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/one.lzh", lzh::archive({lzh::stored("ONE.TXT", "one\n")}));
    const std::string two = lzh::archive({lzh::stored("TWO.TXT", "two\n")});
    fs::create_directory(dir + "/target");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(feed[0], 0);
        close(feed[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "-o", "out", "one.lzh", "-",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; ++i) {
        seen = cli::exists(dir + "/out/ONE.TXT");
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::rename(dir + "/out", dir + "/moved");
    fs::create_directory_symlink("target", dir + "/out");
    EXPECT_EQ(write(feed[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(described(tree(dir + "/moved")),
              described({{"ONE.TXT", "one\n"}, {"TWO.TXT", "two\n"}}));
    EXPECT_TRUE(tree(dir + "/target").empty());
    cli::remove_tree(dir);
}
#endif

#ifndef _WIN32
// Every component of the output folder's path is opened inside the last without following a
// link: a link is followed only when it belongs to the user or to root, and a folder on the way
// that others may write into (unless it is sticky) is refused, before the file is read. Another
// user's links are planted with lchown where the suite runs as root.
TEST(Rescue, TheOutputFolderIsReachedSafely) {
    const layout l = lay_out(sample_members());
    const struct passwd* nobody = getpwnam("nobody");
    const bool other_user = geteuid() == 0 && nobody != nullptr;
    if (!other_user)
        std::printf("[ SKIPPED  ] another user's links: needs root, and a user 'nobody'\n");
    struct refusal {
        const char* name;
        bool other_user; // needs another user's link
        std::vector<std::string> args;
        // Made in the run's folder: "mkdir NAME MODE", "link NAME TARGET" (the user's own),
        // "planted NAME TARGET" (nobody's), "chmod . MODE".
        std::vector<std::vector<std::string>> setup;
        std::string err;
    };
    const std::vector<refusal> refusals = {
        {"a link in a folder that others may write into",
         false,
         {"-o", "shared/out", "a.lzh"},
         {{"mkdir", "shared", "0777"}, {"planted", "shared/out", "../target"}},
         "dov-rescue: shared/out: others may write into shared (mode 0777)\n"},
        {"another user's link in a sticky folder",
         true,
         {"-o", "shared/out", "a.lzh"},
         {{"mkdir", "shared", "01777"}, {"planted", "shared/out", "../target"}},
         "dov-rescue: shared/out: the link out belongs to user nobody, not to you or to root\n"},
        {"another user's link on the way",
         true,
         {"-o", "shared/sub/new", "a.lzh"},
         {{"mkdir", "shared", "01777"}, {"planted", "shared/sub", "../target"}},
         "dov-rescue: shared/sub/new: the link shared/sub belongs to user nobody, not to you or "
         "to root\n"},
        {"the user's link to another user's link",
         true,
         {"-o", "mine/new", "a.lzh"},
         {{"mkdir", "shared", "01777"},
          {"planted", "shared/sub", "../target"},
          {"link", "mine", "shared/sub"}},
         "dov-rescue: mine/new: the link shared/sub belongs to user nobody, not to you or to "
         "root\n"},
        {"the user's link through a folder that others may write into",
         false,
         {"-o", "via", "a.lzh"},
         {{"mkdir", "open", "0777"},
          {"mkdir", "open/inner", "0755"},
          {"link", "via", "open/inner"}},
         "dov-rescue: via: others may write into open (mode 0777)\n"},
        {"links in a loop",
         false,
         {"-o", "one/new", "a.lzh"},
         {{"link", "one", "two"}, {"link", "two", "one"}},
         "dov-rescue: one/new: Too many levels of symbolic links\n"},
        {"the default folder in a folder that others may write into",
         false,
         {"a.lzh"},
         {{"chmod", ".", "0777"}},
         "dov-rescue: a.lzh.rescued: others may write into the current folder (mode 0777)\n"},
    };
    for (const refusal& r : refusals) {
        if (r.other_user && !other_user) continue;
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/a.lzh", l.bytes);
        fs::create_directory(dir + "/target");
        for (const std::vector<std::string>& step : r.setup) {
            const std::string path = dir + "/" + step[1];
            if (step[0] == "mkdir") {
                fs::create_directory(path);
                ASSERT_EQ(chmod(path.c_str(), std::stoul(step[2], nullptr, 8)), 0) << r.name;
            } else if (step[0] == "chmod") {
                ASSERT_EQ(chmod(path.c_str(), std::stoul(step[2], nullptr, 8)), 0) << r.name;
            } else {
                ASSERT_EQ(symlink(step[2].c_str(), path.c_str()), 0) << r.name;
                if (step[0] == "planted") {
                    ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << r.name;
                }
            }
        }
        cli::result got = rescue(dir, r.args);
        EXPECT_EQ(got.out, "") << r.name;
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(got.status, 3) << r.name;
        EXPECT_TRUE(fs::is_empty(dir + "/target")) << r.name;
        EXPECT_FALSE(cli::exists(dir + "/a.lzh.rescued")) << r.name;
        chmod(dir.c_str(), 0700);
        cli::remove_tree(dir);
    }

    // A sticky folder on the way, and the user's link through it, are passed.
    const cli::files members = {{"BIN.DAT", BIN}, {"FOO.TXT", FOO}, {"TEXT.TXT", BODY}};
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", l.bytes);
    fs::create_directories(dir + "/sticky/inner");
    ASSERT_EQ(chmod((dir + "/sticky").c_str(), 01777), 0);
    ASSERT_TRUE(cli::make_link(dir + "/sticky/inner", dir + "/via"));
    for (const char* out : {"sticky/out", "via/out"}) {
        cli::result got = rescue(dir, {"-q", "-o", out, "a.lzh"});
        EXPECT_EQ(got.err, "") << out;
        EXPECT_EQ(got.status, 0) << out;
        EXPECT_EQ(described(tree(dir + "/" + out)), described(members)) << out;
    }
    cli::remove_tree(dir);
}
#endif

// A report that cannot be written is a failure of the run, in every mode.
TEST(Rescue, AFailedStandardOutputEndsWithStatus3) {
    const layout l = lay_out(sample_members());
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", l.bytes);
    cli::options failing;
    failing.failing_output = true;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "a.lzh"}, {"-n", "--json", "a.lzh"}})
        EXPECT_EQ(rescue(dir, args, failing).status, 3) << args[1];
    cli::remove_tree(dir);
}

// Waits until the program has made its temporary file in folder.
bool temporary_seen(const std::string& folder) {
    for (int i = 0; i < 5000; ++i) {
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().extension() == ".tmp") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

#ifdef _WIN32
BOOL WINAPI let_pass(DWORD) {
    return TRUE;
}
#endif

// Interrupted while it decodes, the program leaves no temporary file behind: by any signal that
// ends it on POSIX, by Ctrl-C on Windows (the one console event that Wine delivers).
TEST(Rescue, NoTemporaryFileOutlivesASignal) {
    std::string dir = cli::make_temp_dir();
    // A stored member of 1 GB in a sparse file takes long enough to copy.
    lzh::member big = lzh::stored("BIG.DAT", "");
    big.packed_size = big.original_size = 1 << 30;
    big.crc = 0;
    const std::string header = lzh::header(big);
    sparse_file(dir + "/big.img",
                {{0, header}, {header.size() + (1 << 30) - 1, std::string(1, '\0')}});
#ifdef _WIN32
    // Ctrl-C reaches every process of a console: a console of the test's own, which the test
    // itself lets pass.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    SetConsoleCtrlHandler(let_pass, TRUE);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = start.hStdError = null;
    std::string command = std::string("\"") + DOV_RESCUE_PROGRAM + "\" big.img";
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(DOV_RESCUE_PROGRAM, command.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, dir.c_str(), &start, &process));
    const bool seen = temporary_seen(dir + "/big.img.rescued");
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(null);
    SetConsoleCtrlHandler(let_pass, FALSE);
    FreeConsole();
    EXPECT_TRUE(seen);
    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    EXPECT_TRUE(tree(dir + "/big.img.rescued").empty());
#else
    // Each signal that ends a program, and SIGHUP where nohup had it ignored (the run goes on
    // until SIGTERM ends it).
    const struct {
        int ignored, sent, ending;
    } cases[] = {{0, SIGTERM, SIGTERM}, {0, SIGINT, SIGINT},       {0, SIGHUP, SIGHUP},
                 {0, SIGQUIT, SIGQUIT}, {0, SIGUSR1, SIGUSR1},     {0, SIGUSR2, SIGUSR2},
                 {0, SIGALRM, SIGALRM}, {0, SIGXCPU, SIGXCPU},     {0, SIGVTALRM, SIGVTALRM},
                 {0, SIGPIPE, SIGPIPE}, {SIGHUP, SIGHUP, SIGTERM}, {SIGINT, SIGINT, SIGTERM}};
    for (const auto& c : cases) {
        fs::remove_all(dir + "/big.img.rescued");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            if (c.ignored != 0) signal(c.ignored, SIG_IGN);
            execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "big.img", static_cast<char*>(nullptr));
            _exit(127);
        }
        const bool seen = temporary_seen(dir + "/big.img.rescued");
        kill(pid, c.sent);
        if (c.ending != c.sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, c.ending);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(seen) << c.sent;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ending) << c.sent << " " << status;
        EXPECT_TRUE(tree(dir + "/big.img.rescued").empty()) << c.sent;
    }
#endif
    cli::remove_tree(dir);
}

#ifndef _WIN32
// A file that changes while it is read (a disk still mounted, a log, a piece of an image still
// being acquired) gives no complete pass: the run says so with both sizes, and its status is 3.
// The run is stopped while it copies a member, and the file grows or gets a new modification
// time meanwhile.
TEST(Rescue, AFileThatChangesDuringTheRunIsReported) {
    std::string dir = cli::make_temp_dir();
    lzh::member big = lzh::stored("BIG.DAT", "");
    big.packed_size = big.original_size = 128 << 20;
    big.crc = 0;
    const std::string header = lzh::header(big);
    const int64_t size = static_cast<int64_t>(header.size()) + (128 << 20);
    // The scan reads on to the end as it is then; a split image's pieces are watched one by one.
    const struct {
        const char* change;
        const char* given;   // the FILE named
        const char* changed; // the file changed
        int64_t was, is, scanned;
    } cases[] = {
        {"grown", "big.img", "big.img", size, size + 512, size + 512},
        {"touched", "big.img", "big.img", size, size, size},
        {"piece touched", "big.001", "big.002", 1000, 1000, size + 1000},
        {"piece grown", "big.001", "big.002", 1000, 1512, size + 1000},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir + "/out.rescued");
        for (const char* name : {"big.img", "big.001", "big.002"}) fs::remove(dir + "/" + name);
        const std::string given = dir + "/" + c.given, changed = dir + "/" + c.changed;
        sparse_file(given, {{0, header}, {size - 1, std::string(1, '\0')}});
        if (given != changed) cli::write_file(changed, std::string(1000, 'p'));
        const timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, changed.c_str(), old, 0), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            dup2(open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "-q", "-o", "out.rescued", c.given,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const bool seen = temporary_seen(dir + "/out.rescued");
        kill(pid, SIGSTOP);
        if (std::string(c.change).find("grown") != std::string::npos) {
            std::ofstream(changed, std::ios::binary | std::ios::app) << std::string(512, 'x');
        } else {
            const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            utimensat(AT_FDCWD, changed.c_str(), now, 0);
        }
        kill(pid, SIGCONT);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(seen) << c.change;
        EXPECT_EQ(cli::read_file(dir + "/err.txt"),
                  "dov-rescue: " + std::string(c.changed) +
                      ": changed while it was read: " + std::to_string(c.was) +
                      " bytes at the start, " + std::to_string(c.is) + " bytes at the end\n")
            << c.change;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.change << " " << status;
        EXPECT_EQ(without_time(cli::read_file(dir + "/out.txt")),
                  summary(c.given, 1, 0, 0, 0, 0, static_cast<size_t>(c.scanned)))
            << c.change;
    }
    cli::remove_tree(dir);
}
#endif

#ifndef _WIN32
// With SIGPIPE ignored (as some shells leave it), a reader that has gone ends the run through the
// write that fails: the rebuilt archive's temporary file goes too.
TEST(Rescue, NoTemporaryFileOutlivesAReaderThatHasGone) {
    std::vector<lzh::member> many;
    for (int i = 0; i < 40; ++i) many.push_back(lzh::stored("F" + std::to_string(i) + ".TXT", "x"));
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive(many));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(ends[1], 1);
        signal(SIGPIPE, SIG_IGN);
        execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "-n", "--rebuild=clean.lzh", "a.lzh",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind("clean.lzh", 0), std::string::npos)
            << entry.path();
    cli::remove_tree(dir);
}
#endif

// Written files take the header's DOS date and time as local time; an impossible date, or
// --no-dates, leaves the time of writing.
TEST(Rescue, ModificationTimesFromTheHeader) {
    lzh::member odd = lzh::stored("ODD.TXT", "odd");
    odd.date = 0x12c0; // day 0
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("FOO.TXT", FOO), odd}));
    EXPECT_EQ(rescue(dir, {"-q", "a.lzh"}).status, 0);
    EXPECT_EQ(rescue(dir, {"-q", "--no-dates", "-o", "plain", "a.lzh"}).status, 0);
    struct tm t = {};
    t.tm_year = 89;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 30;
    t.tm_isdst = -1;
    const time_t stamp = mktime(&t);
    auto modified = [&dir](const std::string& name) {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0 ? st.st_mtime : time_t{-1};
    };
    const time_t recent = time(nullptr) - 3600;
    EXPECT_EQ(modified("a.lzh.rescued/FOO.TXT"), stamp);
    EXPECT_GT(modified("a.lzh.rescued/ODD.TXT"), recent);
    EXPECT_GT(modified("plain/FOO.TXT"), recent);
    cli::remove_tree(dir);
}

// ---- Archives of every level and method, as the system's lha writes them ----

// The files of a small tree, from a seeded generator: a line of text, binary noise in a folder,
// an empty file and text long enough for several blocks; and an empty folder.
const cli::files TREE = {{"a.txt", "a\n"},
                         {"sub/b.bin", lzh::random_bytes(41, 5000)},
                         {"zero.txt", ""},
                         {"big.txt", text(230000, 42)}};

void write_tree(const std::string& folder) {
    for (const auto& [name, bytes] : TREE) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        cli::write_file(folder + "/" + name, bytes);
    }
}

cli::files sorted(cli::files all) {
    std::sort(all.begin(), all.end());
    return all;
}

// Another reader's verdict on an archive: 0 when it tests clean.
int outside_test(const std::string& dir, const std::string& reader, const std::string& archive) {
    const std::string command = reader == "lhasa" ? "lhasa t " + archive + " >/dev/null"
                                : reader == "7zz" ? "7zz t " + archive + " >/dev/null"
                                                  : "bsdtar -xOf " + archive + " >/dev/null";
    return cli::run_shell(dir, command).status;
}

// The offset, data offset and packed size of each member that a dry run reports, in order.
struct found_member {
    size_t offset, data, packed;
    std::string path;
};
std::vector<found_member> members_found(const std::string& dir, const std::string& file) {
    std::vector<found_member> all;
    std::istringstream lines(rescue(dir, {"--json", "-n", file}).out);
    static const std::regex MEMBER(
        "\"offset\": ([0-9]+), \"data\": ([0-9]+),.*\"path\": \"([^\"]*)"
        "\", \"comment\": [^,]*, \"size\": [0-9]+, \"packed\": ([0-9]+)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, MEMBER))
            all.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[4]), m[3]});
    return all;
}

TEST(RescueLevels, ArchivesOfEveryLevelAndMethod) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    fs::create_directory(dir + "/in/empty");
    std::vector<std::string> readers;
    for (const char* r : {"lhasa", "7zz", "bsdtar"})
        if (installed(r)) readers.push_back(r);
    for (const char* level : {"0", "1", "2"}) {
        for (const char* method : {"z", "o5", "o6", "o7"}) {
            const std::string options = std::string(level) + method;
            const std::string archive = "l" + options + ".lzh";
            SCOPED_TRACE(archive);
            ASSERT_EQ(
                cli::run_shell(dir + "/in", "jlha a" + options + " ../" + archive +
                                                " a.txt sub zero.txt big.txt empty >/dev/null")
                    .status,
                0);
            cli::result got =
                rescue(dir, {"-q", "-o", "out-" + options, "--rebuild=clean-" + archive, archive});
            EXPECT_EQ(got.status, 0) << got.out << got.err;
            // Every file at its stored path, the empty folder too.
            EXPECT_EQ(described(tree(dir + "/out-" + options)), described(sorted(TREE)));
            EXPECT_TRUE(fs::is_directory(dir + "/out-" + options + "/empty"));
            for (const std::string& r : readers) {
                EXPECT_EQ(outside_test(dir, r, archive), 0) << r;
                EXPECT_EQ(outside_test(dir, r, "clean-" + archive), 0) << r << " rebuilt";
            }
        }
    }
    cli::remove_tree(dir);
}

// The damaged forms of real archives of levels 1 and 2 with block methods: every member whose
// header and data are intact comes out, and nothing else.
TEST(RescueLevels, DamagedArchivesOfLevels1And2) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    for (const char* options : {"1o5", "2o5", "1o7", "2o6"}) {
        const std::string archive = std::string("l") + options + ".lzh";
        SCOPED_TRACE(archive);
        ASSERT_EQ(cli::run_shell(dir + "/in", "jlha a" + std::string(options) + " ../" + archive +
                                                  " a.txt sub zero.txt big.txt >/dev/null")
                      .status,
                  0);
        const std::string sound = cli::read_file(dir + "/" + archive);
        const std::vector<found_member> at = members_found(dir, archive);
        ASSERT_EQ(at.size(), 5u); // a.txt, sub/, sub/b.bin, zero.txt, big.txt
        const found_member& bin = at[2];
        const found_member& big = at[4];
        ASSERT_EQ(big.path, "big.txt");

        std::string first_gone = sound;
        first_gone.replace(0, 8, 8, '\xff');
        // The second file's check: the sum at level 1, the header CRC's first byte at level 2.
        std::string wrong_check = sound;
        wrong_check[bin.offset + (options[0] == '1' ? 1 : 27)] ^= 0x55;
        const std::string noise = lzh::random_bytes(43, 3001);
        const std::string twice = noise + sound + noise.substr(0, 777) + sound + noise;
        const std::string cut = sound.substr(0, big.data + big.packed / 2);
        std::string hit = sound;
        hit[bin.data + bin.packed / 2] ^= 0x10;

        cli::files all = TREE, but_first(TREE.begin() + 1, TREE.end());
        cli::files doubled = TREE;
        for (const auto& [name, bytes] : TREE) {
            const size_t dot = name.rfind('.');
            doubled.emplace_back(name.substr(0, dot) + "~1" + name.substr(dot), bytes);
        }
        cli::files without_big(TREE.begin(), TREE.end() - 1);
        cli::files bin_damaged = TREE;
        bin_damaged[1].first += ".damaged";
        const struct {
            const char* name;
            std::string bytes;
            int status;
            int ok, damaged, truncated, directories; // sub/ is a directory entry
            cli::files written;                      // big.txt.damaged is checked apart
        } cases[] = {
            {"the first header overwritten", first_gone, 0, 3, 0, 0, 1, but_first},
            {"a wrong header check", wrong_check, 0, 4, 0, 0, 1, all},
            {"twice in noise", twice, 0, 8, 0, 0, 2, doubled},
            {"cut inside the last member", cut, 1, 3, 0, 1, 1, without_big},
            {"one member's data hit", hit, 1, 3, 1, 0, 1, bin_damaged},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            cli::remove_tree(dir + "/out");
            cli::write_file(dir + "/d.img", c.bytes);
            cli::result got = rescue(dir, {"-q", "-o", "out", "d.img"});
            EXPECT_EQ(without_time(got.out), summary("d.img", c.ok, c.damaged, c.truncated, 0, 0,
                                                     c.bytes.size(), 0, 0, 0, 0, 0, c.directories));
            EXPECT_EQ(got.status, c.status);
            cli::files written = tree(dir + "/out");
            // A failed member's file has its size, and every byte that its map calls good is
            // the member's own.
            for (const auto& [name, original] : {TREE[3], TREE[1]}) {
                const std::string* part = cli::file_named(written, name + ".damaged");
                const std::string* map = cli::file_named(written, name + ".damaged.map");
                if (part == nullptr) continue;
                ASSERT_NE(map, nullptr);
                EXPECT_EQ(part->size(), original.size());
                const size_t good = good_bytes(*part, original, *map);
                EXPECT_TRUE(c.truncated == 0 || good > 0);
                written.erase(std::find_if(written.begin(), written.end(),
                                           [&](const auto& w) { return &w.second == map; }));
                if (c.truncated > 0) {
                    written.erase(std::find_if(written.begin(), written.end(), [&](const auto& w) {
                        return w.first == name + ".damaged";
                    }));
                } else {
                    for (auto& w : written)
                        if (w.first == name + ".damaged") w.second = original;
                }
            }
            cli::files expected = c.written;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(described(written), described(expected));
        }
        // Rebuilt from both copies, the archive holds each member under the name its file got,
        // so that another reader, and a rescue of it, gives the same files.
        cli::write_file(dir + "/d.img", twice);
        cli::remove_tree(dir + "/again");
        std::remove((dir + "/clean.lzh").c_str());
        EXPECT_EQ(rescue(dir, {"-q", "-n", "--rebuild=clean.lzh", "d.img"}).status, 0);
        for (const char* reader : {"lhasa", "7zz"}) {
            if (installed(reader)) {
                EXPECT_EQ(outside_test(dir, reader, "clean.lzh"), 0) << reader;
            }
        }
        EXPECT_EQ(rescue(dir, {"-q", "-o", "again", "clean.lzh"}).status, 0);
        EXPECT_EQ(described(tree(dir + "/again")), described(sorted(doubled)));
    }
    cli::remove_tree(dir);
}

// A member's data hit, its checks hit, and the file cut inside a member: a run that ends with
// status 0 has given back every file whole, and every other one tells of damage (status 1),
// whatever the level and the method.
TEST(RescueLevels, NoDamageEndsWithStatus0) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    std::multiset<std::string> whole;
    for (const auto& entry : TREE) whole.insert(entry.second);
    for (const char* options : {"0o5", "0o7", "1o5", "1o6", "2o5", "2o7"}) {
        const std::string archive = std::string("l") + options + ".lzh";
        SCOPED_TRACE(archive);
        ASSERT_EQ(cli::run_shell(dir + "/in", "jlha a" + std::string(options) + " ../" + archive +
                                                  " a.txt sub/b.bin zero.txt big.txt >/dev/null")
                      .status,
                  0);
        const std::string sound = cli::read_file(dir + "/" + archive);
        const std::vector<found_member> at = members_found(dir, archive);
        ASSERT_EQ(at.size(), 4u);
        std::vector<std::pair<std::string, std::string>> damaged;
        const int level = options[0] - '0';
        for (const found_member& m : {at[1], at[3]}) {
            const size_t base = static_cast<uint8_t>(sound[m.offset]);
            const size_t crc = level == 2
                                   ? m.offset + 21
                                   : m.offset + 22 + static_cast<uint8_t>(sound[m.offset + 21]);
            std::vector<size_t> hits = {
                m.data, m.data + 7, m.data + m.packed / 2, m.data + m.packed - 1, crc, crc + 1};
            if (level < 2) hits.push_back(m.offset + 1);     // the sum
            if (level == 1) hits.push_back(m.offset + base); // the first extended header's size
            if (level > 0) hits.push_back(m.offset + 3);     // a method byte
            for (size_t size = 7; size < 15; ++size) hits.push_back(m.offset + size);
            for (size_t i : hits) {
                std::string hit = sound;
                hit[i] ^= 0x55;
                damaged.emplace_back("byte " + std::to_string(i) + " hit", hit);
            }
        }
        for (size_t k : {1, 2, 100, 1000})
            damaged.emplace_back("cut " + std::to_string(k) + " bytes into big.txt",
                                 sound.substr(0, at[3].data + k));
        for (const auto& [what, bytes] : damaged) {
            SCOPED_TRACE(what);
            cli::remove_tree(dir + "/out");
            cli::write_file(dir + "/d.img", bytes);
            cli::result got = rescue(dir, {"-q", "-o", "out", "d.img"});
            std::multiset<std::string> out;
            for (const auto& entry : tree(dir + "/out")) out.insert(entry.second);
            if (got.status == 0)
                EXPECT_TRUE(std::includes(out.begin(), out.end(), whole.begin(), whole.end()));
            else
                EXPECT_EQ(got.status, 1) << got.out << got.err;
        }
    }
    cli::remove_tree(dir);
}

// Two copies of an archive rescued together, and rebuilt: the second copy's members stand in the
// rebuilt archive under the names their files got ("a~1.txt"), and every other reader reads every
// member of it and extracts the very files of the rescue. Level 3, which jlha does not write, a
// Unix mode of a link on a member with data (which unar would make a link), and what Amiga
// archivers write (after whose folders of "-lh0-" lhasa would stop) are built by hand.
TEST(RescueLevels, RebuiltArchivesReadByOtherReaders) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    lzh::layout three;
    three.level = 3;
    three.extensions = {{0x02, "d\xff"}};
    lzh::layout link2;
    link2.extensions = {{0x50, lzh::le16(0120777)}};
    lzh::member link0 = lzh::stored("link0.txt", "target0");
    link0.extra = std::string("U\0", 2) + lzh::le32(613230330) + lzh::le16(0120777) +
                  lzh::le16(1000) + lzh::le16(1000);
    const std::string level3 =
        lzh::header_at_level(lzh::stored("three.txt", "three\n"), three) + "three\n" + '\0';
    const std::string links = lzh::header_at_level(lzh::stored("link2.txt", "target2"), link2) +
                              "target2" + lzh::header(link0) + "target0" + '\0';
    // An Amiga archiver's comments after the names and its folders of "-lh0-", at levels 0 to 2.
    lzh::layout amiga1;
    amiga1.level = 1;
    amiga1.os = 'A';
    lzh::layout amiga2;
    amiga2.os = 'A';
    const std::string amiga =
        lzh::header_at_level(lzh::stored(std::string("ReadMe\0a comment", 16), "read me\n"),
                             amiga1) +
        "read me\n" + lzh::header(lzh::stored("docs/", "")) +
        lzh::header_at_level(lzh::stored("pics/", ""), amiga2) +
        lzh::header_at_level(lzh::stored(std::string("Two\0another", 11), "two\n"), amiga2) +
        "two\n" + '\0';
    const std::map<std::string, std::string> by_hand = {
        {"level3", level3}, {"links", links}, {"amiga", amiga}};
    for (const std::string tag : {"0o5", "1o6", "2o7", "level3", "links", "amiga"}) {
        SCOPED_TRACE(tag);
        const std::string archive = dir + "/" + tag + ".lzh";
        if (by_hand.count(tag) != 0)
            cli::write_file(archive, by_hand.at(tag));
        else
            ASSERT_EQ(cli::run_shell(dir + "/in", "jlha a" + tag + " " + archive +
                                                      " a.txt sub zero.txt big.txt >/dev/null")
                          .status,
                      0);
        const std::string sound = cli::read_file(archive);
        cli::write_file(dir + "/twice.img", sound + sound);
        const std::string out = "out-" + tag, clean = "clean-" + tag + ".lzh";
        cli::result got = rescue(dir, {"-q", "-o", out, "--rebuild=" + clean, "twice.img"});
        EXPECT_EQ(got.status, 0) << got.out << got.err;
        const cli::files files = tree(dir + "/" + out);
        ASSERT_NE(cli::file_named(files, tag == "level3"  ? "d/three~1.txt"
                                         : tag == "links" ? "link2~1.txt"
                                         : tag == "amiga" ? "ReadMe~1"
                                                          : "a~1.txt"),
                  nullptr);
        const std::string passed = std::to_string(files.size());
        struct reader {
            const char* program;
            std::string test;    // a command that tests every member
            std::string told;    // what it says of them all
            std::string extract; // a command that extracts them into the folder x
        };
        const reader readers[] = {
            {"lhasa", "lhasa t " + clean + " | grep -c Tested", passed + "\n",
             "mkdir x && cd x && lhasa x ../" + clean},
            {"7zz", "7zz t " + clean + " | grep '^Files: '", "Files: " + passed + "\n",
             "7zz x -ox " + clean},
            {"unar", "lsar -t " + clean + " | tail -n 1", "", "unar -q -D -o x " + clean},
        };
        for (const reader& r : readers) {
            // 7-Zip reads no archive of level 3, not even one as its archiver wrote it.
            if (!installed(r.program) || (tag == "level3" && r.test[0] == '7')) continue;
            SCOPED_TRACE(r.program);
            cli::result test = cli::run_shell(dir, r.test);
            EXPECT_EQ(test.status, 0) << test.err;
            // lsar counts the folders too: it says only that none failed.
            if (r.told.empty())
                EXPECT_NE(test.out.find(" 0 failed."), std::string::npos) << test.out;
            else
                EXPECT_EQ(test.out, r.told);
            cli::remove_tree(dir + "/x");
            EXPECT_EQ(cli::run_shell(dir, r.extract + " >/dev/null").status, 0);
            // No link among them: tree shows one as "-> target".
            EXPECT_EQ(described(tree(dir + "/x")), described(files));
        }
    }
    cli::remove_tree(dir);
}

// What Amiga archivers write, built by hand: a comment after a zero byte in a level-1 name, which
// the JSON lines show apart from the name, and "-lh0-" entries of size 0 named with a separator
// at the end, which are folders, at levels 0 and 2.
TEST(RescueLevels, AmigaCommentsAndFolders) {
    lzh::layout one;
    one.level = 1;
    one.os = 'A';
    lzh::layout two;
    two.os = 'A';
    const std::string commented(std::string("ReadMe\0readme_comment", 21));
    const std::vector<std::string> pieces = {
        lzh::header_at_level(lzh::stored(commented, "read me\n"), one) + "read me\n",
        lzh::header(lzh::stored("docs/", "")),
        lzh::header_at_level(lzh::stored("pics/", ""), two),
    };
    std::string file;
    std::vector<size_t> at;
    for (const std::string& p : pieces) {
        at.push_back(file.size());
        file += p;
    }
    const std::string d = "a.lha.rescued/";
    check({"Amiga members",
           {"a.lha"},
           {{"a.lha", file}},
           headline("a.lha") + line(at[0], "lh0", 8, "ok", "ReadMe", d + "ReadMe") +
               line(at[1], "lh0", 0, "ok", "docs/", d + "docs/") +
               line(at[2], "lh0", 0, "ok", "pics/", d + "pics/") +
               summary("a.lha", 1, 0, 0, 0, 0, file.size(), 0, 0, 0, 0, 0, 2),
           "",
           0,
           {{d + "ReadMe", "read me\n"}}});
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lha", file);
    EXPECT_EQ(rescue(dir, {"-q", "a.lha"}).status, 0);
    EXPECT_TRUE(fs::is_directory(dir + "/" + d + "docs"));
    EXPECT_TRUE(fs::is_directory(dir + "/" + d + "pics"));
    std::istringstream lines(rescue(dir, {"-n", "--json", "a.lha"}).out);
    std::string comments;
    static const std::regex COMMENT("\"name\": (\"[^\"]*\").*\"comment\": (null|\"[^\"]*\")");
    std::smatch m;
    for (std::string text; std::getline(lines, text);)
        if (std::regex_search(text, m, COMMENT)) comments += m[1].str() + " " + m[2].str() + "\n";
    EXPECT_EQ(comments, "\"ReadMe\" \"readme_comment\"\n\"docs/\" null\n\"pics/\" null\n");
    cli::remove_tree(dir);
}

// Two saves of an archive, each with 4 KB of noise in its own place of the largest member's
// packed data: the member comes out whole, from one image holding both or from two images given
// together, and the run ends with status 0; saves hit in the same place leave it damaged.
TEST(RescueLevels, TwoDamagedSavesMakeTheMemberWhole) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    for (const char* options : {"0o5", "2o7"}) {
        const std::string archive = std::string("l") + options + ".lzh";
        SCOPED_TRACE(archive);
        ASSERT_EQ(cli::run_shell(dir + "/in", "jlha a" + std::string(options) + " ../" + archive +
                                                  " a.txt sub/b.bin big.txt >/dev/null")
                      .status,
                  0);
        const std::string sound = cli::read_file(dir + "/" + archive);
        const std::vector<found_member> at = members_found(dir, archive);
        ASSERT_EQ(at.size(), 3u);
        const found_member& big = at[2];
        ASSERT_GT(big.packed, 3 * 4096u);
        auto noisy = [&](size_t where, uint32_t seed) {
            std::string save = sound;
            save.replace(big.data + where, 4096, lzh::random_bytes(seed, 4096));
            return save;
        };
        const std::string first = noisy(100, 1), second = noisy(big.packed - 4196, 2),
                          first_again = noisy(100, 3);
        const std::string gap = lzh::random_bytes(4, 1000);
        const std::string method = std::string("lh") + options[2];
        const struct {
            const char* name;
            cli::files given;
            std::vector<std::string> args;
            int status;
            std::string repaired; // the repaired member's report line, or empty
        } cases[] = {
            {"one image holding both",
             {{"d.img", gap + first + gap + second}},
             {"d.img"},
             0,
             line(2 * gap.size() + sound.size() + big.offset, method.c_str(), 230000, "repaired",
                  "big.txt",
                  "out/big.txt  (merged from the copies at " +
                      std::to_string(gap.size() + big.offset) + " and " +
                      std::to_string(2 * gap.size() + sound.size() + big.offset) + ")")},
            {"two images given together",
             {{"a.img", first}, {"b.img", second}},
             {"a.img", "b.img"},
             0,
             line(big.offset, method.c_str(), 230000, "repaired", "big.txt",
                  "out/big.txt  (merged from the copies at " + std::to_string(big.offset) +
                      " of a.img and " + std::to_string(big.offset) + ")")},
            {"hit in the same place", {{"d.img", first + first_again}}, {"d.img"}, 1, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            cli::remove_tree(dir + "/out");
            std::vector<std::string> args = {"-o", "out"};
            for (const auto& [name, bytes] : c.given) cli::write_file(dir + "/" + name, bytes);
            args.insert(args.end(), c.args.begin(), c.args.end());
            cli::result got = rescue(dir, args);
            EXPECT_EQ(got.status, c.status) << got.out << got.err;
            const cli::files written = tree(dir + "/out");
            const std::string* whole = cli::file_named(written, "big.txt");
            if (c.repaired.empty()) {
                EXPECT_EQ(whole, nullptr);
                EXPECT_EQ(got.out.find("repaired  "), std::string::npos) << got.out;
            } else {
                ASSERT_NE(whole, nullptr);
                EXPECT_EQ(*whole, *cli::file_named(TREE, "big.txt"));
                EXPECT_NE(got.out.find(c.repaired), std::string::npos) << got.out;
            }
        }
    }
    cli::remove_tree(dir);
}

// Headers that only some archivers write, built by hand: level 3, a link, a method not decoded
// here, a directory entry, the two level-2 quirks, and a level-0 Unix extension under a wrong sum.
TEST(RescueLevels, RareHeadersBuiltByHand) {
    auto at_level = [](int level) {
        lzh::layout l;
        l.level = level;
        return l;
    };
    lzh::layout three = at_level(3);
    three.extensions = {{0x02, "d"}};
    lzh::member link = lzh::stored("link|target", "");
    lzh::member old = lzh::stored("old.lzs", lzh::random_bytes(44, 50));
    old.method = "-lzs-";
    old.original_size = 100;
    lzh::member folder = lzh::stored("", "");
    folder.method = "-lhd-";
    lzh::layout docs = at_level(2);
    docs.extensions = {{0x02, "docs\xff"}};
    lzh::layout pad = at_level(2);
    pad.total_delta = 1;
    lzh::layout short_total = at_level(2);
    short_total.header_crc = false;
    short_total.total_delta = -2;
    lzh::member unix = lzh::stored("unix.txt", "unix");
    unix.extra = std::string("U\0", 2) + lzh::le32(613230330) + lzh::le16(0100644) +
                 lzh::le16(1000) + lzh::le16(1000);
    unix.sum_delta = 9;
    const std::vector<std::string> pieces = {
        lzh::header_at_level(lzh::stored("three.txt", "three\n"), three) + "three\n",
        lzh::header_at_level(link, at_level(2)),
        lzh::header_at_level(old, at_level(2)) + old.data,
        lzh::header_at_level(folder, docs),
        lzh::header_at_level(lzh::stored("pad.txt", "pad\n"), pad) + "pad\n",
        lzh::header_at_level(lzh::stored("short.txt", "short"), short_total) + "short",
        lzh::header(unix) + "unix",
    };
    std::string file;
    std::vector<size_t> at;
    for (const std::string& p : pieces) {
        at.push_back(file.size());
        file += p;
    }
    const std::string d = "h.lzh.rescued/";
    const row r = {"rare headers",
                   {"h.lzh"},
                   {{"h.lzh", file}},
                   headline("h.lzh") +
                       line(at[0], "lh0", 6, "ok", "d/three.txt", d + "d/three.txt") +
                       line(at[1], "lh0", 0, "link", "link|target", "-  (link to target)") +
                       line(at[2], "lzs", 100, "unsupported", "old.lzs", "-") +
                       line(at[3], "lhd", 0, "ok", "docs/", d + "docs/") +
                       line(at[4], "lh0", 4, "ok", "pad.txt", d + "pad.txt") +
                       line(at[5], "lh0", 5, "ok", "short.txt", d + "short.txt") +
                       line(at[6], "lh0", 4, "ok", "unix.txt", d + "unix.txt") +
                       summary("h.lzh", 4, 0, 0, 0, 0, file.size(), 1, 1, 0, 0, 0, 1),
                   "",
                   1,
                   {{d + "d/three.txt", "three\n"},
                    {d + "pad.txt", "pad\n"},
                    {d + "short.txt", "short"},
                    {d + "unix.txt", "unix"}}};
    check(r);
    // The Unix time of levels 2 and 3, and of a level-0 extension, is the file's.
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/h.lzh", file);
    EXPECT_EQ(rescue(dir, {"-q", "h.lzh"}).status, 1);
    struct stat st;
    for (const char* name : {"d/three.txt", "pad.txt", "unix.txt"}) {
        ASSERT_EQ(stat((dir + "/" + d + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mtime, 613230330) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir + "/" + d + "docs"));
    // The directory header cut by the end of the file: its missing bytes are not taken as zeros.
    const std::string docs_header = pieces[3];
    cli::write_file(dir + "/cut.lzh",
                    file.substr(0, at[1]) + docs_header.substr(0, docs_header.size() - 3));
    cli::result cut = rescue(dir, {"-n", "-v", "cut.lzh"});
    EXPECT_NE(cut.out.find("cut.lzh: 1 recovered"), std::string::npos) << cut.out;
    cli::remove_tree(dir);
}

// An archive sent through a text-mode transfer that made every LF CR LF: read without those CRs,
// every member comes back whole as repaired, at its offset in the file as it is. An archive that
// only looks so (its one LF after a CR) is read as it is.
TEST(RescueLevels, AnArchiveWhoseLFsBecameCRLF) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    write_tree(dir + "/in");
    for (const char* options : {"0o5", "1o6", "2o7"}) {
        SCOPED_TRACE(options);
        const std::string archive = std::string("l") + options + ".lzh";
        ASSERT_EQ(cli::run_shell(dir + "/in", std::string("jlha a") + options + " ../" + archive +
                                                  " a.txt sub/b.bin zero.txt big.txt >/dev/null")
                      .status,
                  0);
        const std::string sound = cli::read_file(dir + "/" + archive);
        std::string sent;
        std::vector<size_t> where; // the offset in the sent file of each offset of the sound one
        for (char c : sound) {
            where.push_back(sent.size());
            if (c == '\n') sent += '\r';
            sent += c;
        }
        cli::write_file(dir + "/sent.lzh", sent);
        cli::remove_tree(dir + "/out");
        cli::result got = rescue(dir, {"-o", "out", "--json", "sent.lzh"});
        EXPECT_EQ(got.status, 0) << got.out << got.err;
        // A member is repaired when its header or data held an LF, else as it was.
        std::string statuses, expected;
        for (const found_member& m : members_found(dir, archive)) {
            const bool lf = sound.find('\n', m.offset) < m.data + m.packed;
            expected += lf ? "\"repaired\" " : "\"ok\" ";
            const std::string at = "\"offset\": " + std::to_string(where[m.offset]) + ",";
            const size_t line = got.out.find(at);
            ASSERT_NE(line, std::string::npos) << at << "\n" << got.out;
            const size_t status = got.out.find("\"status\": ", line);
            statuses += got.out.substr(status + 10, got.out.find(',', status) - status - 10) + " ";
        }
        EXPECT_EQ(statuses, expected) << got.out;
        EXPECT_NE(got.out.find("\"reason\": \"LF had become CR LF\""), std::string::npos);
        EXPECT_NE(got.out.find("\"repaired\": "), std::string::npos);
        EXPECT_EQ(described(tree(dir + "/out")), described(sorted(TREE)));
    }
    // One stored member of DOS text, every LF after a CR already: as it is, it verifies.
    const std::string dos = lzh::archive({lzh::stored("DOS.TXT", "one\r\ntwo\r\n")});
    cli::write_file(dir + "/dos.lzh", dos);
    cli::result got = rescue(dir, {"-q", "-n", "dos.lzh"});
    EXPECT_EQ(without_time(got.out), summary("dos.lzh", 1, 0, 0, 0, 0, dos.size()));
    cli::remove_tree(dir);
}

// The opposite transfer, which dropped the CR of every CR LF: a member whose data lost them is
// tried with CRs put back before its LFs, and the one choice that verifies repairs it.
TEST(Rescue, AMemberWhoseCRsWereDropped) {
    std::string binary = lzh::random_bytes(47, 3000);
    for (size_t at : {100, 2000}) binary.replace(at, 2, "\r\n");
    // A packed member whose data holds one CR LF, found among seeded texts.
    lzh::member packed;
    for (int seed = 0;; ++seed) {
        packed = lzh::packed("T.TXT", text(6000, seed));
        const size_t first = packed.data.find("\r\n");
        if (first != std::string::npos && packed.data.find("\r\n", first + 1) == std::string::npos)
            break;
    }
    const std::string sound = lzh::archive({lzh::stored("S.BIN", binary), packed});
    const size_t header = 29; // of a five-character name
    ASSERT_EQ(sound.substr(0, header).find("\r\n"), std::string::npos);
    ASSERT_EQ(sound.substr(header + 3000, header).find("\r\n"), std::string::npos);
    std::string sent;
    for (size_t i = 0; i < sound.size(); ++i)
        if (!(sound[i] == '\r' && i + 1 < sound.size() && sound[i + 1] == '\n')) sent += sound[i];
    const std::string d = "d.lzh.rescued/";
    const size_t second = header + 3000 - 2;
    check({"CRs dropped",
           {"d.lzh"},
           {{"d.lzh", sent}},
           headline("d.lzh") +
               line(0, "lh0", 3000, "repaired", "S.BIN", d + "S.BIN  (CRs had been dropped)") +
               line(second, "lh1", 6000, "repaired", "T.TXT", d + "T.TXT  (CRs had been dropped)") +
               summary("d.lzh", 0, 0, 0, 0, 0, sent.size(), 0, 0, 0, 2),
           "",
           0,
           {{d + "S.BIN", binary}, {d + "T.TXT", packed.content}}});
    // The last member of an archive, two CRs short: its bytes end before the byte that ends
    // the archive, which is not one of them.
    std::string last = lzh::random_bytes(48, 2000);
    std::replace(last.begin(), last.end(), '\n', 'n');
    for (size_t at : {300, 1500}) last.replace(at, 2, "\r\n");
    const std::string ending = lzh::archive({lzh::stored("L.BIN", last)}) + std::string(1, '\0');
    ASSERT_EQ(ending.substr(0, header).find('\n'), std::string::npos);
    std::string cut;
    for (size_t i = 0; i < ending.size(); ++i)
        if (!(ending[i] == '\r' && i + 1 < ending.size() && ending[i + 1] == '\n'))
            cut += ending[i];
    check({"CRs dropped from the last member",
           {"e.lzh"},
           {{"e.lzh", cut}},
           headline("e.lzh") +
               line(0, "lh0", 2000, "repaired", "L.BIN",
                    "e.lzh.rescued/L.BIN  (CRs had been dropped)") +
               summary("e.lzh", 0, 0, 0, 0, 0, cut.size(), 0, 0, 0, 1),
           "",
           0,
           {{"e.lzh.rescued/L.BIN", last}}});
}

// A block-method member with hundreds of LFs in its packed data that lost its one CR: only the
// LFs up to where the decoding failed can hold it, and the trials that fail early cost little,
// so the repair is found within the work that the run allows. The seed gives a text whose
// packed data hold one CR LF.
TEST(Rescue, ABlockMethodMemberWithManyLFsWhoseCRWasDropped) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    fs::create_directories(dir + "/in");
    const std::string content = text(400000, 6);
    cli::write_file(dir + "/in/LONG.TXT", content);
    ASSERT_EQ(cli::run_shell(dir + "/in", "jlha a0o5 ../t.lzh LONG.TXT > /dev/null").status, 0);
    const std::string sound = cli::read_file(dir + "/t.lzh");
    const size_t pair = sound.find("\r\n");
    ASSERT_NE(pair, std::string::npos) << "jlha packed the text otherwise";
    ASSERT_EQ(sound.find("\r\n", pair + 1), std::string::npos) << "jlha packed the text otherwise";
    std::string sent = sound;
    sent.erase(pair, 1);
    ASSERT_GT(std::count(sent.begin(), sent.end(), '\n'), 150);
    cli::write_file(dir + "/d.lzh", sent);
    const cli::result r = rescue(dir, {"d.lzh"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("repaired   LONG.TXT"), std::string::npos) << r.out;
    EXPECT_TRUE(cli::read_file(dir + "/d.lzh.rescued/LONG.TXT") == content);
    cli::remove_tree(dir);
}

// The OS id in the JSON: none at level 0, a letter as a string, any other byte as its number.
TEST(RescueLevels, TheOsIdIsALetterOrANumber) {
    lzh::layout unix_id, zero_id;
    zero_id.os = 0;
    const std::string file = lzh::archive({lzh::stored("a.txt", "a")}) +
                             lzh::header_at_level(lzh::stored("u.txt", "u"), unix_id) + "u" +
                             lzh::header_at_level(lzh::stored("z.txt", "z"), zero_id) + "z";
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/o.lzh", file);
    std::string ids;
    std::istringstream lines(rescue(dir, {"-n", "--json", "o.lzh"}).out);
    static const std::regex OS("\"os\": ([^,]*),");
    std::smatch m;
    for (std::string text; std::getline(lines, text);)
        if (std::regex_search(text, m, OS)) ids += m[1].str() + " ";
    EXPECT_EQ(ids, "null \"U\" 0 ");
    cli::remove_tree(dir);
}

// A block-method member of any ratio comes back: 20 MB of zeros pack into some hundred bytes.
TEST(RescueLevels, AMemberOfAnyRatio) {
    if (!installed("jlha"))
        GTEST_SKIP() << "jlha (jlha-utils) is not installed: no archive to read";
    const std::string dir = cli::make_temp_dir();
    const std::string zeros(20000000, '\0');
    cli::write_file(dir + "/zero.img", zeros);
    for (const char* options : {"0o5", "2o7"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(
            cli::run_shell(dir, std::string("jlha a") + options + " z.lzh zero.img >/dev/null")
                .status,
            0);
        cli::result got = rescue(dir, {"-q", "-o", "out", "z.lzh"});
        EXPECT_EQ(got.status, 0) << got.out << got.err;
        EXPECT_EQ(cli::read_file(dir + "/out/zero.img"), zeros);
        cli::remove_tree(dir + "/out");
        std::remove((dir + "/z.lzh").c_str());
    }
    cli::remove_tree(dir);
}

} // namespace

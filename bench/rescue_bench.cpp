// dov-rescue --dry-run against what it builds on: "dov -s" over the same file plus "dov -t" over
// the archives embedded in it, on (a) mixed content with archives at odd offsets and (b) random
// bytes, where every candidate is a false one. Runs are interleaved; best and median of each.
//
//   rescue_bench [megabytes]   (default 256; temporary files in /tmp, removed afterwards)
//
// The embedded archives are five of the shared corpus (../shared/corpus beside the repository).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "bench_util.hpp"

namespace {

uint64_t state = 88172645463325252ull;
uint64_t next() {
    return bench::next_random(&state);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run of a command that may end with 0, 1 or 2 (dov-rescue's "none found").
double time_run(const std::vector<std::string>& command) {
    return bench::time_command(command, "", 2);
}

struct timing {
    std::vector<double> runs;
    double best() const { return *std::min_element(runs.begin(), runs.end()); }
    double median() const { return bench::median(runs); }
};

// Text, binary noise and zero runs in blocks of 64 KB, with the archives put in at odd offsets
// spread over the file.
void make_mixed(const std::string& path, size_t megabytes,
                const std::vector<std::string>& archives) {
    std::ofstream out(path, std::ios::binary);
    const size_t total = megabytes << 20;
    const size_t gap = total / (archives.size() + 1);
    size_t written = 0, next_archive = 0;
    std::string block;
    while (written < total) {
        bench::mixed_block(&state, 65536, &block);
        block.resize(65536 - 1 - next() % 4000); // odd sizes put the archives at odd offsets
        out << block;
        written += block.size();
        if (next_archive < archives.size() && written >= gap * (next_archive + 1)) {
            out << archives[next_archive];
            written += archives[next_archive++].size();
        }
    }
}

void make_random(const std::string& path, size_t megabytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t m = 0; m < megabytes; ++m) {
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t v = next();
            for (int k = 0; k < 8; ++k) block[i + k] = static_cast<char>(v >> (8 * k));
        }
        out << block;
    }
}

void report(const char* what, const timing& t) {
    std::printf("  %-34s best %7.3f s  median %7.3f s\n", what, t.best(), t.median());
}

} // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (megabytes < 16) megabytes = 16;
    const std::string corpus = DOV_CORPUS;
    const std::vector<std::string> archive_paths = {
        corpus + "/generated/big.lzh", corpus + "/generated/basic.lzh",
        corpus + "/generated/mixed.lzh", corpus + "/lhasa-suite/lharc113_long.lzh",
        corpus + "/real/CHCOMB.EXE"};
    std::string missing;
    for (const std::string& p : archive_paths)
        if (!std::filesystem::is_regular_file(p)) missing += "  " + p + "\n";
    if (!missing.empty()) {
        std::fprintf(stderr,
                     "rescue_bench: the archives it embeds come from the shared corpus (%s); "
                     "missing:\n%s",
                     corpus.c_str(), missing.c_str());
        return 1;
    }
    std::vector<std::string> archives;
    for (const std::string& p : archive_paths) archives.push_back(read_all(p));
    const std::string mixed = "/tmp/dov-rescue-bench-mixed.bin";
    const std::string random = "/tmp/dov-rescue-bench-random.bin";
    make_mixed(mixed, megabytes, archives);
    make_random(random, megabytes);

    const int runs = 7;
    timing rescue_mixed, scan_mixed, test_embedded, rescue_random, scan_random;
    std::string failed; // the first command that failed, with its arguments
    auto run = [&failed](const std::vector<std::string>& command) {
        double seconds = time_run(command);
        if (seconds < 0 && failed.empty())
            for (const std::string& word : command) failed += (failed.empty() ? "" : " ") + word;
        return seconds;
    };
    for (int i = 0; i < runs && failed.empty(); ++i) {
        scan_mixed.runs.push_back(run({DOV_PROGRAM, "-s", mixed}));
        rescue_mixed.runs.push_back(run({DOV_RESCUE_PROGRAM, "--dry-run", "-q", mixed}));
        double test = 0;
        for (const std::string& p : archive_paths) test += run({DOV_PROGRAM, "-t", p});
        test_embedded.runs.push_back(test);
        scan_random.runs.push_back(run({DOV_PROGRAM, "-s", random}));
        rescue_random.runs.push_back(run({DOV_RESCUE_PROGRAM, "--dry-run", "-q", random}));
    }
    // What was found, so that a fast run that misses members shows.
    std::string found[2];
    for (int k = 0; k < 2; ++k) {
        std::string command =
            std::string(DOV_RESCUE_PROGRAM) + " -n -q " + (k == 0 ? mixed : random);
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char text[512];
            while (std::fgets(text, sizeof text, pipe) != nullptr) found[k] += text;
            pclose(pipe);
        }
    }
    unlink(mixed.c_str());
    unlink(random.c_str());
    if (!failed.empty()) {
        std::fprintf(stderr, "rescue_bench: could not run, or failed: %s\n", failed.c_str());
        return 1;
    }
    std::printf("%zu MB each, %d interleaved runs\n", megabytes, runs);
    std::printf("(a) mixed content, %zu archives embedded:\n  %s", archives.size(),
                found[0].c_str());
    report("dov-rescue --dry-run", rescue_mixed);
    report("dov -s", scan_mixed);
    report("dov -t on the embedded archives", test_embedded);
    std::printf("  ratio rescue / (scan + test): best %.2f  median %.2f  (limit 1.25)\n",
                rescue_mixed.best() / (scan_mixed.best() + test_embedded.best()),
                rescue_mixed.median() / (scan_mixed.median() + test_embedded.median()));
    std::printf("(b) random bytes:\n  %s", found[1].c_str());
    report("dov-rescue --dry-run", rescue_random);
    report("dov -s", scan_random);
    std::printf("  ratio rescue / scan: best %.2f  median %.2f  (limit 1.25)\n",
                rescue_random.best() / scan_random.best(),
                rescue_random.median() / scan_random.median());
    return 0;
}

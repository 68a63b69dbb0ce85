// "dov -t" beside "lhasa t", and "dov -e" beside "lhasa x" into a tmpfs, on the same archives, in
// one run, the runs of the two programs interleaved: the ratio of dov's time to lhasa's, best and
// median.
//
//   lzhuf_bench [archive ...]
//
// By default: 24 MB of this machine's text and 24 MB of its shared libraries, each one "-lh1-"
// member made by the tests' encoder (built once into the build folder), and the corpus archive
// generated/big.lzh.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.hpp"
#include "lzh_builder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t INPUT_SIZE = 24u << 20;

// The archive at path, made from content unless a previous run left it there.
std::string make_archive(const std::string& path, const std::string& name,
                         const std::string& (*content)()) {
    if (fs::exists(path)) return path;
    const std::string& data = content();
    lzh::member m;
    m.name = name;
    m.method = "-lh1-";
    m.content = data;
    m.data = lzh::lzhuf_encode(lzh::lz_parse(data));
    std::ofstream(path, std::ios::binary) << lzh::archive({m});
    return path;
}

const std::string& text_input() {
    static const std::string s = bench::machine_text(INPUT_SIZE);
    return s;
}

const std::string& binary_input() {
    static const std::string s = bench::machine_binary(INPUT_SIZE);
    return s;
}

// The sum of the members' original sizes, from dov's own listing.
double output_bytes(const std::string& archive) {
    std::string command = std::string(DOV_PROGRAM) + " -l '" + archive + "'";
    FILE* pipe = popen(command.c_str(), "r");
    double total = 0;
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        long original;
        if (std::sscanf(line + 7, "%ld /", &original) == 1) total += static_cast<double>(original);
    }
    if (pipe != nullptr) pclose(pipe);
    return total;
}

// An extraction into an empty folder, emptied again afterwards.
double time_extract(const std::vector<std::string>& command, const fs::path& folder) {
    fs::create_directories(folder);
    double t = bench::time_command(command, folder.string());
    fs::remove_all(folder);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> archives(argv + 1, argv + argc);
    if (archives.empty()) {
        archives.push_back(make_archive(BENCH_FOLDER "/bench-text.lzh", "TEXT.TXT", text_input));
        archives.push_back(
            make_archive(BENCH_FOLDER "/bench-binary.lzh", "BINARY.DAT", binary_input));
        if (fs::is_regular_file(DOV_CORPUS "/generated/big.lzh"))
            archives.push_back(DOV_CORPUS "/generated/big.lzh");
        else
            std::fprintf(stderr, "lzhuf_bench: no shared corpus at %s: big.lzh is left out\n",
                         DOV_CORPUS);
    }
    if (bench::time_command({"lhasa", "l", archives[0]}) < 0) {
        std::fprintf(stderr, "lzhuf_bench: lhasa is missing (install the Debian package lhasa)\n");
        return 1;
    }
    const fs::path shm = "/dev/shm/dov-lzhuf-bench-" + std::to_string(getpid());
    const int runs = 9;
    for (const std::string& archive : archives) {
        const std::string absolute = fs::absolute(archive).string();
        double megabytes = output_bytes(absolute) / 1e6;
        std::vector<double> dov_t, lhasa_t, dov_x, lhasa_x;
        for (int i = 0; i < runs; ++i) {
            dov_t.push_back(bench::time_command({DOV_PROGRAM, "-t", absolute}));
            lhasa_t.push_back(bench::time_command({"lhasa", "t", absolute}));
            dov_x.push_back(time_extract({DOV_PROGRAM, "-e", absolute}, shm));
            lhasa_x.push_back(time_extract({"lhasa", "x", absolute}, shm));
        }
        for (const auto* v : {&dov_t, &lhasa_t, &dov_x, &lhasa_x}) {
            if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
                std::fprintf(stderr, "lzhuf_bench: a run on %s failed\n", archive.c_str());
                return 1;
            }
        }
        std::printf("%s: %.1f MB of output, %d interleaved runs each\n", archive.c_str(), megabytes,
                    runs);
        auto line = [&](const char* what, const std::vector<double>& v) {
            double best = *std::min_element(v.begin(), v.end());
            std::printf("  %-8s best %7.1f ms %7.1f MB/s   median %7.1f ms\n", what, best * 1e3,
                        megabytes / best, bench::median(v) * 1e3);
        };
        line("dov -t", dov_t);
        line("lhasa t", lhasa_t);
        line("dov -e", dov_x);
        line("lhasa x", lhasa_x);
        auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
            std::vector<double> r;
            for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
            return r;
        };
        auto ratios = [&](const char* what, const std::vector<double>& a,
                          const std::vector<double>& b) {
            std::printf("  %-20s best %.2f  median %.2f  (time of dov / time of lhasa)\n", what,
                        *std::min_element(a.begin(), a.end()) /
                            *std::min_element(b.begin(), b.end()),
                        bench::median(ratio(a, b)));
        };
        ratios("dov -t / lhasa t:", dov_t, lhasa_t);
        ratios("dov -e / lhasa x:", dov_x, lhasa_x);
    }
    return 0;
}

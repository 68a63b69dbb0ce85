// "dov -t" beside "lhasa t" (a free decoder of the same format) on the same archives, in one run:
// throughput in MB/s of output and the ratio.
//
//   lzhuf_bench [archive ...]   (default: the corpus archive generated/big.lzh)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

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

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> archives(argv + 1, argv + argc);
    if (archives.empty()) archives.push_back(DOV_CORPUS "/generated/big.lzh");
    const bool have_lhasa = bench::time_command({"lhasa", "l", archives[0]}) >= 0;
    const int runs = 15;
    for (const std::string& archive : archives) {
        double megabytes = output_bytes(archive) / 1e6;
        double dov = 1e30, lhasa = 1e30;
        for (int i = 0; i < runs; ++i) {
            dov = std::min(dov, bench::time_command({DOV_PROGRAM, "-t", archive}));
            if (have_lhasa) lhasa = std::min(lhasa, bench::time_command({"lhasa", "t", archive}));
        }
        std::printf("%s: %.1f MB of output, best of %d runs each\n", archive.c_str(), megabytes,
                    runs);
        std::printf("  dov -t:   %7.1f ms  %7.1f MB/s\n", dov * 1e3, megabytes / dov);
        if (!have_lhasa || lhasa < 0) {
            std::printf("  lhasa t:  not run (install the Debian package lhasa)\n");
            continue;
        }
        std::printf("  lhasa t:  %7.1f ms  %7.1f MB/s\n", lhasa * 1e3, megabytes / lhasa);
        std::printf("  dov / lhasa speed: %.2f\n", lhasa / dov);
    }
    return 0;
}

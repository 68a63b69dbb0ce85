// Throughput of "dov -s" beside a plain loop of 8192-byte reads over the same file, in one run.
//
//   scan_bench [megabytes [file]]   (default 128 MB in a temporary file, removed afterwards)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.hpp"

namespace {

// Text, binary noise, zero runs and a sound member header every 64 KB, from a fixed seed.
void make_file(const std::string& path, size_t megabytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    const unsigned char header[] = {0x1d, 0xa4, 0x2d, 0x6c, 0x68, 0x30, 0x2d, 0x05,
                                    0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xaf,
                                    0x6d, 0xcf, 0x12, 0x20, 0x00, 0x07, 0x46, 0x4f,
                                    0x4f, 0x2e, 0x54, 0x58, 0x54, 0xd2, 0x34};
    uint64_t state = 12345;
    std::string block;
    for (size_t written = 0; written < megabytes << 20; written += block.size()) {
        bench::mixed_block(&state, 60000, &block);
        block.append(reinterpret_cast<const char*>(header), sizeof header);
        block.resize(65536, ' ');
        std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
}

double read_loop(const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    static char buffer[8192];
    unsigned sink = 0;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        sink += static_cast<unsigned char>(buffer[n - 1]);
    close(fd);
    double t = bench::seconds_since(start);
    if (sink == 1) std::puts(""); // keeps the loop from being optimised away
    return t;
}

} // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    bool temporary = argc <= 2;
    std::string path = temporary ? "/tmp/dov-scan-bench.bin" : argv[2];
    if (megabytes < 64) megabytes = 64;
    make_file(path, megabytes);
    read_loop(path); // into the page cache
    // Interleaved, so that a change in the machine's load falls on both alike.
    const int runs = 15;
    // An empty file as well: the start and exit of the process, which the read loop does not pay.
    const std::string empty = path + ".empty";
    if (FILE* out = std::fopen(empty.c_str(), "wb")) std::fclose(out);
    std::vector<double> reads, scans, starts;
    for (int i = 0; i < runs; ++i) {
        reads.push_back(read_loop(path));
        double t = bench::time_command({DOV_PROGRAM, "-s", path});
        double s = bench::time_command({DOV_PROGRAM, "-s", empty});
        if (t < 0 || s < 0) break;
        scans.push_back(t);
        starts.push_back(s);
    }
    if (temporary) unlink(path.c_str());
    unlink(empty.c_str());
    if (scans.size() < static_cast<size_t>(runs)) {
        std::fprintf(stderr, "scan_bench: dov failed\n");
        return 1;
    }
    const double mb = static_cast<double>(megabytes);
    const double read_best = *std::min_element(reads.begin(), reads.end());
    const double scan_best = *std::min_element(scans.begin(), scans.end());
    const double read_median = bench::median(reads), scan_median = bench::median(scans);
    std::printf("file: %zu MB, %d interleaved runs each          best    median\n", megabytes,
                runs);
    std::printf("read loop (8192-byte reads), MB/s:        %8.0f  %8.0f\n", mb / read_best,
                mb / read_median);
    std::printf("dov -s, MB/s:                             %8.0f  %8.0f\n", mb / scan_best,
                mb / scan_median);
    std::printf("scan / read:                              %8.2f  %8.2f\n", read_best / scan_best,
                read_median / scan_median);
    std::printf("dov -s of an empty file, ms:              %8.2f  %8.2f\n",
                1000 * *std::min_element(starts.begin(), starts.end()),
                1000 * bench::median(starts));
    return 0;
}

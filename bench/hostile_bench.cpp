// dov-rescue --dry-run against dov -s on hostile files: nothing but sound member headers, one
// after another, each declaring packed data that runs to the end of the file, so that every
// header is a candidate worth decoding and each decoding could read the rest of the file. The
// work must grow linearly with the size; the time is compared with the scan's on the same file.
//
//   hostile_bench [megabytes ...]   (default 1 16 256; files in /tmp, removed afterwards)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.hpp"

namespace {

// A level-0 header of the method whose data is the rest of a file of size bytes from at.
std::string header(const char* method, uint64_t at, uint64_t size) {
    std::string h(2, '\0');
    h += method;
    const uint32_t header_size = 22 + 5 + 2;
    const auto packed = static_cast<uint32_t>(size - at - header_size);
    // Stored data must keep its sizes equal; compressed data claims a plausible expansion.
    const uint32_t original =
        method[3] == '0' ? packed
                         : static_cast<uint32_t>(packed < 0x2AAAAAAA ? packed * 3 : packed);
    for (uint32_t v : {packed, original})
        for (int k = 0; k < 4; ++k) h += static_cast<char>(v >> (8 * k));
    h += std::string("\x00\x60\xcf\x12\x20\x00\x05"
                     "A.TXT\x00\x00",
                     14);
    h[0] = static_cast<char>(header_size - 2);
    uint8_t sum = 0;
    for (size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
    h[1] = static_cast<char>(sum);
    return h;
}

void make_hostile(const std::string& path, const char* method, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    uint64_t at = 0;
    while (at + 29 <= size) {
        chunk += header(method, at, size);
        at += 29;
        if (chunk.size() >= (1u << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    chunk.append(size - at, '\0');
    out << chunk;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1, 16, 256};
    const int runs = 5;
    std::printf("%-7s %6s  %10s %10s  %10s %10s  %s\n", "method", "MB", "rescue", "best", "dov -s",
                "best", "ratio best / median");
    for (const char* method : {"-lh1-", "-lh0-", "-lh5-"}) {
        for (uint64_t mb : sizes) {
            const std::string path = "/tmp/dov-hostile-bench.bin";
            make_hostile(path, method, mb << 20);
            std::vector<double> rescue, scan;
            bool failed = false;
            for (int i = 0; i < runs && !failed; ++i) {
                double s = bench::time_command({DOV_PROGRAM, "-s", path});
                double r =
                    bench::time_command({DOV_RESCUE_PROGRAM, "--dry-run", "-q", path}, "", 2);
                failed = s < 0 || r < 0;
                scan.push_back(s);
                rescue.push_back(r);
            }
            unlink(path.c_str());
            if (failed) {
                std::fprintf(stderr, "hostile_bench: a program failed\n");
                return 1;
            }
            const double rm = bench::median(rescue), sm = bench::median(scan);
            const double rb = *std::min_element(rescue.begin(), rescue.end());
            const double sb = *std::min_element(scan.begin(), scan.end());
            std::printf("%-7s %6llu  %9.3fs %9.3fs  %9.3fs %9.3fs  %.2f / %.2f  (limit 2)\n",
                        method, static_cast<unsigned long long>(mb), rm, rb, sm, sb, rb / sb,
                        rm / sm);
        }
    }
    return 0;
}

// The fast block decoder's speed: block_decode without writes (the CRC still computed) over
// members that the system's lha packs, best and median of several runs, in MB of output per
// second.
//
//   block_bench [runs]
//
// The inputs are 24 MB of this machine's text and 24 MB of its shared libraries, each packed with
// "jlha a0o5" and "jlha a0o7" into the build folder once (later runs reuse the archives).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "block/block.hpp"
#include "block_members.hpp"

namespace fs = std::filesystem;

namespace {

// For each input and method, main has an archive made or reused, lifts the member's packed bytes
// into memory and times repeated decodes of them. Files are touched only before a member's first
// timed run, so the clock covers decoding and the copies made by read_memory. Each decode gets a
// new memory_input, while one block_state serves them all. A row is printed only after every run
// has matched the size and CRC from the member's header.
constexpr size_t INPUT_SIZE = 24u << 20;

std::string text_input() {
    return bench::machine_text(INPUT_SIZE);
}

std::string binary_input() {
    return bench::machine_binary(INPUT_SIZE);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    if (runs < 1) runs = 1;
    if (std::system("command -v jlha >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "block_bench: needs the lha program (jlha-utils)\n");
        return 1;
    }
    std::unique_ptr<block_state> state(new block_state);
    std::printf("%-8s %-6s %10s %10s %10s %10s\n", "input", "method", "packed MB", "ratio",
                "best MB/s", "median MB/s");
    struct input {
        const char* name;
        std::string (*content)();
    } inputs[] = {{"text", text_input}, {"binary", binary_input}};
    for (const input& in : inputs) {
        for (char digit : {'5', '7'}) {
            bench::block_member m;
            fs::path folder = fs::path(BENCH_FOLDER) / "block_archives";
            if (!bench::first_member(bench::make_archive(folder, in.name, in.content, digit), &m)) {
                std::fprintf(stderr, "block_bench: no block member in the %s archive\n", in.name);
                return 1;
            }
            std::vector<double> times;
            for (int r = 0; r < runs; ++r) {
                bench::memory_input source{m.data.data(), m.data.size(), 0};
                block_io io{bench::read_memory, nullptr, &source};
                auto start = std::chrono::steady_clock::now();
                block_result result =
                    block_decode(state.get(), m.dicbit, m.original, m.data.size(), io);
                times.push_back(bench::seconds_since(start));
                if (result.result != BLOCK_DONE || result.crc != m.crc ||
                    result.produced != m.original) {
                    std::fprintf(stderr, "block_bench: %s -lh%c- did not decode (result %d)\n",
                                 in.name, digit, result.result);
                    return 1;
                }
            }
            double mb = static_cast<double>(m.original) / 1e6;
            double best = *std::min_element(times.begin(), times.end());
            std::printf("%-8s -lh%c-  %10.2f %10.3f %10.0f %10.0f\n", in.name, digit,
                        static_cast<double>(m.data.size()) / 1e6,
                        static_cast<double>(m.data.size()) / static_cast<double>(m.original),
                        mb / best, mb / bench::median(times));
        }
    }
    return 0;
}

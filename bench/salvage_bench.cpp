// The salvage of a damaged block-method member: its cost against the fast decoder's on the same
// member undamaged, and its good bytes against an ideal salvage's, on 3 MB of this machine's text
// packed with "jlha a0o5" and "jlha a0o7" (into the build folder once).
//
//   salvage_bench [runs]
//
// The cost: one 512-byte sector of zeros at several places in the packed data, the best time of
// a salvage over the best of block_decode (without writes, the CRC computed), and over one
// decoding by block_decode_plain. The best, since the other work of a busy machine only adds. The
// good bytes: damages of each kind at 24 places; the ideal keeps the blocks wholly before the first
// damaged byte and those that start after the last one, with a byte known when it is a literal or
// copies a known byte.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "block/block.hpp"
#include "block/salvage.hpp"
#include "block_members.hpp"

namespace fs = std::filesystem;

namespace {

std::string text_input() {
    return bench::machine_text(3u << 20);
}

// The salvaged member as a file of its size, as a caller would keep it, and its good ranges.
struct output {
    std::vector<uint8_t> member;
    std::vector<std::pair<uint64_t, uint64_t>> good;
    bool keep_good = false; // not while timing
};

int take_bytes(void* context, uint32_t run, uint64_t offset, const uint8_t* bytes, uint32_t count) {
    output* o = static_cast<output*>(context);
    if (run == 0) std::memcpy(o->member.data() + offset, bytes, count);
    return 0;
}

int take_range(void* context, uint32_t run, uint64_t offset, uint64_t length, int state) {
    output* o = static_cast<output*>(context);
    if (o->keep_good && run == 0 && state == BLOCK_GOOD) o->good.push_back({offset, length});
    return 0;
}

// Good bytes that are not the original's: none, or the salvage is wrong.
uint64_t false_good(const output& o, const std::vector<uint8_t>& original) {
    uint64_t wrong = 0;
    for (const auto& [offset, length] : o.good)
        for (uint64_t k = offset; k < offset + length; ++k) wrong += o.member[k] != original[k];
    return wrong;
}

// [from, to) of the packed data.
struct region {
    uint64_t from, to;
};

uint64_t ideal_good(const bench::block_member& m, const std::vector<region>& regions) {
    std::vector<uint8_t> out;
    block_trace t;
    block_decode_plain(m.data.data(), m.data.size(), m.dicbit, m.original, UINT64_MAX, &out, &t);
    return block_ideal_good(t, out.size(), regions.front().from, regions.back().to);
}

// kind: 0 a byte changed, 1 a bit flipped, 2 a sector of zeros, 3 4 KB of noise, 4 a sector of
// zeros and a second one further on.
std::vector<region> damage(std::vector<uint8_t>* data, int kind, std::mt19937_64& g) {
    std::vector<region> out;
    auto hit = [&](uint64_t from, uint64_t size, int how) {
        uint64_t to = std::min<uint64_t>(from + size, data->size());
        for (uint64_t k = from; k < to; ++k) {
            uint8_t& b = (*data)[k];
            if (how == 0) b = static_cast<uint8_t>(b ^ (1 + g() % 255));
            if (how == 1) b = static_cast<uint8_t>(b ^ (1u << (g() % 8)));
            if (how == 2) b = 0;
            if (how == 3) b = static_cast<uint8_t>(g());
        }
        out.push_back({from, to});
    };
    uint64_t at = g() % data->size();
    if (kind == 4) at %= data->size() / 2;
    hit(at, kind == 0 || kind == 1 ? 1 : kind == 3 ? 4096 : 512, kind == 4 ? 2 : kind);
    if (kind == 4) hit(at + 512 + g() % (data->size() - at - 512), 512, 2);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (runs < 1) runs = 1;
    if (std::system("command -v jlha >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "salvage_bench: needs the lha program (jlha-utils)\n");
        return 1;
    }
    std::unique_ptr<block_state> decoder(new block_state);
    std::unique_ptr<block_salvage_state> salvager(new block_salvage_state);
    fs::path folder = fs::path(BENCH_FOLDER) / "salvage_archives";
    for (char digit : {'5', '7'}) {
        bench::block_member m;
        if (!bench::first_member(bench::make_archive(folder, "text", text_input, digit), &m)) {
            std::fprintf(stderr, "salvage_bench: no block member in the -lh%c- archive\n", digit);
            return 1;
        }
        std::vector<double> plain;
        for (int r = 0; r < runs; ++r) {
            bench::memory_input source{m.data.data(), m.data.size(), 0};
            block_io io{bench::read_memory, nullptr, &source};
            auto start = std::chrono::steady_clock::now();
            block_result result =
                block_decode(decoder.get(), m.dicbit, m.original, m.data.size(), io);
            plain.push_back(bench::seconds_since(start));
            if (result.result != BLOCK_DONE || result.crc != m.crc) {
                std::fprintf(stderr, "salvage_bench: -lh%c- did not decode\n", digit);
                return 1;
            }
        }
        double fast = *std::min_element(plain.begin(), plain.end());
        std::vector<uint8_t> decoded;
        auto slow_start = std::chrono::steady_clock::now();
        block_decode_plain(m.data.data(), m.data.size(), m.dicbit, m.original, m.data.size(),
                           &decoded);
        double slow = bench::seconds_since(slow_start);
        std::printf("-lh%c-: %.2f MB packed in %.2f MB; block_decode %.1f ms, block_decode_plain "
                    "%.1f ms\n",
                    digit, static_cast<double>(m.original) / 1e6,
                    static_cast<double>(m.data.size()) / 1e6, 1e3 * fast, 1e3 * slow);
        std::printf("  %-24s %10s %10s %10s %8s\n", "sector of zeros at", "ms", "x decode",
                    "x plain", "good %");
        output o;
        o.member.assign(m.original, 0);
        block_salvage_io io{take_bytes, take_range, &o};
        for (double at : {0.05, 0.25, 0.5, 0.75, 0.95}) {
            std::vector<uint8_t> data = m.data;
            uint64_t from = static_cast<uint64_t>(at * static_cast<double>(data.size())) & ~511ull;
            std::fill(data.begin() + static_cast<long>(from),
                      data.begin() + static_cast<long>(std::min<uint64_t>(from + 512, data.size())),
                      0);
            std::vector<double> times;
            block_salvage_result r{};
            for (int k = 0; k < runs; ++k) {
                auto start = std::chrono::steady_clock::now();
                r = block_salvage(salvager.get(), data.data(), data.size(), m.dicbit, m.original,
                                  m.crc, io);
                times.push_back(bench::seconds_since(start));
            }
            double best = *std::min_element(times.begin(), times.end());
            std::printf("  %-24.2f %10.1f %10.2f %10.2f %8.1f\n", at, 1e3 * best, best / fast,
                        best / slow,
                        100.0 * static_cast<double>(r.good) / static_cast<double>(m.original));
        }
        static const char* const KINDS[] = {"one byte changed", "one bit flipped",
                                            "a sector of zeros", "4 KB of noise",
                                            "two sectors of zeros"};
        std::printf("  %-24s %10s %10s %14s %8s %10s\n", "damage, 24 places", "good %", "ideal %",
                    "where it shows", "silent", "false good");
        std::mt19937_64 g(1);
        o.keep_good = true;
        for (int kind = 0; kind < 5; ++kind) {
            uint64_t good = 0, ideal = 0, shown_good = 0, shown_ideal = 0;
            int silent = 0;
            uint64_t wrong = 0;
            for (int place = 0; place < 24; ++place) {
                std::vector<uint8_t> data = m.data;
                std::vector<region> regions = damage(&data, kind, g);
                o.good.clear();
                block_salvage_result r = block_salvage(salvager.get(), data.data(), data.size(),
                                                       m.dicbit, m.original, m.crc, io);
                wrong += false_good(o, decoded);
                uint64_t best = ideal_good(m, regions);
                good += r.good;
                ideal += best;
                std::vector<uint8_t> out;
                if (block_decode_plain(data.data(), data.size(), m.dicbit, m.original, data.size(),
                                       &out)
                        .result == BLOCK_BAD_CODE) {
                    shown_good += r.good;
                    shown_ideal += best;
                } else {
                    ++silent;
                }
            }
            double all = 24.0 * static_cast<double>(m.original);
            std::printf("  %-24s %10.1f %10.1f %13.1f%% %5d/24 %10llu\n", KINDS[kind],
                        100.0 * static_cast<double>(good) / all,
                        100.0 * static_cast<double>(ideal) / all,
                        100.0 * static_cast<double>(shown_good) /
                            static_cast<double>(std::max<uint64_t>(shown_ideal, 1)),
                        silent, static_cast<unsigned long long>(wrong));
        }
    }
    return 0;
}

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "LZHUF/sink.hpp"
#include "cli.hpp"
#include "dov/run.hpp"
#include "dov/scan.hpp"
#include "lzh_builder.hpp"
#include "platform/platform.hpp"

namespace {

// Runs the scan in-process over bytes held in memory, capturing standard output.
std::string scan_in_process(const std::string& bytes) {
    std::string dir = cli::make_temp_dir();
    std::string path = dir + "/out";
    fflush(stdout);
    int saved = dup(1);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    close(out);
    archive_path = "mem";
    int16_t handle = open_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
    scan_archive(handle);
    close_file(handle);
    flush_output();
    dup2(saved, 1);
    close(saved);
    std::string text = cli::read_file(path);
    cli::remove_tree(dir);
    return text;
}

TEST(ScanFilter, EveryLaneWidthGivesTheSameLines) {
    const std::string hdr = lzh::header(lzh::stored("EDGE.TXT", ""));
    const std::string pieces[] = {"-lh0-", "-lh1-", "lh", "\x1d", "\x17\x01", "\x62", "FOO", "--"};
    const uint32_t initial = scan_lanes;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        std::string noise = lzh::random_bytes(seed, 40000), file;
        for (size_t i = 0; file.size() < 40000; ++i)
            file +=
                static_cast<uint8_t>(noise[i]) < 160 ? pieces[noise[i] & 7] : noise.substr(i, 3);
        for (size_t at : {0u, 8091u, 8092u, 16183u, 39969u}) file.replace(at, hdr.size(), hdr);
        scan_lanes = 1;
        const std::string plain = scan_in_process(file);
        EXPECT_NE(plain.find("  @8092,"), std::string::npos);
        for (uint32_t lanes : {16u, 32u}) {
            if (lanes == 32 && !__builtin_cpu_supports("avx2")) continue;
            scan_lanes = lanes;
            EXPECT_EQ(scan_in_process(file), plain) << "lanes " << lanes << " seed " << seed;
        }
    }
    scan_lanes = initial;
}

// Every position p with p + 23 <= size and its score where that reaches 5, scored one by one from
// the header layout, bytes past the end counted as zero.
std::vector<std::pair<uint64_t, int>> plain_scores(const std::string& file) {
    auto byte = [&](size_t i) -> unsigned {
        return i < file.size() ? static_cast<uint8_t>(file[i]) : 0;
    };
    auto u32 = [&](size_t i) {
        return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 |
               static_cast<uint32_t>(byte(i + 3)) << 24;
    };
    std::vector<std::pair<uint64_t, int>> found;
    for (size_t p = 0; p + 23 <= file.size(); ++p) {
        unsigned h = byte(p), sum = 0;
        for (size_t i = p + 2; i <= p + h + 1; ++i) sum += byte(i);
        int score = (h >= 23 && h <= 98) + (h >= 23 && h <= 98 && (sum & 0xFF) == byte(p + 1)) +
                    (byte(p + 21) + 22 == h) + (byte(p + 2) == '-') + (byte(p + 3) == 'l') +
                    (byte(p + 4) == 'h') + ((byte(p + 5) | 1) == '1') + (byte(p + 6) == '-') +
                    (u32(p + 7) <= u32(p + 11));
        if (score >= 5) found.emplace_back(p, score);
    }
    return found;
}

struct collected {
    std::vector<std::pair<uint64_t, int>> found;
    std::vector<uint64_t> scanned;
    bool bytes_match = true;
    const std::string* file;
};

void collect(const scan_candidate& c, void* context) {
    auto* into = static_cast<collected*>(context);
    into->found.emplace_back(c.position, c.score);
    for (uint32_t i = 0; i < HEADER_RECORD_SIZE; ++i) {
        size_t at = c.position + i;
        uint8_t want = at < into->file->size() && i < c.held ? into->file->at(at) : 0;
        into->bytes_match = into->bytes_match && c.bytes[i] == want;
    }
}

void scanned(uint64_t count, void* context) {
    static_cast<collected*>(context)->scanned.push_back(count);
}

TEST(ScanFilter, GroupsSeamsAndFileEndsAgreeWithThePlainScorer) {
    // Sound headers where whole groups end, where the positions that straddle two reads begin
    // and end, and in the last bytes of files whose sizes put the end just around those places.
    const std::string hdr = lzh::header(lzh::stored("SEAM.TXT", ""));
    const uint32_t initial = scan_lanes;
    static uint8_t window[IO_BUFFER_SIZE];
    for (size_t size : {23u, 64u, 100u, 122u, 8192u, 8193u, 8214u, 8215u, 8292u, 8293u, 8355u,
                        8356u, 16384u, 16485u, 16549u, 24576u + 163u}) {
        // Random bytes; zeros, which the wide filter passes over a group at a time; and method
        // bytes every 7 positions, which every group keeps for the scorer, many of them listed.
        for (int kind : {0, 1, 2}) {
            const bool zeros = kind == 1;
            std::string file = zeros ? std::string(size, '\0')
                                     : lzh::random_bytes(static_cast<uint32_t>(size) + 7, size);
            if (kind == 2)
                for (size_t i = 0; i < size; ++i) file[i] = "\x17\x9e-lh0-"[i % 7];
            for (size_t at : {0u, 41u, 63u, 64u, 8000u, 8063u, 8064u, 8091u, 8092u, 8127u, 8128u,
                              8191u, 8192u, 8193u, 16255u, 16256u, 16383u})
                if (at + hdr.size() <= size) file.replace(at, hdr.size(), hdr);
            if (size >= 23) file.replace(size - 23, 23, hdr.substr(0, 23)); // the last position
            // Method bytes that make the last position of a group score 6 from the next group's
            // bytes alone.
            for (size_t at : {4159u, 4223u, 12351u, 12415u})
                if (at + 7 <= size) file.replace(at + 2, 5, "-lh0-");
            const auto want = plain_scores(file);
            for (uint32_t lanes : {1u, 16u, 32u}) {
                if (lanes == 32 && !__builtin_cpu_supports("avx2")) continue;
                scan_lanes = lanes;
                collected got;
                got.file = &file;
                int16_t handle = open_memory(reinterpret_cast<const uint8_t*>(file.data()),
                                             static_cast<uint32_t>(file.size()));
                scan_file(handle, window, {collect, scanned, &got, false, nullptr});
                close_file(handle);
                EXPECT_EQ(got.found, want)
                    << "size " << size << " lanes " << lanes << " kind " << kind;
                EXPECT_TRUE(got.bytes_match) << "size " << size << " lanes " << lanes;
                ASSERT_FALSE(got.scanned.empty());
                EXPECT_TRUE(std::is_sorted(got.scanned.begin(), got.scanned.end()));
                EXPECT_EQ(got.scanned.back(), size);
            }
        }
    }
    scan_lanes = initial;
}

// What a scan hands on: every candidate with its record, and every read error reported.
struct scan_record {
    std::vector<std::string> candidates; // position, score, held and bytes of each
    std::vector<int64_t> reported;       // offsets of the read errors reported
};

void record_candidate(const scan_candidate& c, void* context) {
    static_cast<scan_record*>(context)->candidates.push_back(
        std::to_string(c.position) + " " + std::to_string(c.score) + " " + std::to_string(c.held) +
        " " + std::string(reinterpret_cast<const char*>(c.bytes), 100));
}

void record_error(const read_failures& failure, void* context) {
    static_cast<scan_record*>(context)->reported.push_back(failure.offset);
}

// Empty when both list the same candidates, else where they first part, by position and score.
std::string difference(const scan_record& got, const scan_record& want) {
    auto head = [](const std::vector<std::string>& v, size_t i) {
        return i < v.size() ? v[i].substr(0, v[i].find(' ', v[i].find(' ') + 1)) : "none";
    };
    for (size_t i = 0; i < std::max(got.candidates.size(), want.candidates.size()); ++i)
        if (i >= got.candidates.size() || i >= want.candidates.size() ||
            got.candidates[i] != want.candidates[i])
            return "candidate " + std::to_string(i) + ": " + head(got.candidates, i) +
                   " in place of " + head(want.candidates, i);
    return "";
}

alignas(4096) uint8_t block_window[1 << 20];

scan_record scan_handle(int16_t handle, uint32_t block_size, bool errors) {
    scan_record got;
    scan_file(handle, block_window,
              {record_candidate, nullptr, &got, true, errors ? record_error : nullptr}, block_size);
    close_file(handle);
    return got;
}

// A file of noise with sound headers and method bytes where blocks of 64 KB and 1 MB begin and
// end, and where the file ends.
std::string block_edges_file(size_t size, uint32_t seed) {
    const std::string hdr = lzh::header(lzh::stored("EDGE.TXT", ""));
    std::string file = lzh::random_bytes(seed, size);
    for (size_t block : {size_t{65536}, size_t{1} << 20})
        for (size_t edge = block; edge < size + block; edge += block)
            for (size_t back : {0u, 1u, 22u, 23u, 60u, 99u, 100u, 101u, 164u})
                if (edge >= back && edge - back + hdr.size() <= size)
                    file.replace(edge - back, hdr.size(), hdr);
    for (size_t at = 7; at + 7 <= size; at += 4099) file.replace(at, 7, "\x17\x01-lh5-");
    if (size >= 23) file.replace(size - 23, 23, hdr.substr(0, 23));
    return file;
}

// The scan in blocks read ahead, of a file and of the same bytes in memory, lists what the scan
// in dov's 8 KB reads lists, with the filter of either width run by the reading threads.
TEST(ScanBlocks, ReadAheadGivesTheLinesOfTheWindowedScan) {
    const uint32_t initial = scan_lanes;
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/image";
    for (size_t size : {size_t{0}, size_t{100}, size_t{8192}, size_t{65536}, size_t{65537},
                        size_t{65536 + 99}, size_t{65536 + 100}, size_t{65536 + 101},
                        size_t{1} << 20, (size_t{1} << 20) + 22, (size_t{3} << 20) + 12345}) {
        const std::string file = block_edges_file(size, static_cast<uint32_t>(size) + 3);
        cli::write_file(path, file);
        auto memory = [&file] {
            return open_memory(reinterpret_cast<const uint8_t*>(file.data()),
                               static_cast<uint32_t>(file.size()));
        };
        const scan_record want = scan_handle(memory(), SCAN_WINDOW_SIZE, false);
        for (uint32_t lanes : {16u, 32u}) {
            if (lanes == 32 && !__builtin_cpu_supports("avx2")) continue;
            scan_lanes = lanes;
            for (uint32_t block : {65536u, 1u << 20}) {
                const std::string label = "size " + std::to_string(size) + " block " +
                                          std::to_string(block) + " lanes " + std::to_string(lanes);
                const scan_record from_file = scan_handle(open_archive(path.c_str()), block, false);
                EXPECT_EQ(difference(from_file, want), "") << label;
                const scan_record from_memory = scan_handle(memory(), block, false);
                EXPECT_EQ(difference(from_memory, want), "") << label;
            }
        }
        scan_lanes = initial;
    }
    cli::remove_tree(dir);
}

// Unreadable sectors at the edges of sectors and blocks: the scan in blocks reports the first of
// each run once, as the windowed scan does, sees them as zeros and finds what lies behind them.
TEST(ScanBlocks, ReadFailuresAtBlockAndSectorEdges) {
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/image";
    const size_t size = (size_t{2} << 20) + 5000;
    const std::string file = block_edges_file(size, 77);
    cli::write_file(path, file);
    const int64_t mb = int64_t{1} << 20;
    const struct {
        std::vector<std::pair<int64_t, int64_t>> ranges; // start, length
        std::vector<int64_t> reported;
    } rows[] = {
        {{{0, 1}}, {0}},
        {{{511, 2}}, {0}}, // two sectors, one run
        {{{65536, 512}}, {65536}},
        {{{65535, 2}}, {65024}},
        {{{65536 - 512, 1}, {65536 + 512, 1}}, {65024, 66048}},
        {{{mb - 512, 1024}}, {mb - 512}}, // one run across two blocks of 1 MB
        {{{mb - 1, 1}}, {mb - 512}},
        {{{mb, 1}, {mb + 2048, 1}}, {mb, mb + 2048}},
        {{{2 * mb + 4608, 392}}, {2 * mb + 4608}}, // the file's last, short sector
        {{{100, 3 * mb}}, {0}},                    // everything
    };
    for (const auto& row : rows) {
        std::string zeroed = file;
        for (const auto& [start, length] : row.ranges) {
            const int64_t first = start / 512 * 512;
            const int64_t end = std::min<int64_t>((start + length + 511) / 512 * 512, size);
            std::fill(zeroed.begin() + first, zeroed.begin() + end, '\0');
        }
        const std::string label = "first range at " + std::to_string(row.ranges[0].first);
        const scan_record want =
            scan_handle(open_memory(reinterpret_cast<const uint8_t*>(zeroed.data()), size),
                        SCAN_WINDOW_SIZE, false);
        for (const auto& [start, length] : row.ranges) fail_reads(start, length);
        const scan_record windowed =
            scan_handle(open_memory(reinterpret_cast<const uint8_t*>(file.data()), size),
                        SCAN_WINDOW_SIZE, true);
        EXPECT_EQ(difference(windowed, want), "") << label;
        EXPECT_EQ(windowed.reported, row.reported) << label;
        for (uint32_t block : {65536u, 1u << 20}) {
            for (bool memory : {false, true}) {
                const scan_record got = scan_handle(
                    memory ? open_memory(reinterpret_cast<const uint8_t*>(file.data()), size)
                           : open_archive(path.c_str()),
                    block, true);
                EXPECT_EQ(difference(got, want), "") << label << ", block " << block << memory;
                EXPECT_EQ(got.reported, row.reported) << label << ", block " << block << memory;
            }
        }
        stop_failing_reads();
    }
    cli::remove_tree(dir);
}
} // namespace

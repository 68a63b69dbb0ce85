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

} // namespace

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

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

} // namespace

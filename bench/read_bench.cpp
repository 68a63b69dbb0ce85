// dov-rescue --dry-run beside dd bs=1M over the same file of random bytes in the page cache: how
// near the scan comes to the speed of reading the file. Runs are interleaved, so that a change in
// the machine's load falls on both alike; best and median of each, the time in the process and
// in the kernel, and the most memory that a run held.
//
//   read_bench [--cold] [megabytes [folder [program ...]]]
//
// 1024 MB by default, in /dev/shm (else /tmp), removed afterwards. Programs named after the
// folder (other builds of dov-rescue, the one before a change) run in the same rounds. With
// --cold the file's pages leave the page cache before every run, so that a folder on a disk
// times the disk (the rest of the system's cache is left alone).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.hpp"

namespace {

struct run_times {
    double wall, user, system;
    long max_rss_kb;
};

// The command with its output sent to /dev/null; a wall time below 0 when it could not be run or
// ended with a status above 2 (dov-rescue's "none found").
run_times measure(const std::vector<std::string>& command) {
    std::vector<std::string> copies(command);
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, 0, 0, 0};
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = bench::seconds_since(start);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) <= 2;
    return {ok ? wall : -1, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss};
}

struct series {
    std::string name;
    std::vector<std::string> command;
    std::vector<run_times> runs;
    std::vector<double> of(double run_times::*field) const {
        std::vector<double> values;
        for (const run_times& r : runs) values.push_back(r.*field);
        return values;
    }
    double best() const {
        const std::vector<double> walls = of(&run_times::wall);
        return *std::min_element(walls.begin(), walls.end());
    }
    double median() const { return bench::median(of(&run_times::wall)); }
};

void make_noise(const std::string& path, size_t megabytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    uint64_t state = 88172645463325252ull;
    std::vector<uint64_t> block(1 << 17);
    for (size_t m = 0; m < megabytes; ++m) {
        for (uint64_t& v : block) v = bench::next_random(&state);
        std::fwrite(block.data(), sizeof block[0], block.size(), out);
    }
    std::fclose(out);
}

// The file's pages out of the page cache, written back first.
void evict(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const bool cold = argc > 1 && std::string(argv[1]) == "--cold";
    if (cold) {
        --argc;
        ++argv;
    }
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::string folder = argc > 2 ? argv[2] : "/dev/shm";
    if (argc <= 2 && !std::filesystem::is_directory(folder)) folder = "/tmp";
    const std::string path = folder + "/dov-read-bench.bin";
    make_noise(path, megabytes < 1 ? 1 : megabytes);

    std::vector<series> all = {
        {"dd bs=1M", {"dd", "if=" + path, "of=/dev/null", "bs=1M"}, {}},
        {"dov-rescue --dry-run -q", {DOV_RESCUE_PROGRAM, "--dry-run", "-q", path}, {}}};
    for (int i = 3; i < argc; ++i) all.push_back({argv[i], {argv[i], "--dry-run", "-q", path}, {}});
    for (series& s : all) measure(s.command); // the file into the page cache, the programs too
    const int rounds = 11;
    for (int i = 0; i < rounds; ++i) {
        for (series& s : all) {
            if (cold) evict(path);
            const run_times t = measure(s.command);
            if (t.wall < 0) {
                std::fprintf(stderr, "read_bench: %s failed\n", s.name.c_str());
                unlink(path.c_str());
                return 1;
            }
            s.runs.push_back(t);
        }
    }
    unlink(path.c_str());

    std::printf("%zu MB of random bytes in %s%s, %d interleaved rounds\n", megabytes,
                folder.c_str(), cold ? ", out of the page cache before each run" : "", rounds);
    std::printf("%-28s %8s %8s %8s %8s %8s %9s\n", "", "best", "median", "user", "system", "/ dd",
                "max RSS");
    const series& dd = all[0];
    for (const series& s : all) {
        long rss = 0;
        for (const run_times& r : s.runs) rss = std::max(rss, r.max_rss_kb);
        std::printf("%-28s %6.0f ms %5.0f ms %5.0f ms %5.0f ms %8.2f %6ld KB\n", s.name.c_str(),
                    1000 * s.best(), 1000 * s.median(),
                    1000 * bench::median(s.of(&run_times::user)),
                    1000 * bench::median(s.of(&run_times::system)), s.median() / dd.median(), rss);
    }
    std::printf("(/ dd: the ratio of the medians; of the best times: ");
    for (size_t i = 1; i < all.size(); ++i)
        std::printf("%s%.2f", i > 1 ? ", " : "", all[i].best() / dd.best());
    std::printf(")\n");
    return 0;
}

// dov-rescue --dry-run beside dd bs=1M over the same file of random bytes in the page cache: how
// near the scan comes to the speed of reading the file. Runs are interleaved, so that a change in
// the machine's load falls on both alike; best and median of each, the time in the process and
// in the kernel, and the most memory that a run held.
//
//   read_bench [--cold | --ewf] [megabytes [folder [program ...]]]
//
// 1024 MB by default, in /dev/shm (else /tmp), removed afterwards. Programs named after the
// folder (other builds of dov-rescue, the one before a change) run in the same rounds. With
// --cold the file's pages leave the page cache before every run, so that a folder on a disk
// times the disk (the rest of the system's cache is left alone). With --ewf (needs ewfacquire
// and ewfverify) the random bytes go into an EWF image of one segment, stored as ewfacquire
// stores them by default, and the programs read that image beside ewfverify -q, which reads and
// checks every chunk (and hashes the media); 256 MB by default.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.hpp"

namespace {

// dov-rescue's "none found" (status 2) is a run like any other here.
bench::command_times measure(const std::vector<std::string>& command) {
    return bench::run_command(command, "", 2);
}

struct series {
    std::string name;
    std::vector<std::string> command;
    std::vector<bench::command_times> runs;
    std::vector<double> of(double bench::command_times::*field) const {
        std::vector<double> values;
        for (const bench::command_times& r : runs) values.push_back(r.*field);
        return values;
    }
    double best() const {
        const std::vector<double> walls = of(&bench::command_times::wall);
        return *std::min_element(walls.begin(), walls.end());
    }
    double median() const { return bench::median(of(&bench::command_times::wall)); }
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
    const bool ewf = argc > 1 && std::string(argv[1]) == "--ewf";
    if (cold || ewf) {
        --argc;
        ++argv;
    }
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : ewf ? 256 : 1024;
    std::string folder = argc > 2 ? argv[2] : "/dev/shm";
    if (argc <= 2 && !std::filesystem::is_directory(folder)) folder = "/tmp";
    const std::string raw = folder + "/dov-read-bench.bin";
    make_noise(raw, megabytes < 1 ? 1 : megabytes);
    std::string path = raw;
    if (ewf) {
        const std::string target = folder + "/dov-read-bench";
        const std::string make =
            "ewfacquire -u -q -t '" + target + "' '" + raw + "' > /dev/null 2>&1";
        const int made = std::system(make.c_str());
        unlink(raw.c_str());
        if (made != 0) {
            std::fprintf(stderr, "read_bench: ewfacquire failed (is ewf-tools installed?)\n");
            return 1;
        }
        path = target + ".E01";
    }

    std::vector<series> all = {
        ewf ? series{"ewfverify -q", {"ewfverify", "-q", path}, {}}
            : series{"dd bs=1M", {"dd", "if=" + path, "of=/dev/null", "bs=1M"}, {}},
        {"dov-rescue --dry-run -q", {DOV_RESCUE_PROGRAM, "--dry-run", "-q", path}, {}}};
    for (int i = 3; i < argc; ++i) all.push_back({argv[i], {argv[i], "--dry-run", "-q", path}, {}});
    for (series& s : all) measure(s.command); // the file into the page cache, the programs too
    const int rounds = 11;
    for (int i = 0; i < rounds; ++i) {
        for (series& s : all) {
            if (cold) evict(path);
            const bench::command_times t = measure(s.command);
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
                folder.c_str(),
                cold  ? ", out of the page cache before each run"
                : ewf ? ", in an EWF image of one segment"
                      : "",
                rounds);
    const char* against = ewf ? "/ ewfv" : "/ dd";
    std::printf("%-28s %8s %8s %8s %8s %8s %9s\n", "", "best", "median", "user", "system", against,
                "max RSS");
    const series& dd = all[0];
    for (const series& s : all) {
        long rss = 0;
        for (const bench::command_times& r : s.runs) rss = std::max(rss, r.max_rss_kb);
        std::printf("%-28s %6.0f ms %5.0f ms %5.0f ms %5.0f ms %8.2f %6ld KB\n", s.name.c_str(),
                    1000 * s.best(), 1000 * s.median(),
                    1000 * bench::median(s.of(&bench::command_times::user)),
                    1000 * bench::median(s.of(&bench::command_times::system)),
                    s.median() / dd.median(), rss);
    }
    std::printf("(%s: the ratio of the medians; of the best times: ", against);
    for (size_t i = 1; i < all.size(); ++i)
        std::printf("%s%.2f", i > 1 ? ", " : "", all[i].best() / dd.best());
    std::printf(")\n");
    return 0;
}

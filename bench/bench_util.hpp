// Helpers shared by the benchmarks: wall-clock timing of a command, best and median of several
// runs, and the blocks of mixed content that their files are made of.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A command's wall time (below 0 when it could not be run or ended with a status above the one
// allowed), its time in the process and in the kernel, and the most memory it held.
struct command_times {
    double wall, user, system;
    long max_rss_kb;
};

// Runs the command with standard output and error sent to /dev/null, in folder unless that is
// empty.
inline command_times run_command(const std::vector<std::string>& command,
                                 const std::string& folder = "", int max_status = 0) {
    std::vector<char*> argv;
    std::vector<std::string> copies(command);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, 0, 0, 0};
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double elapsed = seconds_since(start);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) <= max_status;
    return {ok ? elapsed : -1, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss};
}

// The command's wall time alone, as run_command gives it.
inline double time_command(const std::vector<std::string>& command, const std::string& folder = "",
                           int max_status = 0) {
    return run_command(command, folder, max_status).wall;
}

template <typename F> double best_of(int runs, F run) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t = run();
        if (t < 0) return -1;
        if (t < best) best = t;
    }
    return best;
}

// The middle value of the times (the mean of the two middle ones for an even count).
inline double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// xorshift64: from a fixed seed, every run makes the same file.
inline uint64_t next_random(uint64_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

// A block of one kind chosen at random: text of short words (at least size bytes, the last word
// whole), binary noise or zeros (size bytes).
inline void mixed_block(uint64_t* state, size_t size, std::string* block) {
    static const char* const WORDS[] = {"the ",   "old ",      "backup ",   "of ",
                                        "a ",     "bulletin ", "board ",    "held ",
                                        "files ", "and ",      "letters\n", "1989, "};
    block->clear();
    switch (next_random(state) % 3) {
    case 0:
        while (block->size() < size) *block += WORDS[next_random(state) % 12];
        break;
    case 1:
        while (block->size() < size) *block += static_cast<char>(next_random(state) >> 56);
        break;
    default:
        block->assign(size, '\0');
    }
}

// Regular files under root, in name order, whose names pass keep, concatenated up to size bytes.
template <typename F> std::string gather(const std::string& root, size_t size, F keep) {
    namespace fs = std::filesystem;
    std::vector<fs::path> paths;
    for (const auto& entry :
         fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (entry.is_regular_file() && !entry.is_symlink() && keep(entry.path()))
            paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const fs::path& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out += s.str();
        if (out.size() >= size) break;
    }
    out.resize(std::min(out.size(), size));
    return out;
}

// This machine's text (its documentation, less what is compressed or an image) and its shared
// libraries: inputs that compress as real text and real binaries do.
inline std::string machine_text(size_t size) {
    return gather("/usr/share/doc", size, [](const std::filesystem::path& p) {
        std::string e = p.extension().string();
        return e != ".gz" && e != ".bz2" && e != ".xz" && e != ".png" && e != ".jpg" &&
               e != ".gif" && e != ".zip";
    });
}

inline std::string machine_binary(size_t size) {
    return gather("/usr/lib/x86_64-linux-gnu", size, [](const std::filesystem::path& p) {
        return p.filename().string().find(".so") != std::string::npos;
    });
}

} // namespace bench

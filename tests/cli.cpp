#include "cli.hpp"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli {

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dov-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void remove_tree(const std::string& dir) {
    std::error_code ignored;
    // Tests leave read-only files behind; give every entry its write bit back first.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored))
        if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(dir, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

result run_program(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, const options& opts) {
    std::string in_path = dir + "/../" + std::filesystem::path(dir).filename().string() + ".in";
    std::string out_path = in_path + ".out", err_path = in_path + ".err";
    write_file(in_path, opts.input);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(open(in_path.c_str(), O_RDONLY), 0);
        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        if (opts.file_size_limit >= 0) {
            struct rlimit limit = {static_cast<rlim_t>(opts.file_size_limit),
                                   static_cast<rlim_t>(opts.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails instead of killing
        }
        // The directory of dov goes first on the PATH, for commands run through the shell.
        std::string dov_dir = std::filesystem::path(DOV_PROGRAM).parent_path().string();
        setenv("PATH",
               (dov_dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
        std::vector<char*> argv;
        std::string name = program;
        argv.push_back(name.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result r{read_file(out_path), read_file(err_path),
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

} // namespace

result run(const std::string& dir, const std::vector<std::string>& args, const options& opts) {
    return run_program(dir, DOV_PROGRAM, args, opts);
}

result run_program_at(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const options& opts) {
    return run_program(dir, program, args, opts);
}

result run_shell(const std::string& dir, const std::string& command) {
    return run_program(dir, "/bin/sh", {"-c", command}, {});
}

files check_row(const row& r) {
    std::string dir = make_temp_dir();
    for (const auto& [name, bytes] : r.given) {
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
        write_file(dir + "/" + name, bytes);
    }
    result got = run(dir, r.args, {r.input});
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    EXPECT_EQ(got.status, r.status) << r.name;
    files after;
    for (auto& entry : std::filesystem::directory_iterator(dir))
        after.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));
    std::sort(after.begin(), after.end());
    remove_tree(dir);
    return after;
}

const std::string* file_named(const files& all, const std::string& name) {
    for (const auto& [n, bytes] : all)
        if (n == name) return &bytes;
    return nullptr;
}

} // namespace cli

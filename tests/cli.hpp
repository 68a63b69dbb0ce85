// Runs the built dov in a fresh temporary directory, with given files and standard input, and
// captures standard output, standard error and the exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cli {

using files = std::vector<std::pair<std::string, std::string>>; // name, contents

struct result {
    std::string out;
    std::string err;
    int status;
};

struct options {
    std::string input;         // standard input
    long file_size_limit = -1; // RLIMIT_FSIZE for the run, to provoke write failures
    int closed = 0;            // standard streams closed at the start: 1 input, 2 output, 4 error
    // Standard output on which every write fails: /dev/full, or on Windows a pipe whose reader
    // has gone; nothing of it is captured.
    bool failing_output = false;
    // Linux: a name (in the run's directory) that another process takes just before dov first
    // creates it exclusively, by calling appear with its path: the moment between dov's look at
    // the name and its create, reached through ptrace, which then lets dov go on untraced.
    std::string taken_name = {};
    void (*appear)(const std::string& path) = nullptr;
};

// A fresh directory under the system's temporary folder, removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& dir);
// The folder as a path that the file functions walk however deep it goes: on Windows absolute,
// with the prefix \\?\ that lifts the limit of 260 characters (the C runtime's walk keeps it).
std::filesystem::path walkable(const std::string& dir);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path); // empty when missing
bool exists(const std::string& path);
// A symbolic link at link to target; false when the system made none.
bool make_link(const std::string& target, const std::string& link);
// True when the Windows build runs under Wine, whose file system lacks some of Windows' features.
bool under_wine();
// The code page of DOS names on Windows (GetOEMCP); 0 elsewhere.
unsigned oem_code_page();
// The file's modification time in seconds since 1970 (UTC), -1 when it cannot be read.
int64_t modification_time(const std::string& path);
// An output handle of the platform layer on which every write fails: /dev/full, or on Windows,
// which has no device that is always full, a pipe whose reader has gone.
int16_t failing_output();

result run(const std::string& dir, const std::vector<std::string>& args, const options& opts = {});
// As run, for another program of the build, named by its path.
result run_program_at(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const options& opts = {});
// A command line run by /bin/sh (cmd.exe on Windows), with the directory of dov first on the PATH.
result run_shell(const std::string& dir, const std::string& command);
// Whether the shell finds the program (Wine's "where" finds no Linux program).
bool installed(const std::string& program);

// The expectation of the system the suite runs on: the first on POSIX systems, the second on
// Windows, for the rows where Windows gives another result.
template <typename T> T posix_or_windows(T posix, T windows) {
#ifdef _WIN32
    (void)posix;
    return windows;
#else
    (void)windows;
    return posix;
#endif
}

// One row of a command-line table, compared byte for byte.
struct row {
    const char* name;
    std::vector<std::string> args;
    files given;
    std::string input;
    std::string out;
    std::string err;
    int status;
};

// Runs one row in a fresh directory and reports every difference; returns the directory's
// files after the run (name, contents), for rows that check what was written.
files check_row(const row& r);

// The contents of the file of that name among files, or null when there is none.
const std::string* file_named(const files& all, const std::string& name);

} // namespace cli

// Runs the built dov in a fresh temporary directory, with given files and standard input, and
// captures standard output, standard error and the exit status.
#pragma once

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
};

// A fresh directory under the system's temporary folder, removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& dir);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path); // empty when missing
bool exists(const std::string& path);

result run(const std::string& dir, const std::vector<std::string>& args, const options& opts = {});
// As run, for another program of the build, named by its path.
result run_program_at(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const options& opts = {});
// A command line run by /bin/sh, with the directory of dov first on the PATH.
result run_shell(const std::string& dir, const std::string& command);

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

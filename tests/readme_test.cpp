// The README's walkthrough: every "$ command" of its console blocks is run, in order, in one
// directory holding a copy of examples/, and must print exactly the lines shown below it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

#include "cli.hpp"

namespace {

struct step {
    std::string command;
    std::string expected;
};

std::vector<step> console_steps(const std::string& path) {
    std::ifstream in(path);
    std::vector<step> steps;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inside = !inside && line == "```console";
            continue;
        }
        if (!inside) continue;
        if (line.rfind("$ ", 0) == 0)
            steps.push_back({line.substr(2), ""});
        else if (!steps.empty())
            steps.back().expected += line + "\n";
    }
    return steps;
}

#ifdef _WIN32
// Windows has neither the POSIX shell nor its tools: the dov commands run through cmd.exe,
// without the quotes that only the POSIX shell removes, and the copy, the overwrite of the first
// bytes and the comparison are done here.
cli::result run_step(const std::string& dir, const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> w{std::istream_iterator<std::string>(in), {}};
    if (w[0] == "cp") {
        std::filesystem::copy_file(dir + "/" + w[1], dir + "/" + w[2],
                                   std::filesystem::copy_options::overwrite_existing);
        return {"", "", 0};
    }
    if (w[0] == "printf") { // printf '\377...' | dd of=NAME conv=notrunc status=none
        size_t bytes = 0;
        for (size_t at = 0; (at = command.find("\\377", at)) != std::string::npos; at += 4) ++bytes;
        std::string name = command.substr(command.find("of=") + 3);
        name = name.substr(0, name.find(' '));
        std::fstream file(dir + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
        file.write(std::string(bytes, '\xff').data(), static_cast<std::streamsize>(bytes));
        return {"", "", file ? 0 : 1};
    }
    if (w[0] == "cmp") { // cmp A B && echo same
        bool same = cli::read_file(dir + "/" + w[1]) == cli::read_file(dir + "/" + w[2]);
        return {same ? "same\n" : "", "", same ? 0 : 1};
    }
    // COMMAND | head -n N, COMMAND | tail -n N: the first or last N lines of its output.
    size_t pipe = command.find(" | ");
    if (pipe != std::string::npos) {
        std::istringstream filter(command.substr(pipe + 3));
        std::string tool, option;
        size_t count = 0;
        filter >> tool >> option >> count;
        cli::result r = run_step(dir, command.substr(0, pipe));
        std::vector<std::string> lines;
        std::istringstream text(r.out);
        for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
        size_t first = tool == "tail" && lines.size() > count ? lines.size() - count : 0;
        size_t last = tool == "head" ? std::min(count, lines.size()) : lines.size();
        r.out.clear();
        for (size_t i = first; i < last; ++i) r.out += lines[i];
        return r;
    }
    std::string plain = command;
    plain.erase(std::remove(plain.begin(), plain.end(), '\''), plain.end());
    return cli::run_shell(dir, plain);
}
#else
cli::result run_step(const std::string& dir, const std::string& command) {
    return cli::run_shell(dir, command);
}
#endif

TEST(Readme, WalkthroughRunsAsShown) {
    std::vector<step> steps = console_steps(std::string(DOV_SOURCE) + "/README.md");
    ASSERT_GE(steps.size(), 8u);
    std::string dir = cli::make_temp_dir();
    std::filesystem::copy(std::string(DOV_SOURCE) + "/examples", dir + "/examples");
    for (const step& s : steps) {
        cli::result r = run_step(dir, s.command);
        EXPECT_EQ(r.out, s.expected) << "$ " << s.command;
        EXPECT_EQ(r.err, "") << "$ " << s.command;
    }
    cli::remove_tree(dir);
}

} // namespace

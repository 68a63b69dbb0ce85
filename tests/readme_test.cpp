// The README's walkthrough: every "$ command" of its console blocks is run, in order, in one
// directory holding a copy of examples/, and must print exactly the lines shown below it.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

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

TEST(Readme, WalkthroughRunsAsShown) {
    std::vector<step> steps = console_steps(std::string(DOV_SOURCE) + "/README.md");
    ASSERT_GE(steps.size(), 8u);
    std::string dir = cli::make_temp_dir();
    std::filesystem::copy(std::string(DOV_SOURCE) + "/examples", dir + "/examples");
    for (const step& s : steps) {
        cli::result r = cli::run_shell(dir, s.command);
        EXPECT_EQ(r.out, s.expected) << "$ " << s.command;
        EXPECT_EQ(r.err, "") << "$ " << s.command;
    }
    cli::remove_tree(dir);
}

} // namespace

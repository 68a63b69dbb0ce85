// dov-rescue --dry-run against the outside readers on archives of one large member packed with
// the block methods: 24 MB of this machine's text and 24 MB of its shared libraries, each packed
// with -lh5- and with -lh7- by the system's lha. Runs are interleaved; best and median of each, the
// ratio to bsdtar -xOf (libarchive's reader, the fastest here), and dov-rescue's largest resident
// set.
//
//   peers_bench [megabytes]   (default 24; needs lha, bsdtar; lhasa and 7zz are timed when
//                             installed; files in /tmp, removed afterwards)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;

bool on_path(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The largest resident set of one run of the command, in KB, as GNU time measures it (a child
// of this process would count the memory it shares with it until its exec); -1 when unknown.
long peak_kb(const std::vector<std::string>& command, const std::string& folder) {
    std::string line = "cd " + folder + " && /usr/bin/time -f %M -o peak.txt";
    for (const std::string& word : command) line += " '" + word + "'";
    if (std::system((line + " >/dev/null 2>&1").c_str()) == -1) return -1;
    std::ifstream in(folder + "/peak.txt");
    long kb = -1;
    in >> kb;
    return kb;
}

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24;
    if (!on_path("jlha") || !on_path("bsdtar")) {
        std::fprintf(stderr, "peers_bench: needs lha (jlha-utils) and bsdtar (libarchive-tools)\n");
        return 1;
    }
    const std::string folder = "/tmp/dov-peers-bench";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const struct {
        const char* name;
        std::string bytes;
    } inputs[] = {{"text", bench::machine_text(megabytes << 20)},
                  {"binary", bench::machine_binary(megabytes << 20)}};
    std::vector<std::string> archives;
    for (const auto& in : inputs) {
        std::ofstream(folder + "/" + in.name + ".dat", std::ios::binary) << in.bytes;
        for (const char* method : {"5", "7"}) {
            const std::string archive = std::string(in.name) + "-lh" + method + ".lzh";
            const std::string command = "cd " + folder + " && jlha a2o" + method + " " + archive +
                                        " " + in.name + ".dat >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "peers_bench: lha failed on %s\n", archive.c_str());
                return 1;
            }
            archives.push_back(archive);
        }
    }
    const bool lhasa = on_path("lhasa"), seven = on_path("7zz");
    const int runs = 9;
    std::printf("%zu MB of each input, %d interleaved runs; times in ms, best / median\n",
                megabytes, runs);
    std::printf("%-16s %15s %15s %15s %15s  %-15s  %s\n", "archive", "dov-rescue -n", "bsdtar -xOf",
                "lhasa t", "7zz t", "rescue / bsdtar", "rescue's memory");
    for (const std::string& archive : archives) {
        std::vector<double> rescue, bsdtar, lhasa_t, seven_t;
        for (int i = 0; i < runs; ++i) {
            rescue.push_back(
                bench::time_command({DOV_RESCUE_PROGRAM, "--dry-run", "-q", archive}, folder));
            bsdtar.push_back(bench::time_command({"bsdtar", "-xOf", archive}, folder));
            if (lhasa) lhasa_t.push_back(bench::time_command({"lhasa", "t", archive}, folder));
            if (seven) seven_t.push_back(bench::time_command({"7zz", "t", archive}, folder));
        }
        for (const auto* t : {&rescue, &bsdtar, &lhasa_t, &seven_t}) {
            if (std::find(t->begin(), t->end(), -1.0) != t->end()) {
                std::fprintf(stderr, "peers_bench: a run on %s failed\n", archive.c_str());
                return 1;
            }
        }
        auto shown = [](const std::vector<double>& t) {
            char text[40];
            if (t.empty()) return std::string("-");
            std::snprintf(text, sizeof text, "%6.1f / %6.1f",
                          *std::min_element(t.begin(), t.end()) * 1e3, bench::median(t) * 1e3);
            return std::string(text);
        };
        std::printf("%-16s %15s %15s %15s %15s  %.2f / %.2f      %ld KB\n", archive.c_str(),
                    shown(rescue).c_str(), shown(bsdtar).c_str(), shown(lhasa_t).c_str(),
                    shown(seven_t).c_str(),
                    *std::min_element(rescue.begin(), rescue.end()) /
                        *std::min_element(bsdtar.begin(), bsdtar.end()),
                    bench::median(rescue) / bench::median(bsdtar),
                    peak_kb({DOV_RESCUE_PROGRAM, "--dry-run", "-q", archive}, folder));
    }
    fs::remove_all(folder);
    return 0;
}

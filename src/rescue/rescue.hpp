// dov-rescue: every intact member out of a damaged file. One scan per file hands each candidate
// header, in ascending order, to a verification that decodes it with dov's own modules; members
// whose CRC agrees are written and claim their span, so that what lies inside them is not taken
// for members of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rescue/names.hpp"

struct rescue_options {
    std::string output_dir; // empty: per FILE, its base name with ".rescued" appended
    std::string rebuild;    // empty: no rebuilt archive
    std::string dfxml;      // empty: no DFXML report
    name_encoding encoding = ENCODING_AUTO;
    bool dry_run = false;
    bool json = false;
    bool no_damaged = false;
    bool nested = false;
    bool no_dates = false;
    bool quiet = false;
    bool verbose = false;
    bool raw_input = false; // a container or compressed input read as it is
    bool split = false;     // NAME.aa, NAME.ab, ... are the pieces of a split image
    bool probe = false;     // a pass that only counts what verifies: nothing written or reported
    // Members larger are verified, not written.
    uint64_t max_size = UINT64_MAX;
};

// Exit statuses, for one file and for the run.
constexpr int RESCUE_ALL_INTACT = 0;
constexpr int RESCUE_SOME_DAMAGED = 1;
constexpr int RESCUE_NONE_FOUND = 2;
constexpr int RESCUE_ERROR = 3;

struct merge_registry;

// A file to rescue: read from path, or, when memory is not null, from those bytes (shown as path).
struct rescue_input {
    const char* path;
    const uint8_t* memory;
    uint32_t size;
};

// 0 with options and files set; 1 when the help or the version was printed; 3 after a usage
// message on standard error.
int parse_command_line(int argc, char** argv, rescue_options* options,
                       std::vector<std::string>* files);
// Opens the rebuilt archive that options.rebuild names, under a temporary name of the run's own,
// for the members that rescue_file finds intact (none is opened when the name is empty); false
// after a message when it cannot be.
bool start_rebuild(const rescue_options& options);
// Rescues one file and reports it; returns its exit status. merges: the run's damaged members so
// far (merge.hpp), which this file's may repair and join.
int rescue_file(const rescue_options& options, const rescue_input& input, merge_registry& merges);
// Ends the rebuilt archive and gives it its name, or removes it when it failed or holds no
// member; false when it failed.
bool finish_rebuild();
// The program: returns the exit status of the whole run.
int rescue_main(int argc, char** argv);

// Run-wide state, fixed by the command line and read by the walk, the members and the scan.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t MODE_EXTRACT = 0x01;
constexpr uint16_t MODE_LIST = 0x02;
constexpr uint16_t MODE_SCAN = 0x04;
constexpr uint16_t MODE_TEST = 0x08;
constexpr uint16_t MODE_SINGLE = 0x10; // a recovery argument was given (never with MODE_SCAN)
constexpr uint16_t MODE_BITS = 0x0F;

constexpr size_t RECOVERY_NAME_MAX = 19;

// Where to start in a damaged archive; -1 and an empty name mean "not given".
struct recovery_values {
    int32_t hdr;
    int32_t data;
    int32_t size;
    int16_t type;
    char name[RECOVERY_NAME_MAX + 1];
};

struct pattern_node {
    const char* pattern; // the command-line argument, in the code page of stored names
    pattern_node* next;
};

extern uint16_t run_mode;
extern recovery_values recovery_spec;
extern pattern_node* pattern_list; // in reverse command-line order
extern std::string archive_path;   // directory prefix of the archive name + the found name

void reset_recovery(recovery_values* values);
// Reads "%ld,%ld,%ld,%d,%s" as the C library would (numbers saturate, then keep their low 32 or
// 16 bits; the name is cut to 19 characters). 1 when the text is not blank and not even hdr can
// be read, else 0.
int parse_recovery(const char* text, recovery_values* values);

// The program: reads the command line, processes every archive found and exits with the
// total of the errors found.
[[noreturn]] void dov_main(int argc, char** argv);

// The salvage of a member that failed its verification: what its data still gives, at its offsets,
// and a map that tells each byte good, suspect or lost. A block-method member is decoded again
// past its damage (block/salvage.hpp); the other methods give what their decoding gave before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// The states of a member's bytes, as the map tells them.
constexpr uint8_t BYTES_GOOD = 0;    // decoded from data that vouches for them
constexpr uint8_t BYTES_SUSPECT = 1; // decoded, but where the damage may have reached
constexpr uint8_t BYTES_LOST = 2;    // not to be had: zeros in the output

// The largest member that is salvaged: its output is made in memory.
constexpr uint64_t SALVAGE_MAX = 64u << 20;

// Whether the salvage makes a failed member's output anew (a block-method member in its bounds),
// so that nothing need be added to what its verification wrote.
bool salvage_rewrites(const lzh_header& h, const decoding& d);

struct byte_range {
    uint64_t offset;
    uint64_t length;
    uint8_t state;
};

// A run of bytes that was decoded after a damage but whose place in the member cannot be told.
struct loose_run {
    std::vector<uint8_t> bytes;
    std::vector<byte_range> map;
};

struct salvage_report {
    std::vector<byte_range> map; // covering the original size in order; empty: no map
    uint64_t good = 0;
    std::vector<loose_run> loose;
};

// The map of a failed attempt, and for a block method its output made anew from the salvage,
// which replaces a.temporary's contents (a file of the original size, zeros where bytes are
// lost). truncated: the file ended inside the data, which leaves what came before whole.
void salvage_member(file_run& run, const lzh_header& h, const decoding& d, attempt& a,
                    salvage_report* r);
// The map beside the damaged member's file (shown: its path as the report shows it, in folder):
// FILE.map, and each run that has no place as FILE.1, FILE.2, ...; the paths of those runs.
std::vector<std::string> write_beside(file_run& run, int32_t folder, const std::string& shown,
                                      const salvage_report& r);
// count bytes of the file from data on, as the decoding's handle reads them: the sectors that
// cannot be read are zeros, and the bytes past the file's end are not there.
std::vector<uint8_t> read_data(file_run& run, uint64_t data, uint64_t count);
// The state's word in the JSON and the mapfile's status character.
const char* byte_state_name(uint8_t state);
char byte_state_mark(uint8_t state);
// The map in GNU ddrescue's mapfile format, which ddrescuelog reads.
std::string mapfile_text(const std::vector<byte_range>& map);

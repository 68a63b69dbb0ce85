// The rebuilt archive: a sound archive of every member that verified, written under a
// temporary name of the run's own and given its name at the end (start_rebuild and
// finish_rebuild, in rescue.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// The member's header and data in the rebuilt archive: its header at at, its data at data, of
// which the verification read consumed bytes. parts: the path below the output folder that its
// output got, or would get in a dry run (output_path's); number: the one that its file name got
// (0 for none, UINT32_MAX for the fallback NAME~OFFSET).
void add_to_rebuild(file_run& run, const lzh_header& h, const decoding& d, uint64_t at,
                    uint64_t data, uint64_t consumed, const std::vector<std::string>& parts,
                    uint32_t number);

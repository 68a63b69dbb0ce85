// The rebuilt archive: a sound archive of every member that verified, written under a
// temporary name of the run's own and given its name at the end (start_rebuild and
// finish_rebuild, in rescue.hpp).
#pragma once

#include <cstdint>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// The member's header and data in the rebuilt archive: its header at at, its data at data, of
// which the verification read consumed bytes; number: the one its output got (0 for none).
void add_to_rebuild(file_run& run, const lzh_header& h, const decoding& d, uint64_t at,
                    uint64_t data, uint64_t consumed, uint32_t number);

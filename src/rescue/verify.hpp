// The verification: a candidate's data decoded by its method from one data offset, into a
// temporary file unless this is a dry run, and the verdict of its CRC.
#pragma once

#include <cstdint>
#include <string>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// Decodes the candidate's data from offset data, into a temporary file watched in slot unless
// this is a dry run. sure: its header is a member's whatever its data holds; shown names the
// member in messages; overlapping: the candidate lies inside the data of failed ones, and its
// work is taken from their share.
attempt try_data(file_run& run, bool sure, const lzh_header& h, const decoding& d, uint64_t data,
                 int slot, const std::string& shown, bool overlapping);
// The candidate at at decoded from its data offset and, when that fails and its header gives a
// second one (where the name length puts the data when the header size puts it elsewhere), from
// that too: the
// attempt that verified, or the more telling failure, with its output kept.
attempt verify_member(file_run& run, bool sure, const lzh_header& h, const decoding& d, uint64_t at,
                      const std::string& shown, bool overlapping);

// The candidate's header: read at the position the scan found by the rules of its level, scored,
// and the method its data is decoded with.
#pragma once

#include <cstdint>

#include "lzh/header.hpp"
#include "lzh/scan.hpp"
#include "rescue/member.hpp"

// Reads the header at the candidate into *h and scores it; *member_like tells whether it may be
// a member's, *sure whether it is one whatever its data holds (so that a failure there is
// damage). False, with only h's method and level set, when the scan's score is too low for a
// header to be read there at all.
bool read_candidate(file_run& run, const scan_candidate& c, lzh_header* h, uint8_t* score,
                    bool* member_like, bool* sure);
// The bytes of the header that read_candidate read last, which a rebuilt header starts from.
const uint8_t* candidate_bytes();
decoding decoding_of(const lzh_header& h, bool level0);
bool holds_method_name(const scan_candidate& c, uint32_t data, uint64_t packed);
// Seconds since 1970 of the header's time, and whether it has one that exists.
bool unix_seconds(const lzh_header& h, int64_t* seconds);
// The header's date as the report shows it; empty when it has none.
std::string date_text(const lzh_header& h);

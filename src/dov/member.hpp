// Test and extraction of one selected member, and the two data methods. Each method finishes the
// member's line on standard output with its verdict or failure message.
#pragma once

#include <cstdint>

#include "LZHUF/sink.hpp"
#include "dov/header.hpp"

// Handles a member whose header has just been read; returns the errors it adds: 0, 1 or 2.
int16_t process_member(int16_t archive, const member_header& m);
// Copies size stored bytes (output 0 or less: test only); 0 when copied with a matching CRC.
int16_t copy_stored(int16_t archive, uint32_t size, uint16_t stored_crc, int16_t output);
// Expands LZHUF data up to original_size bytes; the packed size does not bound the input.
int16_t expand_lzhuf(int16_t archive, uint32_t packed_size, uint32_t original_size,
                     uint16_t stored_crc, int16_t output);

// Damaged-archive scan: every byte position of the file is scored with nine plausibility tests
// against the member-header layout; each position scoring 5 or more is printed in the form of a
// recovery argument, with both candidate data offsets.
#pragma once

#include <cstdint>

constexpr uint8_t SCAN_MIN_SCORE = 5;
constexpr int SCAN_NAME_MAX = 39;

// Positions tested at once by the filter in front of the scorer: 32 with AVX2, 16 with SSE2,
// 1 for the plain loop. Chosen at start-up; every width gives the same output.
extern uint32_t scan_lanes;

// Reads the archive once from offset 0; prints the headline and the candidate lines in order.
void scan_archive(int16_t handle);
// Scores the position at io_buffer[index] (file offset position) and prints its line if it
// reaches SCAN_MIN_SCORE. At least 23 bytes from index are held.
void score_candidate(uint32_t index, uint64_t position);

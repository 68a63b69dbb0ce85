// Damaged-archive scan: every byte position of the file is scored with nine plausibility tests
// against the member-header layout; each position scoring 5 or more is printed in the form of a
// recovery argument, with both candidate data offsets.
#pragma once

#include <cstdint>

#include "dov/header.hpp"

constexpr uint8_t SCAN_MIN_SCORE = 5;
constexpr int SCAN_NAME_MAX = 39;

// Positions tested at once by the filter in front of the scorer: 32 with AVX2, 16 with SSE2,
// 1 for the plain loop. Chosen at start-up; every width gives the same output.
extern uint32_t scan_lanes;

// A position that scored SCAN_MIN_SCORE or more.
struct scan_candidate {
    uint64_t position; // file offset of the header's first byte
    uint8_t score;     // 5 to 9
    char method;       // the method digit "0" or "1", else "?"
    uint32_t held;     // how many of bytes are the file's (23 to 100); the rest are 0
    uint8_t bytes[HEADER_RECORD_SIZE]; // the file's bytes from position on
};

struct scan_handlers {
    void (*candidate)(const scan_candidate& c, void* context);
    void (*window)(uint64_t scanned, void* context); // after each window; may be null
    void* context;
};

// Reads the archive once from offset 0; prints the headline and the candidate lines in order.
void scan_archive(int16_t handle);
// The scan itself: reads the file once from offset 0 into window (IO_BUFFER_SIZE bytes) and
// hands each candidate, in ascending order of position, to the handler. The handler may use
// anything but the window and the handle, the output sink included.
void scan_file(int16_t handle, uint8_t* window, const scan_handlers& handlers);
// Scores the position at index of the window (file offset position) and hands it on if it
// reaches SCAN_MIN_SCORE. At least 23 bytes from index are held.
void score_candidate(uint32_t index, uint64_t position);

// The scan for member headers: every byte position of a file is scored with nine plausibility
// tests against the level-0 header layout, and a position scoring 5 or more is a candidate.
// Readers of every level may also ask for the positions that hold a method's two dashes and a
// level byte of 1 to 3, whatever they score.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

constexpr uint8_t SCAN_MIN_SCORE = 5;
constexpr uint32_t SCAN_WINDOW_SIZE = 8192;
constexpr uint8_t SCAN_SIZE_MAX = 98; // the largest level-0 header size that scores
constexpr int SCAN_RECORD_SIZE = SCAN_SIZE_MAX + 2;

// Positions tested at once by the filter in front of the scorer: 32 with AVX2, 16 with SSE2,
// 1 for the plain loop. Chosen at start-up; every width gives the same output.
extern uint32_t scan_lanes;

// A position that scored SCAN_MIN_SCORE or more, or one of another level.
struct scan_candidate {
    uint64_t position;               // file offset of the header's first byte
    uint8_t score;                   // 5 to 9; below 5 only for a position of another level
    char method;                     // the method digit "0" or "1", else "?"
    uint32_t held;                   // how many of bytes are the file's (23 to 100); the rest are 0
    uint8_t bytes[SCAN_RECORD_SIZE]; // the file's bytes from position on
};

struct scan_handlers {
    void (*candidate)(const scan_candidate& c, void* context);
    void (*window)(uint64_t scanned, void* context); // after each window; may be null
    void* context;
    bool every_level; // also the positions of levels 1 to 3 that score below 5
    // A read of the file failed (may be null: the scan then ends there, as at the end)
    void (*read_error)(const read_failures& failure, void* context);
};

// Reads the file once from offset 0 in blocks of block_size bytes (SCAN_WINDOW_SIZE, or a
// multiple of 4096 above it) and hands each candidate, in ascending order of position, to the
// handler. window holds a block. Larger blocks are read ahead where the handle allows it
// (read_ahead) and scanned where the platform holds them, the window then serving only a block
// that a read failed in. The handler may use anything but the window and the handle.
void scan_file(int16_t handle, uint8_t* window, const scan_handlers& handlers,
               uint32_t block_size = SCAN_WINDOW_SIZE);
// Scores the position at index of the window (file offset position) and hands it on if it
// reaches SCAN_MIN_SCORE. At least 23 bytes from index are held.
void score_candidate(uint32_t index, uint64_t position);

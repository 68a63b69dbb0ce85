// LZHUF decode loop: LZSS over a 4096-byte window, symbols from the adaptive Huffman model,
// match offsets from a fixed prefix code for their upper 6 bits followed by 6 plain bits.
#pragma once

#include <array>
#include <cstdint>

constexpr uint16_t RING_SIZE = 4096;
constexpr uint16_t RING_START = 4036; // first write position; positions before it start as spaces

extern uint32_t target_size; // bytes to produce: the member's original size

// Fills the window with spaces, as a member's first byte finds it in every reader but dov, which
// carries the window's last positions from member to member.
void clear_window();

// Sets up an expansion of size bytes from input through the sink to output (0: nothing written),
// with the CRC started afresh.
void start_expansion(int16_t input, int16_t output, uint32_t size);

constexpr int EXPAND_DONE = 0;
constexpr int EXPAND_WRITE_FAILED = 1;
constexpr int EXPAND_INPUT_LIMIT = 2;

// Expands from in_handle through the sink until target_size bytes are produced. A last match that
// runs past them is written and put into the CRC only up to target_size, so that no output is
// longer than the member, while the window carried to the next member takes it whole. 0, or 1
// when a write failed.
int expand_stream();

// How a bounded expansion ended.
struct expand_report {
    int result;        // EXPAND_DONE, EXPAND_WRITE_FAILED or EXPAND_INPUT_LIMIT
    uint64_t produced; // bytes put through the sink (and so the CRC); written when out_handle > 0
    uint64_t consumed; // bytes of input, from where the expansion began, that held bits it used
};
// As expand_stream, for readers that cannot trust a member's sizes: the expansion also ends, with
// EXPAND_INPUT_LIMIT and what it produced so far flushed, before the bytes of the first symbol
// whose bits reach past input_limit bytes of input. The archive is left where the input stands.
void expand_bounded(uint64_t input_limit, expand_report* report);
// A match offset 0..4095: the match starts offset + 1 bytes before the next write position.
uint16_t read_match_offset();

// Tables indexed by the first 8 bits of an offset code: the offset's upper 6 bits, and the length
// (3 to 8) of their prefix code; codes of each length go to ascending upper values.
struct offset_tables {
    std::array<uint8_t, 256> high;
    std::array<uint8_t, 256> bits;
};

constexpr offset_tables make_offset_tables() {
    // Per code length L: how many upper values use it; each takes 2^(8 - L) values of the byte.
    constexpr int VALUES_PER_LENGTH[] = {1, 3, 8, 12, 24, 16}; // L = 3 .. 8
    offset_tables t{};
    int i = 0;
    int high = 0;
    for (int length = 3; length <= 8; ++length) {
        for (int v = 0; v < VALUES_PER_LENGTH[length - 3]; ++v, ++high) {
            for (int k = 0; k < (1 << (8 - length)); ++k, ++i) {
                t.high[i] = static_cast<uint8_t>(high);
                t.bits[i] = static_cast<uint8_t>(length);
            }
        }
    }
    return t;
}

inline constexpr offset_tables OFFSET_TABLES = make_offset_tables();
static_assert(OFFSET_TABLES.high[0x1F] == 0 && OFFSET_TABLES.bits[0x1F] == 3);
static_assert(OFFSET_TABLES.high[0x20] == 1 && OFFSET_TABLES.bits[0x4F] == 4);
static_assert(OFFSET_TABLES.high[0x50] == 4 && OFFSET_TABLES.high[0x8F] == 11);
static_assert(OFFSET_TABLES.high[0x90] == 12 && OFFSET_TABLES.bits[0xBF] == 6);
static_assert(OFFSET_TABLES.high[0xC0] == 24 && OFFSET_TABLES.high[0xEF] == 47);
static_assert(OFFSET_TABLES.high[0xF0] == 48 && OFFSET_TABLES.high[0xFF] == 63);
static_assert(OFFSET_TABLES.bits[0xFF] == 8);

// Block-method decoder for -lh4- to -lh7-: LZSS over a window of 2^dicbit bytes (12 to 16) whose
// literals, lengths and offsets are coded with static Huffman codes that change block by block.
//
// Two forms with one contract. block_decode is the fast one, used by the programs; it reads
// through the caller's callbacks and keeps its whole state in a block_state that the caller
// owns, so each member decodes from a fresh window of spaces. block_decode_plain is the same
// format written for reading, one procedure per step, over bytes in memory: the oracle of the
// fast form in the tests.
//
// Contract of both:
// - Bits are read from the most significant bit of each byte first. Input past what read
//   supplies (the end of the file) reads as zero bits; any step whose bits reach past
//   input_limit bytes ends the decoding with BLOCK_INPUT_LIMIT, and nothing of that step (a
//   literal, a whole match with its offset bits, a block's header) is produced. The fast form
//   never asks read for a byte past input_limit.
// - Decoding ends with BLOCK_DONE once original_size bytes are produced; a last match is cut
//   there, so the output is never longer than original_size. An original_size of 0 reads nothing.
// - A code whose lengths do not fill the code space exactly, a length over 16 (refused at its
//   tenth 1 bit, before the 0 that would end it), a count over the alphabet, a code of one symbol
//   outside the alphabet, a run of zero lengths past the count, or a block of 0 symbols:
//   BLOCK_BAD_CODE. A match reaching further back than the window (2^dicbit bytes, which start
//   as spaces): BLOCK_BAD_MATCH, which only -lh4- can code. A dicbit outside 12 to 16:
//   BLOCK_BAD_CODE, nothing read. No input can crash or loop: a block header takes 16 bits or
//   more and every symbol produces a byte or more, while a block holds 1 to 65535 symbols.
// - Checks run in the order of the bits: the first reason to stop is the one reported, and a
//   step that would both reach past the limit and be bad ends with BLOCK_INPUT_LIMIT.
// - produced counts the bytes handed to write (all decoded before the step that ended it, and
//   with BLOCK_WRITE_FAILED those of the refused call too); consumed the bytes of input that hold
//   a bit that a completed step used (its last bit's byte included, zeros past the end counted);
//   crc is the CRC-16 of the produced bytes. A failed write is reported over any other result.
// - The fast form stops at a failed read with BLOCK_READ_FAILED, all decoded before it written.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

constexpr int BLOCK_DONE = 0;
constexpr int BLOCK_WRITE_FAILED = 1; // write refused produced bytes
constexpr int BLOCK_INPUT_LIMIT = 2;  // the data needs bits past input_limit
constexpr int BLOCK_BAD_CODE = 3;
constexpr int BLOCK_BAD_MATCH = 4;
constexpr int BLOCK_READ_FAILED = 5; // read reported an error

constexpr int BLOCK_MIN_DICBIT = 12; // -lh4-
constexpr int BLOCK_MAX_DICBIT = 16; // -lh7-

// The window size in bits for a block method's digit ('4' to '7'), 0 for any other.
int block_dicbit(char method_digit);

struct block_io {
    // Up to count bytes of packed data into buffer: the count read, 0 at the end, -1 on error.
    int32_t (*read)(void* context, uint8_t* buffer, uint32_t count);
    // Takes count produced bytes: 0, or -1 when they could not be written. Null: none written.
    int (*write)(void* context, const uint8_t* bytes, uint32_t count);
    void* context;
};

struct block_result {
    int result; // BLOCK_DONE or one of the failures above
    uint64_t produced;
    uint64_t consumed;
    uint16_t crc;
};

constexpr int BLOCK_NC = 510; // literals 0 to 255, then match lengths 3 to 256
constexpr int BLOCK_NT = 19;  // the code of the NC code's lengths
constexpr int BLOCK_NP = 17;  // offset classes, at most (-lh7-)

constexpr uint32_t BLOCK_WINDOW_MAX = uint32_t{1} << BLOCK_MAX_DICBIT;
constexpr uint32_t BLOCK_CHUNK = 64u << 10; // output decoded between two writes, at least
constexpr uint32_t BLOCK_SLACK = 512;       // where the match that ends a chunk may run on
constexpr uint32_t BLOCK_INPUT_SIZE = 32u << 10;
constexpr int BLOCK_NC_TABLE_BITS = 12; // codes up to this long decode in one look-up
constexpr int BLOCK_SMALL_TABLE_BITS = 8;
constexpr uint16_t BLOCK_LONG_CODE = 0xFFFF; // a table entry that sends the look-up to the walk

// One canonical code, as the decoder walks it for codes longer than its table's bits. The codes
// of length L are the L-bit values first[L] to first[L] + count[L] - 1, given in symbol order to
// sorted[index[L]] onwards.
struct block_code {
    uint16_t count[17];
    uint32_t first[17];
    uint16_t index[17];
    uint16_t sorted[BLOCK_NC];
};

// The decoding table of table_bits and the walk of the code with these lengths, false unless
// they fill the code space exactly (none at all fills nothing); a table entry is symbol << 5 |
// code length, or BLOCK_LONG_CODE where block_decode_long takes over from the next 16 bits.
bool block_build_code(const uint8_t* lengths, int n, int table_bits, uint16_t* table,
                      block_code* c);
uint32_t block_decode_long(const block_code* c, int table_bits, uint32_t next16);

// The fast decoder's state; its fields are the decoder's own, set up afresh by every decoding.
// About 175 KB: callers keep one, statically or on the heap, and pass it to every decoding.
struct block_state {
    // The window and the output: window[0] to window[2^dicbit - 1] hold the history (spaces at
    // first), and bytes decode after it; once they pass BLOCK_WINDOW_MAX + BLOCK_CHUNK they go to
    // write and their last 2^dicbit move to the front.
    alignas(64) uint8_t window[BLOCK_WINDOW_MAX + BLOCK_CHUNK + BLOCK_SLACK];
    // Packed bytes from read: the next byte is input[in_next], the last one input[in_end - 1];
    // input[0] is byte in_base of the member's data. Never holds bytes past the input limit.
    alignas(64) uint8_t input[BLOCK_INPUT_SIZE];
    uint64_t in_base;
    uint32_t in_next; // past in_end once the input has run out: bytes of zeros, counted
    uint32_t in_end;
    bool in_finished; // read said its end, failed, or the limit was read
    // The next bits, from bit 63 down; bit_count of them are valid, and the ones below them are
    // zeros or the bits of the bytes that follow (the word refill leaves those).
    uint64_t bit_buffer;
    uint32_t bit_count;

    int dicbit;
    uint32_t window_size;
    int np;               // offset classes of this method
    int pbit;             // width of the offset code's counts
    uint32_t block_left;  // symbols left in the current block
    uint64_t input_limit; // bytes, as the caller gave it
    uint64_t input_limit_bits;
    uint64_t produced; // bytes handed to write
    uint16_t crc;

    // Decoding tables of the current block: an entry is symbol << 5 | code length, or
    // BLOCK_LONG_CODE for a prefix of longer codes, which the block_code walks.
    uint16_t nc_table[1u << BLOCK_NC_TABLE_BITS];
    uint16_t np_table[1u << BLOCK_SMALL_TABLE_BITS];
    uint16_t nt_table[1u << BLOCK_SMALL_TABLE_BITS];
    block_code nc_code;
    block_code np_code;
    block_code nt_code;
    uint8_t lengths[BLOCK_NC]; // the code being read
    const block_io* io;
};

// Both decoders' copy of a match: copies a match of length bytes from distance bytes back. 16 or 8
// bytes at a time read only bytes already in place when the distance is at least that; the last
// copy may write up to 15 bytes past the match, which the slack after a chunk holds and later bytes
// overwrite.
[[gnu::always_inline]] inline void block_copy_match(uint8_t* out, uint32_t distance,
                                                    uint32_t length) {
    const uint8_t* from = out - distance;
    if (distance >= 16) {
        for (uint32_t k = 0; k < length; k += 16) std::memcpy(out + k, from + k, 16);
    } else if (distance >= 8) {
        for (uint32_t k = 0; k < length; k += 8) std::memcpy(out + k, from + k, 8);
    } else if (distance == 1) {
        std::memset(out, out[-1], length);
    } else {
        for (uint32_t k = 0; k < length; ++k) out[k] = from[k];
    }
}

// Both decoders' reading of a match's distance: the offset code at the top of *bits (np_table,
// np_code past it), then its extra bits, all taken off *bits and added to *used. Offset classes
// 0 and 1 are the distances 1 and 2; a class j above them has j - 1 extra bits.
[[gnu::always_inline]] inline uint32_t block_match_distance(const uint16_t* np_table,
                                                            const block_code* np_code,
                                                            uint64_t* bits, uint32_t* used) {
    uint64_t b = *bits;
    uint32_t p = np_table[b >> (64 - BLOCK_SMALL_TABLE_BITS)];
    if (p == BLOCK_LONG_CODE) [[unlikely]]
        p = block_decode_long(np_code, BLOCK_SMALL_TABLE_BITS, static_cast<uint32_t>(b >> 48));
    b <<= p & 31;
    *used += p & 31;
    const uint32_t j = p >> 5;
    uint32_t distance = j + 1;
    if (j > 1) {
        const uint32_t extra = j - 1;
        distance = (uint32_t{1} << extra) + static_cast<uint32_t>(b >> (64 - extra)) + 1;
        b <<= extra;
        *used += extra;
    }
    *bits = b;
    return distance;
}

block_result block_decode(block_state* s, int dicbit, uint64_t original_size, uint64_t input_limit,
                          const block_io& io);

// The plain form: input holds input_size bytes (zeros beyond); output gets what is produced.
block_result block_decode_plain(const uint8_t* input, uint64_t input_size, int dicbit,
                                uint64_t original_size, uint64_t input_limit,
                                std::vector<uint8_t>* output);

// What the plain form saw on the way: each block's bits, [start_bit, end_bit) with its header,
// and where its bytes begin in the output; and for each byte produced, how far back the byte it
// copies is (0 for a literal). The measure of what a salvage of damaged data could still give.
struct block_trace {
    struct block {
        uint64_t start_bit, end_bit;
        uint64_t output_start;
    };
    std::vector<block> blocks;
    std::vector<uint32_t> distance;
};

block_result block_decode_plain(const uint8_t* input, uint64_t input_size, int dicbit,
                                uint64_t original_size, uint64_t input_limit,
                                std::vector<uint8_t>* output, block_trace* trace);
// What an ideal salvage gives back good of the output_size bytes that the trace saw, knowing
// where the blocks of the undamaged data are, when its bytes damage_from to damage_to are
// damaged: the blocks wholly before the first damaged byte and those that start after the last,
// a byte known when it is a literal or copies a known byte (a damaged block's are unknown).
uint64_t block_ideal_good(const block_trace& t, uint64_t output_size, uint64_t damage_from,
                          uint64_t damage_to);

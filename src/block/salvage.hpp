// Salvage of a damaged block-method member (-lh4- to -lh7-) whose packed data is in memory: every
// byte that the data still vouches for, placed at its offset, and a map of what each byte is.
//
// The member decodes from its start as block_decode does. Where decoding fails (a bad code, a
// match before the window, the data running out) the search goes forward bit by bit for a place
// where a block starts again: its header parses, the block decodes all its symbols, and the next
// header parses where it ends (or the data ends there). From that block on a literal is known,
// and a byte that a match copies is known when the byte it copies is. A run that decodes on to
// the data's end ends at the original size, which places it, and its window is then the member's
// bytes before it: known where they are good, unknown over the damaged block. One that meets more
// damage first cannot be placed: it is handed over as a run of its own, from a window all
// unknown, and the search goes on after it.
//
// Contract:
// - The states: BLOCK_GOOD, a byte of a block that the next header (or the data's end) confirms
//   and that copies only known bytes; BLOCK_SUSPECT, a byte decoded in the block where the damage
//   was met, before it, or any byte of a member that decodes whole but fails its CRC;
//   BLOCK_LOST, a byte nowhere decoded or copied from an unknown one. A byte is good only when
//   the blocks that made it chain from a confirmed start: the block before a header that fails to
//   parse is suspect, since damage near its end would misplace that header.
// - What no decoding shows: a change that leaves the symbols in step (an offset's bits, a code
//   read as another of its length, or codes that fall back into step with the block's count
//   kept) makes no code fail, and only the CRC tells of it, not where; most changes of a bit or a
//   byte are such. A member that decodes whole with the wrong CRC, or whose data ends after a
//   whole block short of its size, is therefore all suspect. And one damage only is located: a
//   change of this kind before the one that decoding meets is taken for good data, so with more
//   than one damaged region a good byte is sound only where the earlier damage made a code fail.
//   The one change of this kind that is seen is a sector of zeros: a block whose data holds 64
//   zero bytes in a row is taken for damaged even when it decodes, its bytes and those after it
//   in the decoding from the start are suspect, and a run ends before it, unplaced (its length
//   may be wrong, and with it every offset before it). Packed data holds so many zeros only
//   where a code of zero bits repeats (long runs of one byte), which then lose their good state
//   when the member is damaged elsewhere, and nothing more.
//   Against a header at a place that is not a block's (which parses about once in 10^5 places)
//   a block is good once one header parses after it, and a run starts only at two in a row.
// - Run 0 is the member. Its ranges go to io.range in order of offset, adjacent ones of different
//   states, and cover [0, original_size) exactly; its bytes go to io.write at their offsets. A
//   later write of an offset replaces an earlier one (the bytes of the damaged block, then those
//   of a run placed over them); every byte mapped good or suspect holds its last write, a lost
//   byte was last written with zeros or never written: a file of the original size that starts
//   as zeros holds the member once salvage ends.
// - Runs 1, 2, ... are the unplaced runs, in the order of the data: their bytes from offset 0 up,
//   lost ones as zeros, and their ranges in order, covering each run's length. A run's length
//   never passes the original size less the member's good start.
// - Memory: nothing is allocated; the state is the caller's. The work of the searches, in all,
//   stays below 16 times the packed bits plus 2^20 steps (a bit position tried, a length or
//   symbol decoded on trial); past that the search stops and what it did not reach is lost.
//   A run is decoded once to measure it and written from what that kept: up to BLOCK_RECORD
//   symbols, past which it is decoded again.
// - original_size 0: nothing is called. A dicbit outside 12 to 16: the member is one lost range.
// - A callback that returns nonzero stops the salvage with BLOCK_WRITE_FAILED.
#pragma once

#include <cstdint>

#include "block/block.hpp"

constexpr int BLOCK_GOOD = 0;
constexpr int BLOCK_SUSPECT = 1;
constexpr int BLOCK_LOST = 2;

// Symbols that a MEASURE pass keeps for the TRACKED one (see block_salvage_state::record).
constexpr uint32_t BLOCK_RECORD = uint32_t{1} << 20;

struct block_salvage_io {
    // count bytes of run (0: the member) at offset: 0, or nonzero when they could not be taken.
    // Either callback may be null: nothing of that kind is handed over.
    int (*write)(void* context, uint32_t run, uint64_t offset, const uint8_t* bytes,
                 uint32_t count);
    // The next range of run's map.
    int (*range)(void* context, uint32_t run, uint64_t offset, uint64_t length, int state);
    void* context;
};

struct block_salvage_result {
    int result;  // BLOCK_DONE, BLOCK_WRITE_FAILED, or BLOCK_BAD_CODE for an unknown dicbit
    bool intact; // decoded whole with the CRC it should have: every byte good
    uint64_t good, suspect, lost; // bytes of the member by state
    uint32_t unplaced;            // runs 1 to unplaced were handed over
    bool search_cut;              // the work bound ended a search
};

// The salvage's state, about 4.4 MB (4 MB of it the record, touched only as far as a run goes):
// callers keep one, statically or on the heap, and pass it to every salvage. Its fields are the
// procedure's own, set up afresh by every call.
struct block_salvage_state {
    // The output as in block_state, with a flag per byte beside it: known[i] says window[i] is
    // the byte the member holds there (unknown bytes are zeros).
    alignas(64) uint8_t window[BLOCK_WINDOW_MAX + BLOCK_CHUNK + BLOCK_SLACK];
    alignas(64) uint8_t known[BLOCK_WINDOW_MAX + BLOCK_CHUNK + BLOCK_SLACK];
    // The 2^dicbit bytes before the start of the last block whose header parsed in the decoding
    // from the member's start (spaces before its first byte): the window of a run placed after it.
    alignas(64) uint8_t prefix[BLOCK_WINDOW_MAX];
    const uint8_t* data;
    uint64_t size;
    uint64_t limit_bits;
    int dicbit;
    uint32_t window_size;
    int np;
    int pbit;
    int64_t work_left; // steps the searches may still take
    uint16_t nc_table[1u << BLOCK_NC_TABLE_BITS];
    uint16_t np_table[1u << BLOCK_SMALL_TABLE_BITS];
    uint16_t nt_table[1u << BLOCK_SMALL_TABLE_BITS];
    block_code nc_code;
    block_code np_code;
    block_code nt_code;
    uint8_t lengths[BLOCK_NC];
    // The range not yet handed to io.range, of run pending_run; pending_length 0 for none.
    uint32_t pending_run;
    uint64_t pending_offset;
    uint64_t pending_length;
    int pending_state;
    uint64_t member_bytes[3];    // of run 0 by state, as its ranges went out
    uint64_t zero_from, zero_at; // the last look for a run of zeros: from that bit, found here
    uint16_t crc;                // of the bytes decoded from the member's start
    const block_salvage_io* io;
    // What the last MEASURE pass decoded, from record_start, for the TRACKED pass over the same
    // bits to copy without decoding again: a byte, a match's length << 16 | its distance less 1,
    // or a block's header as 1 << 16 | the work it charged. Once full, the pass stood at
    // record_bit with record_left symbols left in the block whose header is at record_header.
    uint32_t record[BLOCK_RECORD];
    uint32_t record_count;
    uint64_t record_start;
    uint64_t record_bit, record_header;
    uint32_t record_left;
};

block_salvage_result block_salvage(block_salvage_state* s, const uint8_t* data, uint64_t size,
                                   int dicbit, uint64_t original_size, uint16_t crc,
                                   const block_salvage_io& io);

#include "LZHUF/expand.hpp"

#include <cstring>

#include "LZHUF/bitin.hpp"
#include "LZHUF/model.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"

uint32_t target_size = 0;

void start_expansion(int16_t input, int16_t output, uint32_t size) {
    crc_accum = 0;
    target_size = size;
    in_handle = input;
    out_handle = output;
}

namespace {

// Kept between members: a stream that refers back before its own first byte sees the spaces of
// its own start, or, at positions 4036 to 4095, what the previous member wrote there. Written
// from the history at the end of every member, the window itself being linear.
uint8_t ring_buffer[RING_SIZE];

// The history, laid out flat so that a match copy never wraps: the 4096 bytes before the sink's
// block, the block itself (from HISTORY_START), and room for a match that ends past the block
// and for copies that overrun the match's end by up to 15 bytes, overwritten before they are read.
// Linear position x corresponds to ring position (x + RING_START) mod 4096 at every moment, since
// the history moves down by a whole block, a multiple of 4096, at every flush.
constexpr uint32_t HISTORY_START = RING_SIZE;
constexpr uint32_t BLOCK_END = HISTORY_START + IO_BUFFER_SIZE;
alignas(64) uint8_t history[BLOCK_END + 128];

// Puts the ring into the history before a member's first byte.
void load_ring() {
    std::memcpy(history, ring_buffer + RING_START, RING_SIZE - RING_START);
    std::memcpy(history + (RING_SIZE - RING_START), ring_buffer, RING_START);
}

// The ring as the one-byte window would hold it with its last byte at linear position end - 1.
void store_ring(uint32_t end) {
    uint32_t from = end - RING_SIZE;
    uint32_t first = (from + RING_START) & (RING_SIZE - 1); // ring position of linear from
    std::memcpy(ring_buffer + first, history + from, RING_SIZE - first);
    std::memcpy(ring_buffer, history + from + (RING_SIZE - first), first);
}

// Hands the first count bytes of the block to the sink, which keeps them in io_buffer on failure.
int flush_history(uint32_t count) {
    std::memcpy(io_buffer, history + HISTORY_START, count);
    sink_fill = static_cast<int16_t>(count);
    return sink_flush();
}

// Copies a match of length bytes from distance bytes back (1 to 4096) to position to. Chunks of 16
// or 8 bytes read only bytes that are already in place as long as the distance is at least the
// chunk's size, which is what lets a match repeat what it has just written.
inline void copy_match(uint32_t to, uint32_t distance, uint32_t length) {
    uint8_t* out = history + to;
    const uint8_t* in = out - distance;
    if (distance >= 16) {
        std::memcpy(out, in, 16);
        for (uint32_t k = 16; k < length; k += 16) std::memcpy(out + k, in + k, 16);
    } else if (distance >= 8) {
        for (uint32_t k = 0; k < length; k += 8) std::memcpy(out + k, in + k, 8);
    } else {
        for (uint32_t k = 0; k < length; ++k) out[k] = in[k];
    }
}

// The offset whose code starts at bit 31 of bits; its length goes to *length.
inline uint16_t match_offset(uint32_t bits, uint32_t* length) {
    // The first 8 bits hold the L-bit code of the upper 6 bits and the first 8 - L low bits;
    // L - 2 more bits complete the low 6 bits, so the offset takes L + 6 bits in all.
    unsigned first = bits >> 24;
    uint32_t l = OFFSET_TABLES.bits[first];
    *length = l + 6;
    return static_cast<uint16_t>(OFFSET_TABLES.high[first] * 64 + ((bits >> (26 - l)) & 63));
}

} // namespace

void clear_window() {
    std::memset(ring_buffer, ' ', sizeof ring_buffer);
}

uint16_t read_match_offset() {
    uint32_t length;
    uint16_t offset = match_offset(peek_bits(), &length);
    skip_bits(static_cast<int>(length));
    return offset;
}

namespace {

// The decode loop. Bounded, it also stops before producing the bytes of a symbol whose bits
// reach past limit_bits; the unbounded form, dov's, carries no test for it.
//
// The bytes go into the history, and a full block goes through the sink after the symbol that
// filled it, the bytes of a match beyond it starting the next block: the blocks, the CRC and the
// writes are those of a byte-by-byte sink. A failed write ends the member as if it had come at
// the block's last byte, which the ring does not get.
template <bool BOUNDED>
[[gnu::noinline]] int expand_member(uint64_t limit_bits, uint64_t* produced_out) {
    sink_fill = 0;
    bit_input_reset();
    *produced_out = 0;
    if (target_size == 0) return EXPAND_DONE;
    model_init();
    std::memset(ring_buffer, ' ', RING_START);
    load_ring();
    uint64_t flushed = 0;       // bytes of the blocks already through the sink
    uint32_t w = HISTORY_START; // the next write position in the history
    int result = EXPAND_DONE;
    bit_cursor in = bit_cursor_take();
    while (flushed + (w - HISTORY_START) < target_size) {
        // One refill serves the longest code of a symbol (21 bits) and of an offset (14 bits).
        bit_cursor_refill(&in);
        uint32_t used;
        uint16_t s = model_decode(in.window, &used);
        bit_cursor_skip(&in, used);
        if (s < 256) {
            if (BOUNDED && bit_cursor_used(in) > limit_bits) {
                result = EXPAND_INPUT_LIMIT;
                break;
            }
            history[w++] = static_cast<uint8_t>(s);
        } else {
            uint16_t p = match_offset(static_cast<uint32_t>(in.window >> 32), &used);
            bit_cursor_skip(&in, used);
            if (BOUNDED && bit_cursor_used(in) > limit_bits) {
                result = EXPAND_INPUT_LIMIT;
                break;
            }
            uint32_t length = s - 253u;
            copy_match(w, p + 1u, length);
            w += length;
        }
        // A cut last match is flushed below, only as far as the target.
        if (w >= BLOCK_END && target_size - flushed >= IO_BUFFER_SIZE) {
            if (flush_history(IO_BUFFER_SIZE) != 0) {
                sink_flush(); // the second attempt at the block
                store_ring(BLOCK_END - 1);
                *produced_out = flushed + IO_BUFFER_SIZE;
                bit_cursor_give(in);
                return EXPAND_WRITE_FAILED;
            }
            flushed += IO_BUFFER_SIZE;
            // The last 4096 bytes of the block stay as history, with the match's bytes beyond it.
            std::memmove(history, history + IO_BUFFER_SIZE, w - IO_BUFFER_SIZE);
            w -= IO_BUFFER_SIZE;
        }
    }
    bit_cursor_give(in);
    store_ring(w);
    uint32_t end = w - HISTORY_START;
    if (flushed + end > target_size) end = static_cast<uint32_t>(target_size - flushed);
    *produced_out = flushed + end;
    if (end > 0 && flush_history(end) != 0) return EXPAND_WRITE_FAILED;
    return result;
}

} // namespace

int expand_stream() {
    uint64_t produced;
    int result = expand_member<false>(0, &produced);
    bit_input_finish();
    return result;
}

void expand_bounded(uint64_t input_limit, expand_report* report) {
    report->result = expand_member<true>(input_limit * 8, &report->produced);
    report->consumed = (input_bits_used() + 7) / 8;
}

#include "LZHUF/expand.hpp"

#include <cstring>

#include "LZHUF/bitin.hpp"
#include "LZHUF/model.hpp"
#include "LZHUF/sink.hpp"

uint32_t target_size = 0;

namespace {

// Kept between members: a stream that refers back before its own first byte sees the spaces of
// its own start, or, at positions 4036 to 4095, what the previous member wrote there.
uint8_t ring_buffer[RING_SIZE];

uint16_t write_position; // r: 0..4095

// After a failed write the sink is flushed once more (a second attempt at the block) and the
// member ends; the caller must not touch the window again.
inline int emit(uint8_t b) {
    if (sink_put(b) != 0) {
        sink_flush();
        return 1;
    }
    ring_buffer[write_position] = b;
    write_position = (write_position + 1) & (RING_SIZE - 1);
    return 0;
}

} // namespace

uint16_t read_match_offset() {
    // The first 8 bits hold the L-bit code of the upper 6 bits and the first 8 - L low bits;
    // L - 2 more bits complete the low 6 bits, so the offset takes L + 6 bits in all.
    uint32_t bits = peek_bits();
    unsigned first = bits >> 24;
    int length = OFFSET_TABLES.bits[first];
    skip_bits(length + 6);
    return static_cast<uint16_t>(OFFSET_TABLES.high[first] * 64 + ((bits >> (26 - length)) & 63));
}

namespace {

// The decode loop. Bounded, it also stops before producing the bytes of a symbol whose bits
// reach past limit_bits; the unbounded form, dov's, carries no test for it.
template <bool BOUNDED> int expand_member(uint64_t limit_bits, uint64_t* produced_out) {
    sink_fill = 0;
    bit_input_reset();
    uint64_t produced = 0;
    int result = EXPAND_DONE;
    if (target_size == 0) {
        *produced_out = 0;
        return result;
    }
    model_init();
    std::memset(ring_buffer, ' ', RING_START);
    write_position = RING_START;
    while (produced < target_size) {
        uint16_t s = model_read_symbol();
        if (s < 256) {
            if (BOUNDED && input_bits_used() > limit_bits) {
                result = EXPAND_INPUT_LIMIT;
                break;
            }
            if (emit(static_cast<uint8_t>(s)) != 0) return EXPAND_WRITE_FAILED;
            ++produced;
            continue;
        }
        uint16_t p = read_match_offset();
        if (BOUNDED && input_bits_used() > limit_bits) {
            result = EXPAND_INPUT_LIMIT;
            break;
        }
        // The start stays put while the write position moves on, so a match longer than p + 1
        // repeats bytes that it has itself just written.
        auto start = static_cast<uint16_t>((write_position - p - 1) & (RING_SIZE - 1));
        uint16_t length = static_cast<uint16_t>(s - 253);
        if (start + length <= RING_SIZE && write_position + length <= RING_SIZE &&
            sink_fill + length < static_cast<int>(IO_BUFFER_SIZE)) {
            // Neither the window nor the sink's block ends inside the match: the bytes go in one
            // forward pass, which still lets a match repeat what it has just written.
            uint8_t* out = io_buffer + sink_fill;
            for (uint16_t k = 0; k < length; ++k)
                out[k] = ring_buffer[write_position + k] = ring_buffer[start + k];
            sink_fill = static_cast<int16_t>(sink_fill + length);
            write_position = static_cast<uint16_t>((write_position + length) & (RING_SIZE - 1));
            produced += length;
            continue;
        }
        for (uint16_t k = 0; k < length; ++k) {
            if (emit(ring_buffer[(start + k) & (RING_SIZE - 1)]) != 0) {
                *produced_out = produced + k + 1;
                return EXPAND_WRITE_FAILED;
            }
        }
        produced += length;
    }
    *produced_out = produced;
    return sink_flush() != 0 ? EXPAND_WRITE_FAILED : result;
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

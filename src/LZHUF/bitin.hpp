// Bit input of an LZHUF stream: bits from each byte most significant first, bytes in file order.
//
// The stream is defined by a refill that reads one byte whenever 8 bits or fewer are held, so
// after every request 8 to 15 bits stay buffered: when an expansion ends, one byte beyond the
// byte holding its last used bit has been read (the archive walk relies on that position). Past
// the end of the file, and for a read that fails, the input supplies zero bits. The member's
// packed size does not bound it.
//
// Here the bytes are taken from the archive in chunks, and bit_input_finish puts the archive
// where that one-byte refill would have left it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

extern int16_t in_handle;

void bit_input_reset(); // starts a member at the archive's current position
uint16_t input_bit();   // the next bit, 0 or 1
uint16_t input_byte();  // the next eight bits, the first one as the most significant
// The next 32 bits, the very next one as the most significant, without using them; and the use
// of n of them (n at most 32). For readers that take a variable number of bits at a time.
uint32_t peek_bits();
void skip_bits(int n);
// Bits that the requests of this member have used so far.
uint64_t input_bits_used();
// Leaves the archive where the one-byte refill would stand, for a stream whose last request was
// a single bit (every symbol and every match offset ends with one).
void bit_input_finish();

// The bit input as a decode loop holds it in registers between symbols: taken from the module,
// refilled so that at least 56 bits are held, and given back before any other request. It is
// taken at the start of a member or after a refill of its own, when at most 63 bits are held.
struct bit_cursor {
    uint64_t window;       // the next bits, the very next one in bit 63
    uint32_t held;         // bits counted as read, 0 to 63; below them the next ones or zeros
    uint32_t next;         // the next byte of the chunk to take
    uint32_t length;       // bytes in the chunk
    uint64_t taken_before; // bytes moved into the window (zeros past the end too), less next
    const uint8_t* bytes;  // the chunk
};
bit_cursor bit_cursor_take();
void bit_cursor_give(const bit_cursor& cursor);
void bit_cursor_refill_slowly(bit_cursor* cursor); // near the end of a chunk

inline void bit_cursor_refill(bit_cursor* b) {
    if (b->length - b->next >= 8) [[likely]] {
        // Eight bytes go in below the held bits, but only whole bytes that fit count as taken;
        // the bits of the rest are the stream's own and are put in again at the next refill.
        uint64_t word;
        std::memcpy(&word, b->bytes + b->next, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        b->window |= word >> b->held;
        uint32_t take = (63 - b->held) >> 3;
        b->next += take;
        b->held += take * 8;
        return;
    }
    bit_cursor_refill_slowly(b);
}

inline uint64_t bit_cursor_used(const bit_cursor& b) {
    return (b.taken_before + b.next) * 8 - b.held;
}

inline void bit_cursor_skip(bit_cursor* b, uint32_t n) {
    b->window <<= n;
    b->held -= n;
}

#include "LZHUF/bitin.hpp"

#include <bit>
#include <cstring>

#include "platform/platform.hpp"

int16_t in_handle = 0;

namespace {

constexpr uint32_t CHUNK_SIZE = 4096;

uint64_t bit_window = 0;  // the next window_bits bits of the stream, the very next one in bit 63
int window_bits = 0;      // 0 to 64
uint64_t bytes_taken = 0; // bytes moved into the window, the zeros past the end included

uint8_t chunk[CHUNK_SIZE];
uint32_t chunk_length = 0;
uint32_t chunk_next = 0;
uint32_t bytes_fetched = 0; // bytes that the archive delivered for this member
bool input_ended = false;   // the end of the file, or a read that failed
int64_t start_position = 0;

uint8_t next_byte() {
    if (chunk_next == chunk_length && !input_ended) {
        int32_t n = read_file(in_handle, chunk, CHUNK_SIZE);
        chunk_length = n > 0 ? static_cast<uint32_t>(n) : 0;
        chunk_next = 0;
        bytes_fetched += chunk_length;
        input_ended = n <= 0;
    }
    return chunk_next < chunk_length ? chunk[chunk_next++] : 0;
}

inline void refill() {
    // As many whole bytes as fit below the bits held, in one step while the chunk has eight.
    if (window_bits <= 56 && chunk_length - chunk_next >= 8) {
        uint64_t word = 0; // the next eight bytes, the first in the top byte
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, chunk + chunk_next, sizeof word);
            word = __builtin_bswap64(word);
        } else {
            for (uint32_t i = 0; i < 8; ++i) word = word << 8 | chunk[chunk_next + i];
        }
        int take = (64 - window_bits) / 8;
        if (take < 8) word &= ~uint64_t{0} << (64 - 8 * take);
        bit_window |= word >> window_bits;
        window_bits += 8 * take;
        chunk_next += static_cast<uint32_t>(take);
        bytes_taken += static_cast<uint64_t>(take);
        return;
    }
    while (window_bits <= 56) {
        bit_window |= static_cast<uint64_t>(next_byte()) << (56 - window_bits);
        window_bits += 8;
        ++bytes_taken;
    }
}

} // namespace

bit_cursor bit_cursor_take() {
    bit_cursor b;
    b.window = bit_window;
    b.held = static_cast<uint32_t>(window_bits);
    b.next = chunk_next;
    b.length = chunk_length;
    b.taken_before = bytes_taken - chunk_next;
    b.bytes = chunk;
    return b;
}

void bit_cursor_give(const bit_cursor& b) {
    bit_window = b.window & (b.held == 0 ? 0 : ~uint64_t{0} << (64 - b.held));
    window_bits = static_cast<int>(b.held);
    chunk_next = b.next;
    bytes_taken = b.taken_before + b.next;
}

void bit_cursor_refill_slowly(bit_cursor* b) {
    bit_cursor_give(*b);
    while (window_bits <= 55) {
        bit_window |= static_cast<uint64_t>(next_byte()) << (56 - window_bits);
        window_bits += 8;
        ++bytes_taken;
    }
    *b = bit_cursor_take();
}

void bit_input_reset() {
    bit_window = 0;
    window_bits = 0;
    bytes_taken = 0;
    chunk_length = chunk_next = bytes_fetched = 0;
    input_ended = false;
    start_position = tell_position(in_handle);
}

uint16_t input_bit() {
    if (window_bits < 1) refill();
    auto bit = static_cast<uint16_t>(bit_window >> 63);
    bit_window <<= 1;
    --window_bits;
    return bit;
}

uint16_t input_byte() {
    if (window_bits < 8) refill();
    auto byte = static_cast<uint16_t>(bit_window >> 56);
    bit_window <<= 8;
    window_bits -= 8;
    return byte;
}

uint32_t peek_bits() {
    if (window_bits < 32) refill();
    return static_cast<uint32_t>(bit_window >> 32);
}

void skip_bits(int n) {
    bit_window <<= n;
    window_bits -= n;
}

uint64_t input_bits_used() {
    return bytes_taken * 8 - static_cast<uint64_t>(window_bits);
}

void bit_input_finish() {
    uint64_t used = input_bits_used();
    if (used == 0) return; // nothing was read
    // The last request is a single bit; before it the refill held more than 8 bits.
    uint64_t read = (used - 1) / 8 + 2;
    if (read > bytes_fetched) read = bytes_fetched; // the end of the file came first
    seek_file(in_handle, start_position + static_cast<int64_t>(read), SEEK_FROM_START);
}

#include "LZHUF/bitin.hpp"

#include "platform/platform.hpp"

int16_t in_handle = 0;

namespace {

uint16_t bit_buffer = 0; // the next bit_count bits of the stream, the very next one in bit 15
uint8_t bit_count = 0;

void refill() {
    while (bit_count <= 8) {
        uint8_t byte = 0;
        if (read_file(in_handle, &byte, 1) != 1) byte = 0;
        bit_buffer = static_cast<uint16_t>(bit_buffer | (byte << (8 - bit_count)));
        bit_count = static_cast<uint8_t>(bit_count + 8);
    }
}

} // namespace

void bit_input_reset() {
    bit_buffer = 0;
    bit_count = 0;
}

uint16_t input_bit() {
    refill();
    uint16_t bit = bit_buffer >> 15;
    bit_buffer = static_cast<uint16_t>(bit_buffer << 1);
    --bit_count;
    return bit;
}

uint16_t input_byte() {
    refill();
    uint16_t byte = bit_buffer >> 8;
    bit_buffer = static_cast<uint16_t>(bit_buffer << 8);
    bit_count = static_cast<uint8_t>(bit_count - 8);
    return byte;
}

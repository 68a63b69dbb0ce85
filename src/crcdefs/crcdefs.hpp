// The CRC-16/ARC table: polynomial 0x8005, bit-reversed (0xA001), as the archive's data CRC uses.
#pragma once

#include <array>
#include <cstdint>

// Entry n is n put through eight steps of "shift right; on a 1 shifted out, xor 0xA001".
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned value = n;
        for (int step = 0; step < 8; ++step)
            value = (value & 1) ? (value >> 1) ^ 0xA001 : value >> 1;
        table[n] = static_cast<uint16_t>(value);
    }
    return table;
}

extern const std::array<uint16_t, 256> crc_table;

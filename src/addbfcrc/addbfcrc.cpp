#include "addbfcrc/addbfcrc.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "crcdefs/crcdefs.hpp"

uint16_t crc_accum = 0;

namespace {

constexpr int SLICES = 16;

// slice[k][n] is the CRC of byte n followed by k zero bytes, so sixteen bytes can be folded in with
// sixteen independent look-ups instead of a chain of sixteen.
constexpr std::array<std::array<uint16_t, 256>, SLICES> make_slices() {
    std::array<std::array<uint16_t, 256>, SLICES> slice{};
    slice[0] = make_crc_table();
    for (int k = 1; k < SLICES; ++k)
        for (int n = 0; n < 256; ++n)
            slice[k][n] =
                static_cast<uint16_t>(slice[0][slice[k - 1][n] & 0xFF] ^ (slice[k - 1][n] >> 8));
    return slice;
}

constexpr auto SLICE = make_slices();

} // namespace

void crc_add_block(const uint8_t* bytes, uint32_t count) {
    uint32_t crc = crc_accum;
    uint32_t i = 0;
    for (; i + SLICES <= count; i += SLICES) {
        uint64_t lo, hi; // the next sixteen bytes, the first in the low byte of lo
        std::memcpy(&lo, bytes + i, 8);
        std::memcpy(&hi, bytes + i + 8, 8);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap64(lo);
            hi = __builtin_bswap64(hi);
        }
        lo ^= crc;
        crc = SLICE[15][lo & 0xFF] ^ SLICE[14][(lo >> 8) & 0xFF] ^ SLICE[13][(lo >> 16) & 0xFF] ^
              SLICE[12][(lo >> 24) & 0xFF] ^ SLICE[11][(lo >> 32) & 0xFF] ^
              SLICE[10][(lo >> 40) & 0xFF] ^ SLICE[9][(lo >> 48) & 0xFF] ^ SLICE[8][lo >> 56] ^
              SLICE[7][hi & 0xFF] ^ SLICE[6][(hi >> 8) & 0xFF] ^ SLICE[5][(hi >> 16) & 0xFF] ^
              SLICE[4][(hi >> 24) & 0xFF] ^ SLICE[3][(hi >> 32) & 0xFF] ^
              SLICE[2][(hi >> 40) & 0xFF] ^ SLICE[1][(hi >> 48) & 0xFF] ^ SLICE[0][hi >> 56];
    }
    for (; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    crc_accum = static_cast<uint16_t>(crc);
}

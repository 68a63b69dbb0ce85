#include "addbfcrc/addbfcrc.hpp"

#include <array>

#include "crcdefs/crcdefs.hpp"

uint16_t crc_accum = 0;

namespace {

// slice[k][n] is the CRC of byte n followed by k zero bytes, so four bytes can be folded in with
// four independent look-ups instead of a chain of four.
constexpr std::array<std::array<uint16_t, 256>, 4> make_slices() {
    std::array<std::array<uint16_t, 256>, 4> slice{};
    slice[0] = make_crc_table();
    for (int k = 1; k < 4; ++k)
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
    for (; i + 4 <= count; i += 4) {
        uint32_t x = crc ^ (bytes[i] | bytes[i + 1] << 8);
        crc = SLICE[3][x & 0xFF] ^ SLICE[2][(x >> 8) & 0xFF] ^ SLICE[1][bytes[i + 2]] ^
              SLICE[0][bytes[i + 3]];
    }
    for (; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    crc_accum = static_cast<uint16_t>(crc);
}

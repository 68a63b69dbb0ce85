#include "addbfcrc/addbfcrc.hpp"

#include "crcdefs/crcdefs.hpp"

uint16_t crc_accum = 0;

void crc_add_block(const uint8_t* bytes, uint32_t count) {
    uint16_t crc = crc_accum;
    for (uint32_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    crc_accum = crc;
}

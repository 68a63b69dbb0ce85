// The running CRC-16/ARC of the member data produced so far: no final inversion, compared
// directly with the CRC stored in the member header.
#pragma once

#include <cstdint>

extern uint16_t crc_accum;

// Advances crc_accum over count bytes in order; how the data is cut into blocks does not matter.
void crc_add_block(const uint8_t* bytes, uint32_t count);
// The same CRC as a value, for decoders that keep their state in a context of their own: crc
// advanced over count bytes.
uint16_t crc16_update(uint16_t crc, const uint8_t* bytes, uint32_t count);

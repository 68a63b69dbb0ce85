/*
 * Builds the CRC table at compile time and checks five sample entries there too.
 */
#include "crcdefs/crcdefs.hpp"

constexpr std::array<uint16_t, 256> CRC_TABLE = make_crc_table();
static_assert(CRC_TABLE[0] == 0x0000 && CRC_TABLE[1] == 0xC0C1 && CRC_TABLE[2] == 0xC181);
static_assert(CRC_TABLE[128] == 0xA001 && CRC_TABLE[255] == 0x4040);

// This run-time copy gives other source files one linkable table, while the checks above need the
// constexpr one.
const std::array<uint16_t, 256> crc_table = CRC_TABLE;

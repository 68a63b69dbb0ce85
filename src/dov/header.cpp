#include "dov/header.hpp"

#include <cstring>

namespace {

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int32_t get32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(get16(p)) |
                                static_cast<uint32_t>(get16(p + 2)) << 16);
}

} // namespace

member_header decode_member_header(const uint8_t* record, uint8_t h) {
    member_header m{};
    m.header_size = h;
    m.header_sum = record[1];
    std::memcpy(m.method, record + 2, sizeof m.method);
    m.packed_size = get32(record + 7);
    m.original_size = get32(record + 11);
    m.file_time = get16(record + 15);
    m.file_date = get16(record + 17);
    m.attributes = record[19];
    m.name_length = record[21];

    // The name gets the room that the header has for it (none below h = 22) and ends early at a
    // zero byte. Where the name length points beyond the header, the CRC is taken from the
    // header's last two bytes, which directly follow the name as cut.
    int room = h - 22;
    int length = room < 0 ? 0 : (m.name_length < room ? m.name_length : room);
    int n = 0;
    while (n < length && record[22 + n] != 0) {
        m.stored_name[n] = static_cast<char>(record[22 + n]);
        ++n;
    }
    m.stored_name[n] = '\0';
    m.data_crc = get16(record + (m.name_length <= room ? 22 + m.name_length : h));

    uint8_t sum = 0;
    for (int i = 2; i <= h + 1; ++i) sum = static_cast<uint8_t>(sum + record[i]);
    m.sum_ok = sum == m.header_sum;
    return m;
}

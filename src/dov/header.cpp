/*
 * Converts a level 0 header, decoded by the shared lzh code, into the fixed-size record that the
 * walk and member code use.
 */
#include "dov/header.hpp"

#include <cstring>

#include "lzh/header.hpp"

member_header decode_member_header(const uint8_t* record, uint8_t h) {
    lzh_header l;
    decode_level0(record, h, &l);
    member_header m{};
    m.header_size = h;
    m.header_sum = record[1];
    std::memcpy(m.method, l.method, sizeof m.method);
    m.packed_size = static_cast<int32_t>(l.packed);
    m.original_size = static_cast<int32_t>(l.original);
    m.file_time = l.dos_time;
    m.file_date = l.dos_date;
    m.attributes = l.attributes;
    // Taken raw from the record, so it can exceed the number of name bytes copied below.
    m.name_length = record[21];
    std::memcpy(m.stored_name, l.name.data(), l.name.size());
    m.stored_name[l.name.size()] = '\0';
    m.data_crc = l.data_crc;
    m.sum_ok = l.check_ok;
    return m;
}

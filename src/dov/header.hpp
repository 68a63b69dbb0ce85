// Member header (level 0), little-endian, offsets from the header's first byte:
//   0 header_size h (the header is h + 2 bytes)   1 header_sum (sum of offsets 2..h+1, mod 256)
//   2 method, 5 bytes ("-lh0-", "-lh1-")          7 packed_size (32)   11 original_size (32)
//   15 file_time   17 file_date   19 attributes   20 not examined      21 name_length n
//   22 stored_name, n bytes   22 + n data_crc (16)   h + 2 the member's data begins
#pragma once

#include <cstdint>

constexpr uint8_t MIN_HEADER_SIZE = 21;
constexpr uint8_t MAX_HEADER_SIZE = 98;
constexpr int HEADER_RECORD_SIZE = MAX_HEADER_SIZE + 2;
constexpr int STORED_NAME_MAX = MAX_HEADER_SIZE - 22; // 76

struct member_header {
    uint8_t header_size;
    uint8_t header_sum;
    char method[5];
    int32_t packed_size;
    int32_t original_size;
    uint16_t file_time;
    uint16_t file_date;
    uint8_t attributes;
    uint8_t name_length; // as stored, before the name is limited to the header's room
    char stored_name[STORED_NAME_MAX + 1];
    uint16_t data_crc;
    bool sum_ok;
};

// Decodes offsets 0..h+1 of record (h at most 98; the rest of the record is read as it stands).
// Never fails: a checksum that does not match only clears sum_ok.
member_header decode_member_header(const uint8_t* record, uint8_t h);

// Builds archive bytes for tests, independently of the code under test (its own CRC and header
// layout); the LZHUF encoder drives the program's model, as an encoder of the format must.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lzh {

uint16_t crc16(const std::string& data); // bitwise CRC-16/ARC

struct member {
    std::string name;
    std::string data; // the member's packed data as it stands in the archive
    std::string method = "-lh0-";
    int64_t original_size = -1; // -1: the size of content (or of data)
    int64_t packed_size = -1;   // -1: the size of data
    int crc = -1;               // -1: the CRC of content (or of data)
    std::string content;        // the original contents, when data is packed
    uint16_t time = 0x6daf;     // 13:45:30
    uint16_t date = 0x12cf;     // 15 June 1989
    uint8_t attributes = 0x20;
    int header_size = -1; // -1: 22 + the name's length
    int name_length = -1; // -1: the name's length
    int sum_delta = 0;    // added to the correct checksum
    std::string extra;    // header bytes after the data CRC
};

std::string header(const member& m);
std::string archive(const std::vector<member>& members);

// An extended header of levels 1 to 3: its type and its data.
struct extension {
    uint8_t type;
    std::string data;
};
// How a header of level 1, 2 or 3 is laid out beyond the member's fields.
struct layout {
    int level = 2;
    uint8_t os = 'U';
    std::vector<extension> extensions; // after the name (levels 2 and 3), before the data
    bool header_crc = true;            // levels 2 and 3: an extension 0x00 first
    bool level1_crc = false;           // level 1: an extension 0x00 first, as jlha writes it
    int total_delta = 0;               // added to the total size (a pad byte is written for +1)
    uint32_t unix_time = 613230330;    // 1989-06-06, levels 2 and 3
};
// m's header at that level: the name in extension 0x01 (level 1: in the base), every size and
// check computed as an archiver does; m.sum_delta spoils the level-1 sum and the header CRC.
std::string header_at_level(const member& m, const layout& l);
member stored(const std::string& name, const std::string& content);
member packed(const std::string& name, const std::string& content); // "-lh1-"

// LZHUF code: a literal byte or a match (length 3..60, offset 0..4095: offset + 1 back).
struct token {
    int literal = -1;
    int length = 0;
    int offset = 0;
};
std::string lzhuf_encode(const std::vector<token>& tokens);
std::vector<token> literals(const std::string& text);
// A greedy matcher over the same window, good enough for realistic test streams.
std::vector<token> lz_parse(const std::string& text);

// Deterministic pseudo-random bytes (a seed replays any failure).
std::string random_bytes(uint32_t seed, size_t count);

std::string le16(uint32_t v);
std::string le32(uint32_t v);

} // namespace lzh

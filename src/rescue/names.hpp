// Output file names from stored names: decoding of the name's bytes, the rules that keep every
// name a plain file name on any system, and the numbering of names already taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum name_encoding : uint8_t {
    ENCODING_AUTO,
    ENCODING_CP437,
    ENCODING_CP932,
    ENCODING_LATIN1,
    ENCODING_RAW,
};

// 0 and *encoding set for "auto", "cp437", "cp932", "latin1" or "raw"; else -1.
int parse_encoding(const char* word, name_encoding* encoding);
// True when text is a valid cp932 (Shift_JIS) sequence with at least one double-byte character.
bool is_cp932_text(const std::string& text);
// The stored bytes as text: UTF-8 for every encoding but raw, which keeps the bytes. auto keeps
// ASCII, reads cp932 text as cp932 and anything else as cp437.
std::string decode_name(const std::string& stored, name_encoding encoding);
// The path below the output folder for a decoded stored path, split at "/" and "\\": a drive and
// every empty, "." or ".." component dropped, control bytes and ":" as "_", a "_" in front of the
// device names that Windows reserves. The last component is the file name, "member-OFFSET" when
// nothing usable is left of it; for a directory entry every component is a directory.
std::vector<std::string> output_path(const std::string& decoded, uint64_t offset, bool directory);
// name with "~n" before its last "." (at its end when it has none).
std::string numbered_name(const std::string& name, uint32_t n);

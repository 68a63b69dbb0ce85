// Output file names from stored names: decoding of the name's bytes, the rules that keep every
// name a plain file name on any system, and the numbering of names already taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lzh/header.hpp"

enum name_encoding : uint8_t {
    ENCODING_AUTO,
    ENCODING_CP437,
    ENCODING_CP932,
    ENCODING_LATIN1,
    ENCODING_RAW,
};

// 0 and *encoding set for "auto", "cp437", "cp932", "latin1" or "raw"; else -1.
int parse_encoding(const char* word, name_encoding* encoding);
// The longest file name that the systems take, in bytes (Linux's NAME_MAX; Windows counts 255
// UTF-16 units, never fewer than the UTF-8 bytes).
constexpr size_t NAME_BYTES = 255;

// True when text reads as Japanese in cp932 (Shift_JIS): every byte past ASCII is part of a
// valid double-byte character (none of the user-defined area) or a half-width katakana, and
// there is evidence: a kana, a full-width form or a level-1 kanji, or two half-width katakana in
// a row. Without hint, a pair whose trail byte is an ASCII letter or "\\" next to an ASCII letter
// is no evidence, being as likely an accented cp437 letter in a word ("\x8elpler" is "Älpler").
bool is_japanese_name(const std::string& text, bool hint);
// The stored bytes as text: UTF-8 for every encoding but raw, which keeps the bytes. auto keeps
// ASCII and valid UTF-8, reads a Japanese name (is_japanese_name, with the hint of an OS id os
// other than MS-DOS's; 0 for none) as cp932, else Latin-1 for the Unix and Amiga OS ids and
// cp437 for any other.
std::string decode_name(const std::string& stored, name_encoding encoding, uint8_t os);
// The path below the output folder for a decoded stored path, split at "/" and "\\": a drive and
// every empty, "." or ".." component dropped. In each component what Windows refuses becomes
// "_" (the characters <>:"/\|?*, C0 and C1 controls, DEL, U+2028 and U+2029), the dots and
// spaces at its end go ("_" if nothing is left), the device names that Windows reserves get a
// "_" in front, and a component past NAME_BYTES is cut, its extension kept. The last component
// is the file name, "member-OFFSET" when nothing usable is left of it; for a directory entry
// every component is a directory.
std::vector<std::string> output_path(const std::string& decoded, uint64_t offset, bool directory);
// The file name for the n-th file made for name: name itself when n is 0, else numbered_name
// (the format library's, which numbers the rebuilt archive's paths the same way); cut as
// output_path cuts, with the number kept.
std::string output_name(const std::string& name, uint32_t n);

// Text forms of the report: JSON strings, XML text, text as a terminal shows it, DOS dates and raw
// bytes in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of the valid UTF-8 sequence at text[i], with *code its character; 0 when there is none
// there (no overlong forms, no surrogates, nothing past U+10FFFF).
size_t utf8_sequence(const std::string& text, size_t i, uint32_t* code);

// text as a quoted JSON string. Valid UTF-8 passes (control characters, quote and backslash
// escaped); each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string json_string(const std::string& text);
// text for an XML document, in an element or in a quoted attribute: valid UTF-8 passes ("&", "<",
// ">" and '"' as entities; tab, line feed and carriage return as character references, which no
// parser folds into a space or a line end); each byte that is not part of a valid sequence, and
// each character that XML 1.0 cannot hold at all (the other controls below U+0020, U+FFFE,
// U+FFFF), becomes U+FFFD.
std::string xml_text(const std::string& text);
// text as the table shows it: valid UTF-8 as it is, but each byte that is not part of a valid
// sequence as "\xNN", and the characters that would move the cursor or turn the text's
// direction (controls, line separators, bidirectional controls) as "\xNN" or "\uNNNN".
std::string shown_text(const std::string& text);
// Terminal columns of text: two for an East Asian wide or full-width character, none for a
// combining mark, one for anything else (an invalid byte included).
size_t display_width(const std::string& text);
// text with spaces after it up to columns, as printf's "%-*s" pads bytes.
std::string padded(const std::string& text, size_t columns);
// The longest start of text that fits in columns, cut between characters.
std::string cut_to_width(const std::string& text, size_t columns);
// Whether a DOS date and time name a moment that exists (a month 1 to 12, a day of that month,
// 23:59:58 at the latest).
bool dos_date_valid(uint16_t date, uint16_t time);
// The DOS date and time as "1989-06-15T13:45:30"; empty when the date or the time is impossible.
std::string dos_date_text(uint16_t date, uint16_t time);
// Seconds since 1970 as the UTC date and time "2003-04-05T06:07:08Z".
std::string utc_date_text(int64_t seconds);
// Lower-case hexadecimal, two digits a byte.
std::string hex_bytes(const std::string& bytes);
// The arguments as one line that a POSIX shell splits back into them: each that holds anything
// but letters, digits and "%+,-./:=@_" in single quotes.
std::string shell_line(int argc, const char* const* argv);

// Text forms of the report: JSON strings, DOS dates and raw bytes in hexadecimal.
#pragma once

#include <cstdint>
#include <string>

// text as a quoted JSON string. Valid UTF-8 passes (control characters, quote and backslash
// escaped); each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string json_string(const std::string& text);
// Whether a DOS date and time name a moment that exists (a month 1 to 12, a day of that month,
// 23:59:58 at the latest).
bool dos_date_valid(uint16_t date, uint16_t time);
// The DOS date and time as "1989-06-15T13:45:30"; empty when the date or the time is impossible.
std::string dos_date_text(uint16_t date, uint16_t time);
// Seconds since 1970 as the UTC date and time "2003-04-05T06:07:08Z".
std::string utc_date_text(int64_t seconds);
// Lower-case hexadecimal, two digits a byte.
std::string hex_bytes(const std::string& bytes);

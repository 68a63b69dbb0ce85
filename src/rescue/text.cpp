#include "rescue/text.hpp"

#include <cstdio>

// The caller must pass i below text.size(), since the lead byte is read unchecked. *code is
// written only on success, so it must not be used after a 0.
size_t utf8_sequence(const std::string& text, size_t i, uint32_t* code) {
    auto at = [&text](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = at(i);
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    size_t length;
    uint32_t lowest, value;
    // C0 and C1 are left out because they could only start overlong forms of characters below
    // 0x80.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        lowest = 0x80;
        value = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        lowest = 0x800;
        value = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        value = b & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads length - 1 bytes past i.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        value = value << 6 | (at(i + k) & 0x3Fu);
    }
    // The lead byte alone can't exclude these: E0 80 80 has a valid shape but gives 0, below the
    // 0x800 that three bytes must reach.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

namespace {

size_t utf8_length(const std::string& text, size_t i) {
    uint32_t code;
    return utf8_sequence(text, i, &code);
}

} // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            // Stepping one byte, not a guessed length, lets a valid character right after the bad
            // byte still be found.
            ++i;
            continue;
        }
        auto c = static_cast<uint8_t>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string xml_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t code;
        const size_t length = utf8_sequence(text, i, &code);
        i += length == 0 ? 1 : length;
        if (length == 0 || (code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
            code == 0xFFFE || code == 0xFFFF) {
            out += "\xef\xbf\xbd";
            continue;
        }
        switch (code) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\t':
        case '\n':
        case '\r':
            out += "&#" + std::to_string(code) + ";";
            break;
        default:
            out.append(text, i - length, length);
        }
    }
    return out;
}

std::string shell_line(int argc, const char* const* argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 0) out += ' ';
        const bool plain =
            !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                  "0123456789%+,-./:=@_") == std::string::npos;
        if (plain) {
            out += arg;
            continue;
        }
        out += '\'';
        for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

bool dos_date_valid(uint16_t date, uint16_t time) {
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Seven bits of year, four of month, five of day: 0x12CF gives 9, 6 and 15, so 1989-06-15.
    // Seconds are stored halved, so 0x6DAF is 13:45:30.
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
    const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The month is tested first because it indexes DAYS, and the field can hold 0 or 13 to 15.
    // DAYS allows 29 for February, so common years are refused separately; 2100 is one of them.
    return month >= 1 && month <= 12 && day >= 1 && day <= DAYS[month - 1] &&
           !(month == 2 && day == 29 && !leap) && hour <= 23 && minute <= 59 && second <= 59;
}

std::string dos_date_text(uint16_t date, uint16_t time) {
    if (!dos_date_valid(date, time)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", 1980 + (date >> 9),
                  (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2);
    return text;
}

std::string hex_bytes(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and index
        // before DIGITS.
        auto b = static_cast<uint8_t>(c);
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

std::string utc_date_text(int64_t seconds) {
    // Days from 1970 to a civil date, by the proleptic Gregorian calendar's 400-year eras.
    int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
    // second 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 to 1 March of year 0. Years then start in March, so the leap day falls at the
    // end of one.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t of_era = days - era * 146097;
    // Takes out the leap days before dividing, so the last day of an era, 146096, gives 145999 /
    // 365 = 399 and not 400.
    const int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const int64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months counted from March run in groups of five with 153 days. Day 31 gives mp 1 and day 1:
    // 1 April.
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, hence the added 1.
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

namespace {

struct code_range {
    uint32_t first, last;
};

// Characters that take no column of their own: combining marks, zero-width spaces and joiners,
// variation selectors and the combining voicing marks of kana.
constexpr code_range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};
// The East Asian Wide and Fullwidth blocks (Hangul, CJK, kana, full-width forms, the emoji
// blocks): two columns each.
constexpr code_range DOUBLE_WIDTH[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <size_t N> bool within(const code_range (&ranges)[N], uint32_t code) {
    for (const code_range& r : ranges)
        if (code >= r.first && code <= r.last) return true;
    return false;
}

// Characters that would move the cursor, end the line or turn the text's direction on a
// terminal: the C0 and C1 controls, DEL, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates.
bool moves_the_terminal(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

size_t columns_of(uint32_t code) {
    // This table must be asked first: the kana voicing marks 0x3099 and 0x309A also lie inside a
    // DOUBLE_WIDTH range.
    if (within(ZERO_WIDTH, code)) return 0;
    return within(DOUBLE_WIDTH, code) ? 2 : 1;
}

} // namespace

std::string shown_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t code;
        size_t length = utf8_sequence(text, i, &code);
        char escaped[12];
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<uint8_t>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        if (moves_the_terminal(code)) {
            std::snprintf(escaped, sizeof escaped, code < 0x80 ? "\\x%02x" : "\\u%04x",
                          static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

size_t display_width(const std::string& text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t code;
        size_t length = utf8_sequence(text, i, &code);
        // An invalid byte counts as one column here, yet shown_text writes it as four characters,
        // so measure the text in the form that will be printed.
        columns += length == 0 ? 1 : columns_of(code);
        i += length == 0 ? 1 : length;
    }
    return columns;
}

std::string padded(const std::string& text, size_t columns) {
    const size_t width = display_width(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

std::string cut_to_width(const std::string& text, size_t columns) {
    size_t used = 0, i = 0;
    while (i < text.size()) {
        uint32_t code;
        size_t length = utf8_sequence(text, i, &code);
        const size_t width = length == 0 ? 1 : columns_of(code);
        // A wide character that would straddle the edge is left out, so the result may be a column
        // short: two such characters cut to 3 columns leave one, of width 2. Combining marks after
        // the last character that fits add 0 and stay with it.
        if (used + width > columns) break;
        used += width;
        i += length == 0 ? 1 : length;
    }
    return text.substr(0, i);
}

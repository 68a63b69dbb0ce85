#include "rescue/names.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"
#include "rescue/text.hpp"

int parse_encoding(const char* word, name_encoding* encoding) {
    static constexpr struct {
        const char* word;
        name_encoding encoding;
    } WORDS[] = {{"auto", ENCODING_AUTO},
                 {"cp437", ENCODING_CP437},
                 {"cp932", ENCODING_CP932},
                 {"latin1", ENCODING_LATIN1},
                 {"raw", ENCODING_RAW}};
    for (const auto& w : WORDS) {
        if (std::strcmp(word, w.word) == 0) {
            *encoding = w.encoding;
            return 0;
        }
    }
    return -1;
}

namespace {

uint8_t byte_at(const std::string& text, size_t i) {
    return static_cast<uint8_t>(text[i]);
}

bool is_ascii_letter(uint8_t b) {
    return (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
}

// The JIS X 0208 row of a Shift_JIS pair: each lead byte holds two rows, the trail byte 0x9F
// starting the second; rows past 94 are the code page's own (user-defined from 95 to 114).
int jis_row(uint8_t lead, uint8_t trail) {
    return 2 * (lead - (lead <= 0x9F ? 0x81 : 0xC1)) + 1 + (trail >= 0x9F ? 1 : 0);
}

// Symbols and full-width punctuation (row 1), full-width digits and letters (3), hiragana (4),
// katakana (5) and the level-1 kanji (16 to 47): what Japanese names are mostly made of.
bool is_common_row(int row) {
    return row == 1 || (row >= 3 && row <= 5) || (row >= 16 && row <= 47);
}

// Valid UTF-8 with at least one character beyond ASCII.
bool is_utf8_text(const std::string& text) {
    bool beyond = false;
    for (size_t i = 0; i < text.size();) {
        uint32_t code;
        const size_t length = utf8_sequence(text, i, &code);
        if (length == 0) return false;
        beyond = beyond || length > 1;
        i += length;
    }
    return beyond;
}

} // namespace

bool is_japanese_name(const std::string& text, bool hint) {
    bool evidence = false, after_letter = false;
    size_t kana_run = 0; // half-width katakana in a row
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t b = byte_at(text, i);
        if (b < 0x80) {
            after_letter = is_ascii_letter(b);
            kana_run = 0;
            continue;
        }
        const bool letter_before = after_letter;
        after_letter = false;
        if (b >= 0xA1 && b <= 0xDF) {
            // One alone is as likely a cp437 or Latin-1 letter ("\xa4" is "ñ" in cp437).
            evidence = evidence || ++kana_run >= 2;
            continue;
        }
        kana_run = 0;
        if (!((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) || i + 1 == text.size())
            return false;
        const uint8_t t = byte_at(text, ++i);
        if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
        const int row = jis_row(b, t);
        if (row >= 95 && row <= 114) return false;
        // An accented cp437 letter ("\x8e" is "Ä") and the letter or separator behind it form a
        // valid pair, often a kanji: inside a word of ASCII letters such a pair tells nothing.
        const bool letter_after = i + 1 < text.size() && is_ascii_letter(byte_at(text, i + 1));
        const bool in_word = (is_ascii_letter(t) || t == '\\') && (letter_before || letter_after);
        if (is_common_row(row) && (hint || !in_word)) evidence = true;
    }
    return evidence;
}

std::string decode_name(const std::string& stored, name_encoding encoding, uint8_t os) {
    bool ascii = true;
    for (char c : stored) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (encoding == ENCODING_RAW || (encoding == ENCODING_AUTO && ascii)) return stored;
    if (encoding == ENCODING_AUTO) {
        // Valid UTF-8 beyond ASCII is next to never text of a single-byte or double-byte code
        // page, while Unix archivers of today store it.
        if (is_utf8_text(stored)) return stored;
        if (is_japanese_name(stored, os != 0 && os != 'M')) {
            // A pair in the ranges that the code page leaves unassigned comes out as "_": such a
            // name is not cp932 after all.
            std::string text = convert_to_utf8("CP932", stored);
            auto marks = [](const std::string& t) { return std::count(t.begin(), t.end(), '_'); };
            if (marks(text) == marks(stored)) return text;
        }
        return convert_to_utf8(os == 'U' || os == 'A' ? "ISO-8859-1" : "CP437", stored);
    }
    const char* charset = encoding == ENCODING_CP932    ? "CP932"
                          : encoding == ENCODING_LATIN1 ? "ISO-8859-1"
                                                        : "CP437";
    return convert_to_utf8(charset, stored);
}

namespace {

// An extension that is kept whole when a name is cut: at most this long.
constexpr size_t EXTENSION_BYTES = 32;

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (with the superscript digits 1 to 3 that
// Windows takes as well), CONIN$ and CONOUT$, in any case: with any extension, and with spaces
// before it, Windows opens the device.
bool is_reserved_device(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device) return true;
    if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0) return false;
    const std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xc2\xb9" ||
           digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// name without the dots and spaces at its end, which Windows drops; "_" when nothing is left.
std::string trimmed(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name.empty() ? "_" : name;
}

// name cut to limit bytes at most: the end of its stem goes, never inside a UTF-8 sequence,
// and its extension (from the first "." of its last EXTENSION_BYTES bytes) stays.
std::string fitted(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t tail = name.size();
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        if (name.size() - dot <= EXTENSION_BYTES) {
            tail = dot;
            break;
        }
    }
    size_t cut = limit - (name.size() - tail);
    for (int back = 0; back < 3 && cut > 0 && (byte_at(name, cut) & 0xC0) == 0x80; ++back) --cut;
    return trimmed(name.substr(0, cut) + name.substr(tail));
}

// One component of a path made safe to create on any system; empty when nothing of it may be
// used.
std::string safe_component(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return "";
    std::string out;
    for (size_t i = 0; i < part.size();) {
        uint32_t code;
        size_t length = utf8_sequence(part, i, &code);
        if (length == 0) { // a byte kept raw (--encoding=raw)
            out += part[i++];
            continue;
        }
        const bool refused =
            code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
            (code < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<int>(code)) != nullptr);
        if (refused)
            out += '_';
        else
            out.append(part, i, length);
        i += length;
    }
    out = trimmed(out);
    if (is_reserved_device(out)) out.insert(0, "_");
    return fitted(out, NAME_BYTES);
}

} // namespace

std::vector<std::string> output_path(const std::string& decoded, uint64_t offset, bool directory) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A drive ("C:") goes with the leading separators: the path is always below the folder.
    if (decoded.size() >= 2 && decoded[1] == ':' &&
        ((decoded[0] | 0x20) >= 'a' && (decoded[0] | 0x20) <= 'z'))
        start = 2;
    for (size_t end; start <= decoded.size(); start = end + 1) {
        end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos) end = decoded.size();
        const std::string raw = decoded.substr(start, end - start);
        // ".." goes back over the component before it, as the archiver meant, but never above
        // the output folder.
        if (raw == "..") {
            if (!parts.empty()) parts.pop_back();
            if (end == decoded.size() && !directory) parts.push_back("");
            continue;
        }
        std::string part = safe_component(raw);
        if (!part.empty())
            parts.push_back(part);
        else if (end == decoded.size() && !directory)
            parts.push_back("");
    }
    if (directory) return parts;
    if (parts.empty() || parts.back().empty()) {
        if (!parts.empty()) parts.pop_back();
        parts.push_back("member-" + std::to_string(offset));
    }
    return parts;
}

std::string output_name(const std::string& name, uint32_t n) {
    if (n == 0) return fitted(name, NAME_BYTES);
    return numbered_name(fitted(name, NAME_BYTES - 1 - std::to_string(n).size()), n);
}

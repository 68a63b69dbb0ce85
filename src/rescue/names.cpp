#include "rescue/names.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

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

bool is_cp932_text(const std::string& text) {
    bool double_byte = false;
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) continue; // ASCII, half-width katakana
        if (!((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) || i + 1 == text.size())
            return false;
        auto t = static_cast<uint8_t>(text[++i]);
        if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
        double_byte = true;
    }
    return double_byte;
}

std::string decode_name(const std::string& stored, name_encoding encoding) {
    bool ascii = true;
    for (char c : stored) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (encoding == ENCODING_RAW || (encoding == ENCODING_AUTO && ascii)) return stored;
    if (encoding == ENCODING_AUTO && is_cp932_text(stored)) {
        // A pair in the ranges that the code page leaves unassigned comes out as "_": such a
        // name is not cp932 after all.
        std::string text = convert_to_utf8("CP932", stored);
        auto marks = [](const std::string& t) { return std::count(t.begin(), t.end(), '_'); };
        if (marks(text) == marks(stored)) return text;
    }
    const char* charset = encoding == ENCODING_CP932    ? "CP932"
                          : encoding == ENCODING_LATIN1 ? "ISO-8859-1"
                                                        : "CP437";
    return convert_to_utf8(charset, stored);
}

namespace {

bool is_reserved_device(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

} // namespace

namespace {

// One component of a path made safe to create: control bytes and ":" as "_", a "_" in front of
// the device names that Windows reserves; empty when nothing of it may be used.
std::string safe_component(std::string part) {
    for (char& c : part)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F || c == ':') c = '_';
    if (part == "." || part == "..") return "";
    if (is_reserved_device(part)) part.insert(0, "_");
    return part;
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
        std::string part = safe_component(decoded.substr(start, end - start));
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

std::string numbered_name(const std::string& name, uint32_t n) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) dot = name.size();
    return name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
}

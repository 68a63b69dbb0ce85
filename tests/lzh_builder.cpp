#include "lzh_builder.hpp"

#include <cstring>

#include "LZHUF/expand.hpp"
#include "LZHUF/model.hpp"

namespace lzh {

// Works from the low bit up, starting at 0. The single byte 0x80 is shifted down to 1 in seven
// steps, and the eighth shifts that bit out and leaves 0xA001.
uint16_t crc16(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Low byte first; bits above the sixteenth are dropped, so 0x1234 becomes 34 12.
std::string le16(uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

std::string header(const member& m) {
    // A stored member leaves content empty, so its data serves as the original contents for the
    // size and the CRC.
    const std::string& content = m.content.empty() ? m.data : m.content;
    // An override changes only the length byte; the name is still written in full, so the two can
    // disagree.
    int n = m.name_length < 0 ? static_cast<int>(m.name.size()) : m.name_length;
    std::string body = m.method.substr(0, 5);
    body += le32(static_cast<uint32_t>(m.packed_size < 0 ? m.data.size() : m.packed_size));
    body += le32(static_cast<uint32_t>(m.original_size < 0 ? content.size() : m.original_size));
    body += le16(m.time) + le16(m.date);
    body += static_cast<char>(m.attributes);
    body += '\0';
    body += static_cast<char>(n);
    body += m.name;
    body += le16(m.crc < 0 ? crc16(content) : static_cast<uint32_t>(m.crc));
    body += m.extra;
    // The size leaves out the size and sum bytes themselves: 20 bytes of fixed fields, the name,
    // the two CRC bytes and the extra bytes.
    int h = m.header_size < 0
                ? 22 + static_cast<int>(m.name.size()) + static_cast<int>(m.extra.size())
                : m.header_size;
    // Must come before the sum, so that the sum covers exactly the h bytes that the header claims,
    // cut or filled with zeros.
    body.resize(static_cast<size_t>(h), '\0');
    uint8_t sum = 0;
    for (unsigned char c : body) sum = static_cast<uint8_t>(sum + c);
    std::string out;
    out += static_cast<char>(h);
    out += static_cast<char>(sum + m.sum_delta);
    return out + body;
}

std::string archive(const std::vector<member>& members) {
    std::string out;
    for (const member& m : members) out += header(m) + m.data;
    return out;
}

std::string header_at_level(const member& m, const layout& l) {
    const std::string& content = m.content.empty() ? m.data : m.content;
    const uint32_t packed =
        static_cast<uint32_t>(m.packed_size < 0 ? m.data.size() : m.packed_size);
    const uint32_t original =
        static_cast<uint32_t>(m.original_size < 0 ? content.size() : m.original_size);
    const uint16_t crc = static_cast<uint16_t>(m.crc < 0 ? crc16(content) : m.crc);
    const int width = l.level == 3 ? 4 : 2;
    auto size_field = [width](uint32_t v) { return width == 2 ? le16(v) : le32(v); };
    std::vector<extension> chain = l.extensions;
    if (l.level >= 2) chain.insert(chain.begin(), {0x01, m.name});
    if (l.level >= 2 ? l.header_crc : l.level1_crc)
        chain.insert(chain.begin(), {0x00, std::string(2, '\0')});
    // Each extended header ends with the next one's size; the base holds the first's.
    std::string tail;
    size_t crc_at = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].type == 0x00) crc_at = tail.size() + 1;
        tail += static_cast<char>(chain[i].type) + chain[i].data;
        tail += size_field(
            i + 1 < chain.size() ? static_cast<uint32_t>(chain[i + 1].data.size() + 1 + width) : 0);
    }
    const std::string first =
        size_field(chain.empty() ? 0 : static_cast<uint32_t>(chain[0].data.size() + 1 + width));
    std::string h;
    if (l.level == 1) {
        std::string body = m.method.substr(0, 5) +
                           le32(packed + static_cast<uint32_t>(tail.size())) + le32(original) +
                           le16(m.time) + le16(m.date) + static_cast<char>(0x20) +
                           static_cast<char>(1) + static_cast<char>(m.name.size()) + m.name +
                           le16(crc) + static_cast<char>(l.os) + first;
        uint8_t sum = 0;
        for (unsigned char c : body) sum = static_cast<uint8_t>(sum + c);
        h = std::string(1, static_cast<char>(body.size())) + static_cast<char>(sum + m.sum_delta) +
            body + tail;
        // The CRC covers the whole header, the base and the chain.
        if (l.level1_crc) h.replace(body.size() + 2 + crc_at, 2, le16(crc16(h)));
        return h;
    }
    const size_t base = l.level == 3 ? 32 : 26;
    const uint32_t end = static_cast<uint32_t>(base + tail.size());
    const uint32_t total = static_cast<uint32_t>(static_cast<int64_t>(end) + l.total_delta);
    h = (l.level == 3 ? le16(4) : le16(total)) + m.method.substr(0, 5) + le32(packed) +
        le32(original) + le32(l.unix_time) + static_cast<char>(0x20) + static_cast<char>(l.level) +
        le16(crc) + static_cast<char>(l.os);
    if (l.level == 3) h += le32(total);
    h += first + tail;
    if (l.total_delta > 0) h.append(static_cast<size_t>(l.total_delta), '\0');
    if (l.header_crc) {
        const uint16_t check = static_cast<uint16_t>(crc16(h.substr(0, total)) + m.sum_delta);
        h.replace(base + crc_at, 2, le16(check));
    }
    return h;
}

member stored(const std::string& name, const std::string& content) {
    member m;
    m.name = name;
    m.data = content;
    return m;
}

member packed(const std::string& name, const std::string& content) {
    member m;
    m.name = name;
    m.method = "-lh1-";
    // Keeps the plain text beside the packed data, so the header's CRC is that of the unpacked
    // bytes while the packed size comes from data.
    m.content = content;
    m.original_size = static_cast<int64_t>(content.size());
    m.data = lzhuf_encode(lz_parse(content));
    return m;
}

namespace {

// Writes the highest bit first. used starts at 8 so that the first bit opens a byte, and unused
// low bits at the end stay zero: the three bits 101 alone give 0xA0.
struct bit_writer {
    std::string bytes;
    int used = 8;
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if ((bits >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
            ++used;
        }
    }
};

void put_symbol(bit_writer& out, uint16_t symbol) {
    uint32_t bits;
    // The code must be taken before the symbol is counted: a decoder can count a symbol only after
    // reading its code, so the other order would put the two out of step.
    int length = model_code(symbol, &bits);
    out.put(bits, length);
    model_count_symbol(symbol);
}

} // namespace

std::string lzhuf_encode(const std::vector<token>& tokens) {
    model_init();
    bit_writer out;
    for (const token& t : tokens) {
        if (t.literal >= 0) {
            put_symbol(out, static_cast<uint16_t>(t.literal));
            continue;
        }
        // Literals take symbols 0 to 255 and match lengths 3 to 60 take 256 to 313.
        put_symbol(out, static_cast<uint16_t>(253 + t.length));
        // The upper six bits go through the table and the lower six are written as they are:
        // offset 1000 splits into 15 and 40. The search below needs an offset within 0..4095.
        int high = t.offset >> 6;
        int first = 0;
        while (OFFSET_TABLES.high[first] != high) ++first;
        int length = OFFSET_TABLES.bits[first];
        // The table is indexed by eight bits with the code at the top, so the first index holding
        // a value, cut to its length, is the code: index 0x40 with length 3 would give 010.
        out.put(static_cast<uint32_t>(first >> (8 - length)), length);
        out.put(static_cast<uint32_t>(t.offset & 63), 6);
    }
    return out.bytes;
}

std::vector<token> literals(const std::string& text) {
    std::vector<token> out;
    for (unsigned char c : text) out.push_back({c, 0, 0});
    return out;
}

// The longest match within 4095 bytes (the nearest among equals, up to 60 bytes), found through
// chains of the positions with the same three-byte hash instead of by trying every distance.
std::vector<token> lz_parse(const std::string& text) {
    constexpr uint32_t HASH_BITS = 16;
    std::vector<int64_t> head(1u << HASH_BITS, -1);
    std::vector<int64_t> previous(text.size(), -1);
    // Reads three bytes, so i + 2 must lie within the text. Different triples may share a hash;
    // the comparison below sorts them out.
    auto hash = [&](size_t i) {
        uint32_t v = static_cast<uint8_t>(text[i]) | static_cast<uint8_t>(text[i + 1]) << 8 |
                     static_cast<uint8_t>(text[i + 2]) << 16;
        return (v * 2654435761u) >> (32 - HASH_BITS);
    };
    size_t hashed = 0; // positions below this are in the chains
    auto insert_up_to = [&](size_t end) {
        for (; hashed < end && hashed + 2 < text.size(); ++hashed) {
            uint32_t h = hash(hashed);
            previous[hashed] = head[h];
            head[h] = static_cast<int64_t>(hashed);
        }
    };
    std::vector<token> out;
    size_t i = 0;
    while (i < text.size()) {
        // Enters only positions before i, including those that the last match skipped, so a
        // position never finds itself at distance 0.
        insert_up_to(i);
        size_t best = 0, best_distance = 0;
        if (i + 2 < text.size()) {
            // Chains run from the newest position to older ones, so the first one too far away
            // ends the search, and the strict n > best keeps the nearest of equal matches.
            for (int64_t j = head[hash(i)]; j >= 0; j = previous[static_cast<size_t>(j)]) {
                size_t d = i - static_cast<size_t>(j);
                if (d > 4095) break;
                // A match may run into the bytes that it produces: "aaaaa" becomes a literal and a
                // match of length 4 at distance 1, stored as offset 0.
                size_t n = 0;
                while (n < 60 && i + n < text.size() && text[i + n] == text[i - d + n]) ++n;
                if (n > best) {
                    best = n;
                    best_distance = d;
                    if (n == 60) break;
                }
            }
        }
        if (best >= 3) {
            out.push_back({-1, static_cast<int>(best), static_cast<int>(best_distance - 1)});
            i += best;
        } else {
            out.push_back({static_cast<unsigned char>(text[i]), 0, 0});
            ++i;
        }
    }
    return out;
}

std::string random_bytes(uint32_t seed, size_t count) {
    std::string out(count, '\0');
    // The added 1 keeps seed 0 from giving a zero state, which the shifts below would never leave.
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

} // namespace lzh

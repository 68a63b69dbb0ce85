#include <cstring>
#include <vector>

#include "addbfcrc/addbfcrc.hpp"
#include "lzh/header.hpp"

namespace {

struct extension {
    uint8_t type;
    std::string data;
};

void put16(std::string* out, size_t at, uint32_t value) {
    (*out)[at] = static_cast<char>(value & 0xFF);
    (*out)[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string* out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

void append_size(std::string* out, uint32_t value, uint32_t width) {
    out->append(width, '\0');
    if (width == 2)
        put16(out, out->size() - 2, value);
    else
        put32(out, out->size() - 4, value);
}

uint32_t get_size(const uint8_t* p, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// The chain from offset at (its first size in the width bytes before it) to end, as entries.
std::vector<extension> chain_of(const uint8_t* bytes, uint32_t at, uint32_t width) {
    std::vector<extension> chain;
    for (uint32_t size = get_size(bytes + at - width, width); size != 0;
         size = get_size(bytes + at - width, width)) {
        chain.push_back({bytes[at], std::string(reinterpret_cast<const char*>(bytes + at + 1),
                                                size - 1 - width)});
        at += size;
    }
    return chain;
}

// The entries written out after their first size; a name entry takes the new name.
std::string chain_bytes(const std::vector<extension>& chain, uint32_t width) {
    std::string out;
    for (size_t i = 0; i < chain.size(); ++i) {
        out += static_cast<char>(chain[i].type);
        out += chain[i].data;
        append_size(
            &out,
            i + 1 < chain.size() ? static_cast<uint32_t>(chain[i + 1].data.size() + 1 + width) : 0,
            width);
    }
    return out;
}

uint32_t first_size(const std::vector<extension>& chain, uint32_t width) {
    return chain.empty() ? 0 : static_cast<uint32_t>(chain[0].data.size() + 1 + width);
}

// Gives the chain's name entry the name, or reports that it has none.
bool rename_in_chain(std::vector<extension>* chain, const std::string& name) {
    for (extension& e : *chain) {
        if (e.type == 0x01) {
            e.data = name;
            return true;
        }
    }
    return false;
}

void set_sum(std::string* header) {
    const uint8_t size = static_cast<uint8_t>((*header)[0]);
    (*header)[1] =
        static_cast<char>(header_sum(reinterpret_cast<const uint8_t*>(header->data()), size));
}

// Levels 2 and 3 with their CRC extension (the last, where there are more, as a reader takes
// it): the CRC over covered bytes, or over the chain when they end before the CRC's own two
// bytes, those two as 0.
void set_header_crc(std::string* header, uint32_t base, uint32_t width, uint32_t covered) {
    uint32_t at = base;
    uint32_t crc_at = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(header->data());
    for (uint32_t size = get_size(p + at - width, width); size != 0;
         size = get_size(p + at - width, width)) {
        if (p[at] == 0x00 && size >= 3 + width) crc_at = at + 1;
        at += size;
    }
    if (crc_at == 0) return;
    if (covered < crc_at + 2) covered = at;
    if (covered > header->size()) covered = static_cast<uint32_t>(header->size());
    put16(header, crc_at, 0);
    put16(header, crc_at, crc16_update(0, p, covered));
}

std::string level0(const uint8_t* bytes, const lzh_header& h, uint32_t data,
                   const std::string& rename) {
    const uint8_t size = bytes[0];
    const uint8_t n = bytes[21];
    const int room = size - 22;
    const bool by_size = data == size + 2u;
    std::string name, extra;
    if (by_size && room >= 0 && n <= room) {
        name.assign(reinterpret_cast<const char*>(bytes + 22), n);
        extra.assign(reinterpret_cast<const char*>(bytes + 24 + n), static_cast<size_t>(room - n));
    } else {
        const int length = by_size ? (room < 0 ? 0 : room) : n;
        name.assign(reinterpret_cast<const char*>(bytes + 22), static_cast<size_t>(length));
    }
    if (!rename.empty()) name = rename;
    // The size is one byte: what does not fit goes, the extension first.
    if (22 + name.size() + extra.size() > 255) extra.clear();
    if (22 + name.size() > 255) name.resize(255 - 22);
    std::string header(reinterpret_cast<const char*>(bytes), 22);
    header[0] = static_cast<char>(22 + name.size() + extra.size());
    header[20] = 0;
    header[21] = static_cast<char>(name.size());
    header += name;
    header.append(2, '\0');
    put16(&header, header.size() - 2, h.data_crc);
    header += extra;
    return header;
}

std::string level1(const uint8_t* bytes, const lzh_header& h, const std::string& rename,
                   uint64_t packed) {
    const uint8_t size = bytes[0];
    const uint8_t n = bytes[21];
    std::vector<extension> chain = chain_of(bytes, size + 2u, 2);
    std::string name(reinterpret_cast<const char*>(bytes + 22), n);
    if (!rename.empty() && !rename_in_chain(&chain, rename)) name = rename;
    if (25 + name.size() > 255) name.resize(255 - 25);
    std::string header(reinterpret_cast<const char*>(bytes), 22);
    header += name;
    // The CRC, the OS id and whatever the archiver put before the first size.
    header.append(reinterpret_cast<const char*>(bytes + 22 + n), size - 22u - n);
    header[21] = static_cast<char>(name.size());
    header[0] = static_cast<char>(header.size());
    append_size(&header, first_size(chain, 2), 2);
    const std::string rest = chain_bytes(chain, 2);
    // The packed size counts the extended headers, unless 64-bit sizes stand for it.
    if (h.packed + h.extensions == get_size(bytes + 7, 4))
        put32(&header, 7, static_cast<uint32_t>(packed + rest.size()));
    return header + rest;
}

std::string level23(const uint8_t* bytes, const lzh_header& h, uint32_t data,
                    const std::string& rename) {
    const bool three = h.level == 3;
    const uint32_t base = three ? 32 : 26, width = three ? 4 : 2;
    std::vector<extension> chain = chain_of(bytes, base, width);
    if (!rename.empty() && !rename_in_chain(&chain, rename)) chain.push_back({0x01, rename});
    const uint32_t total = three ? get_size(bytes + 24, 4) : get_size(bytes, 2);
    std::string header(reinterpret_cast<const char*>(bytes), base - width);
    append_size(&header, first_size(chain, width), width);
    header += chain_bytes(chain, width);
    // A pad after the chain, or a total short of it, stays as the archiver wrote it; a total past
    // the data would take the data's first bytes for the header's.
    const auto end = static_cast<uint32_t>(header.size());
    if (data > h.data) header.append(reinterpret_cast<const char*>(bytes + h.data), data - h.data);
    const uint32_t new_total =
        static_cast<uint32_t>(static_cast<int64_t>(end) + (total < data ? total : data) - h.data);
    if (three)
        put32(&header, 24, new_total);
    else
        put16(&header, 0, new_total);
    return header;
}

} // namespace

std::string rebuild_header(const uint8_t* bytes, const lzh_header& h, uint32_t data,
                           const uint8_t* method, const std::string& name, uint64_t packed) {
    std::string header = h.level == 0   ? level0(bytes, h, data, name)
                         : h.level == 1 ? level1(bytes, h, name, packed)
                                        : level23(bytes, h, data, name);
    std::memcpy(header.data() + 2, method, 5);
    // 64-bit sizes, where a header has them, stand for the field.
    if (h.level != 1 && h.packed == get_size(bytes + 7, 4))
        put32(&header, 7, static_cast<uint32_t>(packed));
    if (h.level <= 1) {
        set_sum(&header);
    } else {
        // The CRC covers the total size's bytes, or the chain where the total falls short.
        const bool three = h.level == 3;
        const uint32_t total =
            three ? get_size(reinterpret_cast<const uint8_t*>(header.data()) + 24, 4)
                  : get_size(reinterpret_cast<const uint8_t*>(header.data()), 2);
        set_header_crc(&header, three ? 32 : 26, three ? 4 : 2, total);
    }
    return header;
}

#include "lzh/header.hpp"

#include <cstring>

#include "addbfcrc/addbfcrc.hpp"

namespace {

struct method_entry {
    char name[6];
    lzh_method_kind kind;
    int dicbit;
};

constexpr method_entry METHODS[] = {
    {"-lh0-", METHOD_STORED, 0},      {"-lz4-", METHOD_STORED, 0},
    {"-pm0-", METHOD_STORED, 0},      {"-lh1-", METHOD_LZHUF, 12},
    {"-lh4-", METHOD_BLOCK, 12},      {"-lh5-", METHOD_BLOCK, 13},
    {"-lh6-", METHOD_BLOCK, 15},      {"-lh7-", METHOD_BLOCK, 16},
    {"-lhd-", METHOD_DIRECTORY, 0},   {"-lh2-", METHOD_UNSUPPORTED, 0},
    {"-lh3-", METHOD_UNSUPPORTED, 0}, {"-lzs-", METHOD_UNSUPPORTED, 0},
    {"-lz5-", METHOD_UNSUPPORTED, 0}, {"-pm1-", METHOD_UNSUPPORTED, 0},
    {"-pm2-", METHOD_UNSUPPORTED, 0}, {"-lhx-", METHOD_UNSUPPORTED, 0},
};

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// The fields at offsets 2 to 20, common to every level but for what offset 15 holds.
void decode_common(const uint8_t* p, lzh_header* h) {
    h->level = p[20];
    std::memcpy(h->method, p + 2, sizeof h->method);
    h->kind = method_kind(p + 2, &h->dicbit);
    h->packed = get32(p + 7);
    h->original = get32(p + 11);
    h->attributes = p[19];
}

// The count name bytes at p into h: the name ends at the first zero byte, and what follows it
// is the file's comment (Amiga archivers write "name\0comment" at every level).
void take_name(const uint8_t* p, uint32_t count, lzh_header* h) {
    const auto* text = reinterpret_cast<const char*>(p);
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, count));
    if (zero == nullptr) {
        h->name.assign(text, count);
        return;
    }
    const auto cut = static_cast<uint32_t>(zero - p);
    h->name.assign(text, cut);
    h->comment.assign(text + cut + 1, count - cut - 1);
}

// The data of one extended header (type, then count bytes at p) into h.
void take_extension(uint8_t type, const uint8_t* p, uint32_t count, lzh_header* h) {
    switch (type) {
    case 0x01:
        take_name(p, count, h);
        break;
    case 0x02: {
        const void* zero = std::memchr(p, 0, count);
        const uint32_t length =
            zero == nullptr ? count : static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p);
        h->directory.assign(reinterpret_cast<const char*>(p), length);
        for (char& c : h->directory)
            if (static_cast<uint8_t>(c) == 0xFF) c = '/';
        break;
    }
    case 0x3F:
        // A comment of the name's own comes first; trailing zeros are the field's end.
        if (h->comment.empty()) {
            uint32_t length = count;
            while (length > 0 && p[length - 1] == 0) --length;
            h->comment.assign(reinterpret_cast<const char*>(p), length);
        }
        break;
    case 0x40:
        if (count >= 1) h->attributes = p[0];
        break;
    case 0x41:
        // Creation, modification and access times: the second is the file's time.
        if (count >= 16) {
            h->windows_time = get64(p + 8);
            h->time_kind = TIME_WINDOWS;
        }
        break;
    case 0x42:
        if (count >= 16) {
            h->packed = get64(p);
            h->original = get64(p + 8);
            h->wide_sizes = true;
        }
        break;
    case 0x50:
        if (count >= 2) {
            h->unix_mode = get16(p);
            h->has_mode = true;
        }
        break;
    case 0x54:
        if (count >= 4 && h->time_kind != TIME_WINDOWS) {
            h->unix_time = get32(p);
            h->time_kind = TIME_UNIX;
        }
        break;
    default:
        break; // owners and what other systems keep: not needed to read the data
    }
}

// Follows the chain of extended headers that starts at offset at with the size first (read
// from the size_bytes bytes at offset at - size_bytes); the end goes to *end. The header CRC's
// position, when there is one, goes to *crc_at.
int follow_chain(const uint8_t* bytes, uint32_t held, uint32_t at, uint32_t size_bytes,
                 lzh_header* h, uint32_t* end, uint32_t* crc_at, uint32_t* needed) {
    uint32_t size = size_bytes == 2 ? get16(bytes + at - 2) : get32(bytes + at - 4);
    *crc_at = 0;
    while (size != 0) {
        if (size < 1 + size_bytes || size > LZH_HEADER_MAX || at + size > LZH_HEADER_MAX)
            return LZH_HEADER_INVALID;
        if (at + size > held) {
            *needed = at + size;
            return LZH_HEADER_SHORT;
        }
        const uint8_t type = bytes[at];
        const uint32_t count = size - 1 - size_bytes;
        if (type == 0x00 && count >= 2) {
            *crc_at = at + 1;
            h->check_present = true;
        }
        take_extension(type, bytes + at + 1, count, h);
        at += size;
        size = size_bytes == 2 ? get16(bytes + at - 2) : get32(bytes + at - 4);
    }
    *end = at;
    return LZH_HEADER_OK;
}

// The header CRC of levels 2 and 3: over the count bytes from offset 0, its own two bytes as 0.
bool header_crc_ok(const uint8_t* bytes, uint32_t count, uint32_t crc_at) {
    const uint16_t stored = get16(bytes + crc_at);
    const uint8_t zeros[2] = {0, 0};
    uint16_t crc = crc16_update(0, bytes, crc_at);
    crc = crc16_update(crc, zeros, 2);
    crc = crc16_update(crc, bytes + crc_at + 2, count - crc_at - 2);
    return crc == stored;
}

int decode_level1(const uint8_t* bytes, uint32_t held, lzh_header* h, uint32_t* needed) {
    const uint8_t size = bytes[0];
    const uint8_t n = bytes[21];
    // The base holds the name, the CRC, the OS id and the first extended header's size.
    if (size < 25u + n) return LZH_HEADER_INVALID;
    const uint32_t base = size + 2u;
    if (held < base) {
        *needed = base;
        return LZH_HEADER_SHORT;
    }
    take_name(bytes + 22, n, h);
    h->data_crc = get16(bytes + 22 + n);
    h->os = bytes[24 + n];
    h->dos_time = get16(bytes + 15);
    h->dos_date = get16(bytes + 17);
    h->time_kind = TIME_DOS;
    uint32_t end, crc_at;
    int result = follow_chain(bytes, held, base, 2, h, &end, &crc_at, needed);
    if (result != LZH_HEADER_OK) return result;
    // The sum covers the base; an extension 0x00, where an archiver writes one at this level,
    // the whole header up to the data.
    h->check_present = true;
    h->check_ok =
        header_sum(bytes, size) == bytes[1] && (crc_at == 0 || header_crc_ok(bytes, end, crc_at));
    h->extensions = end - base;
    // The packed size counts the extended headers; 64-bit sizes (extension 0x42) do not.
    if (!h->wide_sizes) {
        if (h->packed < h->extensions) return LZH_HEADER_INVALID;
        h->packed -= h->extensions;
    }
    h->data = end;
    return LZH_HEADER_OK;
}

// Levels 2 and 3, which differ in where the total size is and in the width of the sizes.
int decode_level23(const uint8_t* bytes, uint32_t held, lzh_header* h, uint32_t* needed) {
    const bool three = h->level == 3;
    const uint32_t base = three ? 32 : 26;
    if (held < base) {
        *needed = base;
        return LZH_HEADER_SHORT;
    }
    const uint32_t total = three ? get32(bytes + 24) : get16(bytes);
    if (three && get16(bytes) != 4) return LZH_HEADER_INVALID;
    if (total < base || total > LZH_HEADER_MAX) return LZH_HEADER_INVALID;
    h->data_crc = get16(bytes + 21);
    h->os = bytes[23];
    h->unix_time = get32(bytes + 15);
    h->time_kind = TIME_UNIX;
    uint32_t end, crc_at;
    int result = follow_chain(bytes, held, base, three ? 4 : 2, h, &end, &crc_at, needed);
    if (result != LZH_HEADER_OK) return result;
    // The total counts everything before the data; archivers that disagree put a pad byte
    // after the chain or write a total short of its end. Both offsets are offered.
    h->data = end;
    h->alternate = total != end ? total : 0;
    if (h->check_present) {
        const uint32_t covered = total > end ? total : end;
        if (held < covered) {
            *needed = covered;
            return LZH_HEADER_SHORT;
        }
        h->check_ok = header_crc_ok(bytes, total >= crc_at + 2 ? total : end, crc_at) ||
                      (total != end && header_crc_ok(bytes, end, crc_at));
    }
    return LZH_HEADER_OK;
}

} // namespace

lzh_method_kind method_kind(const uint8_t* p, int* dicbit) {
    *dicbit = 0;
    for (const method_entry& m : METHODS) {
        if (std::memcmp(p, m.name, 5) == 0) {
            *dicbit = m.dicbit;
            return m.kind;
        }
    }
    return METHOD_UNKNOWN;
}

uint8_t header_sum(const uint8_t* bytes, uint32_t count) {
    uint8_t sum = 0;
    for (uint32_t i = 2; i < count + 2; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

void decode_level0(const uint8_t* bytes, uint8_t size, lzh_header* h) {
    *h = lzh_header{};
    decode_common(bytes, h);
    h->dos_time = get16(bytes + 15);
    h->dos_date = get16(bytes + 17);
    h->time_kind = TIME_DOS;
    const uint8_t n = bytes[21];
    // The name gets the room that the header has for it (none below a size of 22). Where the name
    // length points beyond the header, the CRC is taken from the header's last two bytes, which
    // directly follow the name as cut.
    const int room = size - 22;
    const int length = room < 0 ? 0 : (n < room ? n : room);
    take_name(bytes + 22, static_cast<uint32_t>(length), h);
    h->data_crc = get16(bytes + (n <= room ? 22 + n : size));
    // A Unix archiver's extension: "U", a version, then the time and the mode.
    if (n <= room && room - n >= 9 && bytes[24 + n] == 'U') {
        h->unix_time = get32(bytes + 26 + n);
        h->time_kind = TIME_UNIX;
        h->unix_mode = get16(bytes + 30 + n);
        h->has_mode = true;
    }
    h->check_present = true;
    h->check_ok = header_sum(bytes, size) == bytes[1];
    h->data = size + 2u;
    h->alternate = n + 24u != h->data ? n + 24u : 0;
}

int decode_header(const uint8_t* bytes, uint32_t held, lzh_header* h, uint32_t* needed) {
    *needed = 0;
    if (held < LZH_BASE_MIN) {
        *needed = LZH_BASE_MIN;
        return LZH_HEADER_SHORT;
    }
    const uint8_t level = bytes[20];
    if (level == 0) {
        const uint32_t base = bytes[0] + 2u;
        if (held < base) {
            *needed = base;
            return LZH_HEADER_SHORT;
        }
        decode_level0(bytes, bytes[0], h);
        return LZH_HEADER_OK;
    }
    if (level > 3) return LZH_HEADER_INVALID;
    *h = lzh_header{};
    decode_common(bytes, h);
    return level == 1 ? decode_level1(bytes, held, h, needed)
                      : decode_level23(bytes, held, h, needed);
}

std::string header_path(const lzh_header& h) {
    if (h.directory.empty()) return h.name;
    const char last = h.directory.back();
    return last == '/' || last == '\\' ? h.directory + h.name : h.directory + "/" + h.name;
}

bool is_directory_entry(const lzh_header& h) {
    if (h.kind == METHOD_DIRECTORY) return true;
    if (h.kind != METHOD_STORED || h.packed != 0 || h.original != 0) return false;
    const std::string path = header_path(h);
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

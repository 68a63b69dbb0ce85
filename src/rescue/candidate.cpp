#include "rescue/candidate.hpp"

#include <cstring>

#include "block/block.hpp"
#include "platform/platform.hpp"
#include "rescue/text.hpp"

namespace {

uint8_t header_bytes[LZH_HEADER_MAX + 256];

// count bytes from the candidate's position into header_bytes: the scan's record, and the file
// beyond it when the record holds less and the file more; zeros past the file's end, and for
// 256 bytes after count, so that a level-0 header is read whole whatever its size says. Returns
// how many of them the file has.
uint32_t load_header_bytes(file_run& run, const scan_candidate& c, uint32_t count) {
    std::memcpy(header_bytes, c.bytes, SCAN_RECORD_SIZE);
    uint32_t held = c.held;
    if (count > c.held && c.held == SCAN_RECORD_SIZE) {
        seek_file(run.input, static_cast<int64_t>(c.position), SEEK_FROM_START);
        int32_t got = read_file(run.input, header_bytes, count);
        held = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    if (held < count + 256) std::memset(header_bytes + held, 0, count + 256 - held);
    return held;
}

// The whole header at the candidate, by the level its level byte gives.
// A header that the file ends inside is short, never completed with zeros.
int read_header(file_run& run, const scan_candidate& c, lzh_header* h) {
    uint32_t held = load_header_bytes(run, c, SCAN_RECORD_SIZE);
    for (;;) {
        uint32_t needed;
        int result = decode_header(header_bytes, held, h, &needed);
        if (result != LZH_HEADER_SHORT || needed <= held) return result;
        held = load_header_bytes(run, c, needed);
        if (held < needed) return LZH_HEADER_SHORT;
    }
}

} // namespace

bool read_candidate(file_run& run, const scan_candidate& c, lzh_header* h, uint8_t* score,
                    bool* member_like, bool* sure) {
    // Levels 1 to 3 by their own rules; anything else that the scan scored as a level-0 header,
    // a hit on its level byte included.
    *score = c.score;
    *member_like = false;
    const bool other_level = c.bytes[20] >= 1 && c.bytes[20] <= 3;
    if (other_level && read_header(run, c, h) == LZH_HEADER_OK) {
        const bool sizes =
            h->kind == METHOD_STORED ? h->packed == h->original : h->packed <= h->original;
        *score =
            static_cast<uint8_t>((h->kind == METHOD_UNKNOWN ? 2 : 5) + 2 + h->check_ok + sizes);
        *member_like = *score >= MEMBER_SCORE || (h->kind != METHOD_UNKNOWN && h->check_ok);
        *sure = *score >= MEMBER_SCORE;
        return true;
    }
    if (c.score >= SCAN_MIN_SCORE) {
        load_header_bytes(run, c, c.bytes[0] + 2u); // names past the scan's record too
        decode_level0(header_bytes, header_bytes[0], h);
        h->level = 0;
        const uint8_t size = header_bytes[0], n = header_bytes[21];
        // The checksum is evidence, not a condition: a Unix extension after the CRC and a sum
        // gone wrong still leave a header that tells where its member is.
        *member_like = c.score >= MEMBER_SCORE ||
                       (h->kind != METHOD_UNKNOWN && (h->check_ok || n + 22u <= size));
        // The scan gives a point for the digit of -lh0- and -lh1- alone; every other method that
        // is known has earned it too. A level-1 base header whose sum or layout (the name, CRC,
        // OS id and first extension size filling it) agrees is a member's even when its extended
        // headers are too damaged to be read.
        const bool digit = c.method == '?' && h->kind != METHOD_UNKNOWN;
        const bool level1 = other_level && c.bytes[20] == 1 && h->kind != METHOD_UNKNOWN &&
                            (h->check_ok || size == n + 25u);
        *sure = c.score + digit >= MEMBER_SCORE || level1;
        // Its packed size counts the extended headers, which end where stored data of the
        // original size begins.
        if (level1 && h->kind == METHOD_STORED && h->packed >= h->original &&
            h->packed - h->original <= LZH_HEADER_MAX) {
            h->data += static_cast<uint32_t>(h->packed - h->original);
            h->alternate = 0;
            h->packed = h->original;
        }
        return true;
    }
    // Only the method and the level are worth showing of what could not be read.
    *h = lzh_header{};
    std::memcpy(h->method, c.bytes + 2, 5);
    h->level = c.bytes[20];
    return false;
}

const uint8_t* candidate_bytes() {
    return header_bytes;
}

// The method to decode with. A method byte hit leaves the sizes to tell: equal for stored data,
// else LZHUF at level 0, the one compressed method that level-0 archives of the time used, and
// -lh5- at the other levels, the method of nearly all of them. At level 0 a method that is not
// decoded here is guessed the same way, as a hit on its digit may have made it.
decoding decoding_of(const lzh_header& h, bool level0) {
    decoding d{h.kind, h.dicbit, {}};
    std::memcpy(d.method, h.method, 5);
    if (h.kind == METHOD_UNKNOWN || (level0 && h.kind == METHOD_UNSUPPORTED)) {
        const bool stored = h.packed == h.original;
        d.kind = stored ? METHOD_STORED : level0 ? METHOD_LZHUF : METHOD_BLOCK;
        d.dicbit = stored ? 0 : level0 ? 12 : 13;
        std::memcpy(d.method, stored ? "-lh0-" : level0 ? "-lh1-" : "-lh5-", 5);
        // A hit elsewhere in the name leaves its digit to tell the window.
        const int digit_bits = block_dicbit(static_cast<char>(h.method[3]));
        if (!stored && digit_bits != 0 && h.kind == METHOD_UNKNOWN) {
            d.kind = METHOD_BLOCK;
            d.dicbit = digit_bits;
            std::memcpy(d.method, "-lh5-", 5);
            d.method[3] = h.method[3];
        }
    }
    return d;
}

// Whether the packed data that the scan's record holds, from offset data and for packed bytes,
// holds a method name ("-lh5-" and the like). Compressed data is close to random and never
// does; a file made of headers, each claiming the rest of the file as its data, always does, and
// each of its candidates would otherwise cost a decoding of the rest of the file.
bool holds_method_name(const scan_candidate& c, uint32_t data, uint64_t packed) {
    const uint64_t end = saturating_add(data, packed) < c.held ? data + packed : c.held;
    for (uint64_t i = data; i + 5 <= end; ++i) {
        int dicbit;
        if (c.bytes[i] == '-' && c.bytes[i + 4] == '-' &&
            method_kind(c.bytes + i, &dicbit) != METHOD_UNKNOWN)
            return true;
    }
    return false;
}

bool unix_seconds(const lzh_header& h, int64_t* seconds) {
    if (h.time_kind == TIME_UNIX) {
        *seconds = h.unix_time;
        return true;
    }
    if (h.time_kind == TIME_WINDOWS) {
        // A FILETIME counts 100 ns from 1601; 1970 is 11644473600 s later.
        *seconds = static_cast<int64_t>(h.windows_time / 10000000u) - 11644473600LL;
        return true;
    }
    return false;
}

std::string date_text(const lzh_header& h) {
    int64_t seconds;
    if (unix_seconds(h, &seconds)) return utc_date_text(seconds);
    return h.time_kind == TIME_DOS ? dos_date_text(h.dos_date, h.dos_time) : "";
}

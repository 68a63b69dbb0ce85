#include "dov/scan.hpp"

#include <cstring>

#include "LZHUF/sink.hpp"
#include "dov/header.hpp"
#include "dov/messages.hpp"
#include "dov/run.hpp"
#include "platform/platform.hpp"

namespace {

// While more of the file may follow, a position is examined only with 101 bytes held from it,
// so the bytes not yet examined that move to the next window are at most this many.
constexpr uint32_t SCAN_CARRY = 100;
constexpr uint32_t MIN_CANDIDATE = 23; // bytes up to and including the name length, + 1

uint32_t held; // fill count of io_buffer

// Sums mod 256 of the first i held bytes; the bytes past those held count as zero. Built only
// when a checksum decides a score, so that it costs one subtraction whatever the header size.
uint8_t prefix_sum[IO_BUFFER_SIZE + SCAN_CARRY + 1];
bool prefix_ready;

uint8_t held_byte(uint32_t index) {
    return index < held ? io_buffer[index] : 0;
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint8_t checksum(uint32_t index, uint8_t h) {
    if (!prefix_ready) {
        uint8_t sum = 0;
        prefix_sum[0] = 0;
        for (uint32_t i = 0; i < sizeof prefix_sum - 1; ++i) {
            sum = static_cast<uint8_t>(sum + held_byte(i));
            prefix_sum[i + 1] = sum;
        }
        prefix_ready = true;
    }
    return static_cast<uint8_t>(prefix_sum[index + h + 2] - prefix_sum[index + 2]);
}

// A bound on the score that costs a few instructions per position: the method bytes, the range
// point counted twice (it opens the checksum point), the name length, and the sizes taken as
// agreeing. Written so that the compiler can vectorise it.
void scan_block(uint32_t first, uint32_t end, uint32_t position) {
    constexpr uint32_t BLOCK = 64;
    uint8_t possible[BLOCK];
    for (uint32_t base = first; base < end; base += BLOCK) {
        uint32_t count = end - base < BLOCK ? end - base : BLOCK;
        const uint8_t* p = io_buffer + base;
        for (uint32_t i = 0; i < count; ++i) {
            int bound = (p[i + 2] == '-') + (p[i + 3] == 'l') + (p[i + 4] == 'h') +
                        ((p[i + 5] | 1) == '1') + (p[i + 6] == '-') +
                        2 * (static_cast<uint8_t>(p[i] - MIN_CANDIDATE) <=
                             MAX_HEADER_SIZE - MIN_CANDIDATE) +
                        (static_cast<uint8_t>(p[i + 21] + 22) == p[i]) + 1;
            possible[i] = bound >= SCAN_MIN_SCORE;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (possible[i]) score_candidate(base + i, position + (base - first) + i);
    }
}

} // namespace

void score_candidate(uint32_t index, uint32_t position) {
    const uint8_t* p = io_buffer + index;
    const uint8_t h = p[0];
    const uint8_t n = p[21];
    const bool in_range = h >= MIN_CANDIDATE && h <= MAX_HEADER_SIZE;
    const char method = (p[5] == '0' || p[5] == '1') ? static_cast<char>(p[5]) : '?';
    const uint32_t original = get32(p + 11);
    int score = in_range + (n + 22 == h) + (p[2] == '-') + (p[3] == 'l') + (p[4] == 'h') +
                (method != '?') + (p[6] == '-') + (get32(p + 7) <= original);
    // The checksum point is looked at only where it decides the outcome.
    if (in_range && score == SCAN_MIN_SCORE - 1 && checksum(index, h) == p[1]) ++score;
    if (score < SCAN_MIN_SCORE) return;

    char shown[SCAN_NAME_MAX + 1];
    int length = n < SCAN_NAME_MAX ? n : SCAN_NAME_MAX;
    for (int i = 0; i < length; ++i) {
        uint8_t b = held_byte(index + 22 + static_cast<uint32_t>(i));
        shown[i] = (b < 0x20 || b >= 0x80) ? '?' : static_cast<char>(b);
    }
    shown[length] = '\0';
    print(MSG_SCAN_LINE, static_cast<long>(position), static_cast<long>(position + h + 2u),
          static_cast<long>(position + n + 24u),
          static_cast<long>(original > 99999999 ? 0 : original), method, shown);
}

void scan_archive(int16_t handle) {
    print(MSG_SCANNING, visible(archive_path.c_str()).c_str());
    held = 0;
    uint32_t position = 0;
    uint32_t index = 0;
    for (;;) {
        int32_t got = read_file(handle, io_buffer + held, IO_BUFFER_SIZE - held);
        held += got > 0 ? static_cast<uint32_t>(got) : 0;
        prefix_ready = false;
        index = 0;
        if (held > SCAN_CARRY) {
            index = held - SCAN_CARRY;
            scan_block(0, index, position);
            position += index;
        }
        // A read that fails or brings nothing ends the scan as the end of the file does.
        if (got <= 0 || at_eof(handle) != 0) break;
        std::memmove(io_buffer, io_buffer + index, held - index);
        held -= index;
    }
    if (held >= MIN_CANDIDATE && index < held - (MIN_CANDIDATE - 1))
        scan_block(index, held - (MIN_CANDIDATE - 1), position);
}

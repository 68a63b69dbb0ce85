/*
 * Runs the shared scanner over one archive and prints every candidate header it reports through a
 * callback, so that a line can be used to build a recovery argument.
 */
#include "dov/scan.hpp"

#include "LZHUF/sink.hpp"
#include "dov/messages.hpp"
#include "dov/run.hpp"
#include "platform/platform.hpp"

static_assert(SCAN_WINDOW_SIZE == IO_BUFFER_SIZE, "the scan reads into the shared buffer");

namespace {

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift; a promoted int could not hold a top byte of 0x80 or
    // more.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// dov's report: one line per candidate, in the syntax of the recovery argument.
void print_candidate(const scan_candidate& c, void* /*context*/) {
    const uint8_t h = c.bytes[0];
    const uint8_t n = c.bytes[21];
    const uint32_t original = get32(c.bytes + 11);
    char shown[SCAN_NAME_MAX + 1];
    int length = n < SCAN_NAME_MAX ? n : SCAN_NAME_MAX;
    for (int i = 0; i < length; ++i) {
        uint8_t b = c.bytes[22 + i];
        // Stricter than visible(): bytes from 0x80 up become '?' as well.
        shown[i] = (b < 0x20 || b >= 0x80) ? '?' : static_cast<char>(b);
    }
    shown[length] = '\0';
    // The data offset is worked out from the header size and from the name length. At position 100
    // with h = 30 and n = 8 both give 132; they differ when either byte is damaged. An original
    // size above 99999999 is printed as 0.
    print(MSG_SCAN_LINE, static_cast<long long>(c.position),
          static_cast<long long>(c.position + h + 2u), static_cast<long long>(c.position + n + 24u),
          static_cast<long long>(original > 99999999 ? 0 : original), c.method, shown);
}

} // namespace

void scan_archive(int16_t handle) {
    print(MSG_SCANNING, visible(archive_path.c_str()).c_str());
    scan_file(handle, io_buffer, {print_candidate, nullptr, nullptr, false, nullptr});
}

#include "rescue/transfer.hpp"

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"

namespace {

constexpr uint32_t CHUNK = 1u << 20;

alignas(64) uint8_t in_chunk[CHUNK];
alignas(64) uint8_t out_chunk[CHUNK];

} // namespace

bool lf_became_crlf(int16_t handle) {
    seek_file(handle, 0, SEEK_FROM_START);
    bool pairs = false;
    uint8_t before = 0; // the byte before the chunk
    for (;;) {
        const int32_t n = read_file(handle, in_chunk, CHUNK);
        if (n <= 0) break;
        const uint8_t* p = in_chunk;
        const uint8_t* end = in_chunk + n;
        while ((p = static_cast<const uint8_t*>(std::memchr(p, 0x0A, end - p))) != nullptr) {
            const uint8_t previous = p == in_chunk ? before : p[-1];
            if (previous != 0x0D) {
                seek_file(handle, 0, SEEK_FROM_START);
                return false;
            }
            pairs = true;
            ++p;
        }
        before = in_chunk[n - 1];
    }
    seek_file(handle, 0, SEEK_FROM_START);
    return pairs;
}

int undo_crlf(int16_t handle, int slot, std::string* path, std::vector<uint64_t>* removed) {
    removed->clear();
    const int16_t copy = create_temporary(path);
    if (copy < 0) return -1;
    watch_temporary(slot, FOLDER_CURRENT, path->c_str());
    seek_file(handle, 0, SEEK_FROM_START);
    uint64_t written = 0;
    bool held_cr = false; // a CR ended the last chunk: whether it goes depends on the next byte
    bool failed = false;
    for (;;) {
        const int32_t n = read_file(handle, in_chunk, CHUNK);
        if (n <= 0) break;
        uint32_t out = 0;
        if (held_cr && in_chunk[0] != 0x0A) out_chunk[out++] = 0x0D;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = in_chunk[i];
            if (b == 0x0D && i + 1 == n) break; // decided with the next chunk
            if (b == 0x0D && in_chunk[i + 1] == 0x0A) continue;
            if (b == 0x0A && (i > 0 ? in_chunk[i - 1] == 0x0D : held_cr))
                removed->push_back(written + out);
            out_chunk[out++] = b;
        }
        held_cr = in_chunk[n - 1] == 0x0D;
        if (write_file(copy, out_chunk, out) != static_cast<int32_t>(out) && out > 0) {
            failed = true;
            break;
        }
        written += out;
    }
    if (!failed && held_cr) failed = write_file(copy, "\r", 1) != 1;
    const int code = platform_error;
    close_file(copy);
    seek_file(handle, 0, SEEK_FROM_START);
    if (failed) {
        remove_entry(FOLDER_CURRENT, path->c_str());
        watch_temporary(slot, FOLDER_CURRENT, nullptr);
        platform_error = code;
        return -1;
    }
    return 0;
}

uint64_t offset_before_undo(const std::vector<uint64_t>& removed, uint64_t at) {
    return at + static_cast<uint64_t>(std::lower_bound(removed.begin(), removed.end(), at) -
                                      removed.begin());
}

bool undone_within(const std::vector<uint64_t>& removed, uint64_t start, uint64_t end) {
    const auto first = std::lower_bound(removed.begin(), removed.end(), start);
    return first != removed.end() && *first < end;
}

// A raw image split into pieces, read in place as the one image they make. The pieces are found
// by listing the folder, so that a piece missing between two present ones is known: it takes the
// size of the first piece, as every piece but the last has that size when a tool splits an
// image, and its bytes fail to read. A piece missing after the last present one cannot be told
// from the end of the image.
#include <algorithm>

#include "platform/platform.hpp"
#include "rescue/container.hpp"

namespace {

constexpr uint32_t LETTER_PIECES = 26 * 26;
constexpr uint32_t DIGIT_PIECES = 1000;

// The piece number of suffix, or -1 when it is not one.
int64_t suffix_index(const std::string& suffix, bool digits) {
    if (suffix.size() != (digits ? 3u : 2u)) return -1;
    int64_t index = 0;
    for (char ch : suffix) {
        if (digits ? (ch < '0' || ch > '9') : (ch < 'a' || ch > 'z')) return -1;
        index = index * (digits ? 10 : 26) + (digits ? ch - '0' : ch - 'a');
    }
    return index;
}

// The piece, opened when it is not one of the two held (the other of the two, used least
// lately, is closed): a split image may have more pieces than the program may hold open.
int16_t piece_handle(container* c, size_t piece) {
    for (int i = 0; i < 2; ++i)
        if (c->held[i] > 0 && c->held_piece[i] == piece) {
            c->held_next = 1 - static_cast<uint32_t>(i);
            return c->held[i];
        }
    const uint32_t slot = c->held_next;
    close_file(c->held[slot]);
    c->held[slot] = open_image_part(c->pieces[piece].path.c_str());
    c->held_piece[slot] = piece;
    c->held_next = 1 - slot;
    return c->held[slot];
}

} // namespace

bool split_name(const std::string& path, bool letters, std::string* base, uint32_t* first,
                bool* digits) {
    const std::string file = path_file_part(path);
    const size_t n = file.size();
    if (n > 4 && file[n - 4] == '.' &&
        (file.compare(n - 3, 3, "000") == 0 || file.compare(n - 3, 3, "001") == 0)) {
        *base = path.substr(0, path.size() - 3);
        *first = file[n - 1] == '1' ? 1 : 0;
        *digits = true;
        return true;
    }
    if (letters && n > 2 && file.compare(n - 2, 2, "aa") == 0) {
        *base = path.substr(0, path.size() - 2);
        *first = 0;
        *digits = false;
        return true;
    }
    return false;
}

std::string split_suffix(uint32_t index, bool digits) {
    if (!digits)
        return {static_cast<char>('a' + index / 26 % 26), static_cast<char>('a' + index % 26)};
    const char text[] = {static_cast<char>('0' + index / 100 % 10),
                         static_cast<char>('0' + index / 10 % 10),
                         static_cast<char>('0' + index % 10), '\0'};
    return text;
}

int open_split(const std::string& path, bool letters, container* c) {
    std::string base;
    uint32_t first;
    bool digits;
    if (!split_name(path, letters, &base, &first, &digits)) return 1;
    // The listing matches names in any case and "?" may stand for fewer characters on Windows:
    // what it finds is checked here.
    find_record found;
    const std::string pattern = base + (digits ? "???" : "??");
    const std::string folder = path.substr(0, path.size() - path_file_part(path).size());
    const std::string stem = path_file_part(base);
    int64_t last = first;
    for (int more = find_first(pattern.c_str(), FIND_READ_ONLY, &found); more == 0;
         more = find_next(&found)) {
        if (found.name.compare(0, stem.size(), stem) != 0) continue;
        const int64_t index = suffix_index(found.name.substr(stem.size()), digits);
        last = std::max(last, index);
    }
    if (last == first) return 1;
    c->kind = CONTAINER_SPLIT;
    uint64_t start = 0;
    uint64_t piece_size = 0;
    for (int64_t i = first; i <= last && i < (digits ? DIGIT_PIECES : LETTER_PIECES); ++i) {
        split_piece p{base + split_suffix(static_cast<uint32_t>(i), digits), start, 0, false};
        const int16_t h = open_image_part(p.path.c_str());
        if (h < 0 && i == first) {
            c->problem = error_text(platform_error);
            return -1;
        }
        p.missing = h < 0;
        p.size =
            p.missing ? piece_size : static_cast<uint64_t>(std::max<int64_t>(0, file_length(h)));
        close_file(h);
        if (i == first) piece_size = p.size;
        start += p.size;
        if (!p.missing) c->files.push_back(p.path);
        c->pieces.push_back(p);
    }
    c->size = start;
    c->parts = static_cast<uint32_t>(c->pieces.size());
    return 0;
}

uint32_t read_split(container* c, uint8_t* buffer, uint32_t count, uint64_t offset, int* reason) {
    uint32_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const auto after = std::upper_bound(
            c->pieces.begin(), c->pieces.end(), at,
            [](uint64_t position, const split_piece& p) { return position < p.start; });
        if (after == c->pieces.begin()) break;
        const size_t index = static_cast<size_t>(after - c->pieces.begin()) - 1;
        const split_piece& p = c->pieces[index];
        if (at >= p.start + p.size) break;
        const std::string name = path_file_part(p.path);
        if (p.missing) {
            *reason =
                read_failure_reason(name + " is missing (" + std::to_string(p.size) + " bytes)");
            break;
        }
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(count - done, p.start + p.size - at));
        const int16_t h = piece_handle(c, index);
        if (h < 0) {
            *reason = read_failure_reason(name + ": " + error_text(platform_error));
            break;
        }
        seek_file(h, static_cast<int64_t>(at - p.start), SEEK_FROM_START);
        const uint64_t failures = failed_reads().count;
        const int32_t got = read_file(h, buffer + done, want);
        if (got > 0) done += static_cast<uint32_t>(got);
        if (got < static_cast<int32_t>(want)) {
            *reason = failed_reads().count != failures
                          ? failed_reads().code
                          : read_failure_reason(name + " has become shorter");
            break;
        }
    }
    return done;
}

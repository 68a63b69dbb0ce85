// A D88 floppy disk image, read as the disk it holds: the tracks in the order of the track
// table, the sectors of each sorted by their number, their data alone. A floppy holds about a
// megabyte, so the disk is made in memory.
#include <algorithm>
#include <cstdio>

#include "platform/platform.hpp"
#include "rescue/container.hpp"

namespace {

constexpr size_t HEADER = 0x2B0;
constexpr size_t TABLE = 0x20; // the track table, 164 offsets at most, up to the first track
constexpr size_t TRACKS = 164;
constexpr size_t SECTOR_HEADER = 16;
constexpr uint8_t DELETED = 0x10;

uint32_t le16(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The table's track offsets, 0 for a track not on the disk; empty when they are not in
// ascending order within the file.
std::vector<uint32_t> track_offsets(const uint8_t* file, size_t held, uint64_t file_size) {
    std::vector<uint32_t> offsets;
    size_t end = HEADER; // the table ends where the first track begins
    uint32_t previous = 0;
    for (size_t i = 0; i < TRACKS && TABLE + 4 * i + 4 <= end && TABLE + 4 * i + 4 <= held; ++i) {
        const uint32_t at = le32(file + TABLE + 4 * i);
        if (at != 0) {
            if (at <= previous || at < TABLE + 4 * i + 4 || at >= file_size) return {};
            if (previous == 0) end = std::min<size_t>(end, at);
            previous = at;
        }
        offsets.push_back(at);
    }
    if (previous == 0) return {};
    return offsets;
}

std::string status_text(uint8_t status) {
    switch (status) {
    case 0xA0:
        return "ID CRC error";
    case 0xB0:
        return "data CRC error";
    case 0xE0:
        return "no address mark";
    case 0xF0:
        return "no data mark";
    default:
        return "error";
    }
}

// One sector as the file holds it.
struct found_sector {
    const uint8_t* header;
    uint8_t r() const { return header[2]; }
};

} // namespace

bool is_d88(const uint8_t* file, size_t held, uint64_t file_size) {
    if (held < TABLE + 4 || (held < HEADER && held < file_size)) return false;
    const uint8_t protect = file[0x1A];
    const uint8_t media = file[0x1B];
    const bool known_media =
        media == 0x00 || media == 0x10 || media == 0x20 || media == 0x30 || media == 0x40;
    return (protect == 0x00 || protect == 0x10) && known_media && le32(file + 0x1C) == file_size &&
           !track_offsets(file, held, file_size).empty();
}

void read_d88(const uint8_t* file, size_t size, container* c) {
    c->kind = CONTAINER_D88;
    const std::vector<uint32_t> offsets = track_offsets(file, size, size);
    std::vector<found_sector> track;
    for (size_t t = 0; t < offsets.size(); ++t) {
        if (offsets[t] == 0) continue;
        ++c->parts;
        // A track runs to the next one, or to the end of the file.
        size_t end = size;
        for (size_t u = t + 1; u < offsets.size(); ++u)
            if (offsets[u] != 0) {
                end = offsets[u];
                break;
            }
        track.clear();
        size_t at = offsets[t];
        const uint32_t count = at + SECTOR_HEADER <= end ? le16(file + at + 4) : 0;
        for (uint32_t k = 0; k < count; ++k) {
            if (at + SECTOR_HEADER > end || at + SECTOR_HEADER + le16(file + at + 14) > end) {
                if (c->problem.empty())
                    c->problem = "the sectors of track " + std::to_string(t) +
                                 " of the D88 file run past its end: the rest of it is not read";
                break;
            }
            track.push_back({file + at});
            at += SECTOR_HEADER + le16(file + at + 14);
        }
        std::stable_sort(
            track.begin(), track.end(),
            [](const found_sector& a, const found_sector& b) { return a.r() < b.r(); });
        for (const found_sector& s : track) {
            const uint8_t* h = s.header;
            const uint32_t data = le16(h + 14);
            const uint64_t offset = c->disk.size();
            c->disk.insert(c->disk.end(), h + SECTOR_HEADER, h + SECTOR_HEADER + data);
            c->sectors.push_back({offset, data, h[0], h[1], h[2]});
            const uint8_t status = h[8];
            if ((status == 0 && h[7] != DELETED) || data == 0) continue;
            char place[64];
            std::snprintf(place, sizeof place, "D88 sector C=%u H=%u R=%u: ", h[0], h[1], h[2]);
            char code[32];
            std::snprintf(code, sizeof code, " (status 0x%02X)", status);
            const std::string why = status != 0 ? status_text(status) + code : "deleted data";
            c->bad.push_back({offset, offset + data, read_failure_reason(place + why)});
        }
    }
    c->size = c->disk.size();
}

const disk_sector* sector_at(const container& c, uint64_t offset) {
    const auto after = std::upper_bound(
        c.sectors.begin(), c.sectors.end(), offset,
        [](uint64_t position, const disk_sector& s) { return position < s.offset; });
    if (after == c.sectors.begin()) return nullptr;
    const disk_sector& s = *(after - 1);
    return offset < s.offset + s.size ? &s : nullptr;
}

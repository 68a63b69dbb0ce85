// The repair of a damaged member from its copies: where the run meets the same member (the same
// stored path, sizes, method and CRC) damaged more than once, in one file or in several, the
// copies' packed data is combined: the bytes where they agree are taken, each copy's bytes are
// tried where they differ, and the CRC decides. No packed bytes are kept between candidates:
// the registry holds where each copy lies, and its bytes are read again when another comes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// One damaged copy of a member.
struct merge_copy {
    uint32_t file;   // in merge_registry::files
    uint64_t offset; // its header's, for the report
    uint64_t data;
    bool counted; // its damage still counts towards the run's status
};

struct merge_entry {
    std::vector<merge_copy> copies;
    bool repaired = false;
};

// A file of the run, in the order given.
struct merge_file {
    std::string path;
    bool readable = true;  // by path once its run has ended: not a stream's or an image's copy
    uint32_t failures = 0; // its damaged, truncated and unsupported members
    uint32_t absolved = 0; // of them, the damaged copies of members that the run repaired
};

// The run's own, across its files.
struct merge_registry {
    std::vector<merge_file> files;
    std::unordered_map<std::string, merge_entry> members; // by stored path, sizes, method, CRC
    uint32_t work_file = 0; // the file whose share work_left is (its index + 1)
    uint64_t work_left = 0; // bytes that its repairs may still decode
};

// A range of offsets into a member's packed data.
struct merge_region {
    uint64_t start;
    uint64_t end;
};

// Where the copies (each as long as the file holds of it: a copy has no say past its end) do not
// all agree, in ascending order; regions fewer than gap bytes apart are one, since damage comes
// in runs whose bytes may agree here and there by chance.
std::vector<merge_region> differing_regions(const std::vector<std::vector<uint8_t>>& copies,
                                            uint64_t gap);

// The run's current file joins the registry; its index goes to run.file_index.
void merge_start_file(merge_registry& registry, file_run& run);
// Its run has ended: failures is what it counted, and a file that was read through a temporary
// copy (or from memory) can no longer give its copies.
void merge_end_file(merge_registry& registry, const file_run& run, uint32_t failures,
                    bool readable);
// Whether some file's damage still counts once the repairs of the whole run are known.
bool merge_damage_left(const merge_registry& registry);

// The damaged copy at offset (its data at data) of the member of header h, decoded as d: when
// the registry knows other copies of it, they are combined with this one. An attempt with
// VERDICT_OK, the member in a temporary file watched in slot (none in a dry run, nor unless
// write: its size may be over the limits) and the copies in its reason; VERDICT_UNWRITTEN when its
// output failed; otherwise VERDICT_REJECTED, and the copy is registered for the next one. The
// damage of the copies that a repair took, and of a member repaired already, stops counting towards
// the status.
attempt merge_copies(file_run& run, const lzh_header& h, const decoding& d, uint64_t offset,
                     uint64_t data, int slot, bool write);

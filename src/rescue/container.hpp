// The containers that disks are kept in, read as the media they hold: an EWF image (EnCase's
// .E01 and the segment files beside it, through libewf), a raw image split into pieces
// (NAME.001, NAME.002, ..., or split's NAME.aa, NAME.ab, ...), both read in place, and a D88
// floppy disk image, read into memory as the disk it holds. Each reader keeps its state in the
// container record that the caller owns, and reads it through read_container, which open_image
// takes as its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum container_kind : uint8_t { CONTAINER_NONE, CONTAINER_EWF, CONTAINER_SPLIT, CONTAINER_D88 };

// A part of the media that cannot be read, and the reason's code for error_text.
struct bad_range {
    uint64_t start;
    uint64_t end;
    int reason;
};

// One piece of a split image; a missing one takes the size of the first.
struct split_piece {
    std::string path;
    uint64_t start; // on the media
    uint64_t size;
    bool missing;
};

// A sector of a D88 disk: where its data lies on the disk (the sector data alone, in the order
// the reader puts them) and its address.
struct disk_sector {
    uint64_t offset;
    uint32_t size;
    uint8_t c, h, r;
};

struct container {
    container_kind kind = CONTAINER_NONE;
    uint64_t size = 0;              // of the media
    uint32_t parts = 0;             // segment files, pieces (present or not), tracks
    std::string problem;            // why it could not be opened, or what of it cannot be read
    std::vector<std::string> files; // that it is read from, in order (a missing piece is none)
    std::vector<bad_range> bad;     // in ascending order (EWF, D88)
    // A split image: the pieces, and the two last read, held open.
    std::vector<split_piece> pieces;
    int16_t held[2] = {-1, -1};
    size_t held_piece[2] = {0, 0};
    uint32_t held_next = 0; // which of the two the next opening replaces
    // A D88 disk: its sector data and its sectors in ascending order of offset.
    std::vector<uint8_t> disk;
    std::vector<disk_sector> sectors;
    // An EWF image: libewf's handle (ewf.cpp alone knows its type) and its checksum errors seen.
    void* ewf = nullptr;
    uint32_t ewf_errors = 0;
    uint64_t ewf_chunk = 0; // bytes of a chunk, the unit of its checksum
    // The run of chunks that libewf could not read which the last failure began or went on
    // (a missing segment file makes a long one): its reason, its first chunk and the next.
    int ewf_run_reason = 0;
    uint64_t ewf_run_first = 0;
    uint64_t ewf_run_next = 0;
};

// What the names say: a FILE whose name ends in ".000" or ".001", or with letters in ".aa" (two
// letters, as split names its pieces) is the first piece of a split image; *base is the name
// before the suffix, *first the first piece's number, *digits whether the suffixes are numbers.
bool split_name(const std::string& path, bool letters, std::string* base, uint32_t* first,
                bool* digits);
// The suffix of piece number index: "007", or "ab" for 1 with letters.
std::string split_suffix(uint32_t index, bool digits);
// The pieces beside path, from its number to the highest one present; 1 when there is no other
// piece (path is read alone), 0 when c holds a split image, -1 with c->problem.
int open_split(const std::string& path, bool letters, container* c);

// Whether head (size bytes of the file's start) begins with an EWF segment file's signature.
bool is_ewf(const uint8_t* head, size_t size);
// Whether this build reads EWF images.
bool ewf_built();
// Opens the segment files that libewf finds beside path; 0, or -1 with c->problem.
int open_ewf(const std::string& path, container* c);

// Whether the file's first bytes (held of them, at least 0x2B0 or the whole file) are a valid D88
// header for a file of file_size bytes: its size field equal to it, its media type and
// write-protect byte among the known values, its track offsets in ascending order within it.
bool is_d88(const uint8_t* file, size_t held, uint64_t file_size);
// The disk that the whole D88 file holds: its sector data into c->disk, its sectors into
// c->sectors, a sector whose status marks an error or which holds deleted data into c->bad.
// A track whose sectors run past its end is read up to there, said in c->problem.
void read_d88(const uint8_t* file, size_t size, container* c);
// The sector of a D88 disk that holds offset; null when none does.
const disk_sector* sector_at(const container& c, uint64_t offset);

// Each kind's own reader and closing, which those below call.
uint32_t read_split(container* c, uint8_t* buffer, uint32_t count, uint64_t offset, int* reason);
uint32_t read_ewf(container* c, uint8_t* buffer, uint32_t count, uint64_t offset, int* reason);
void close_ewf(container* c);
// Of count bytes at offset, how many lie before the first bad range that they reach, with
// *reason set when one is reached.
uint32_t before_bad(const container& c, uint64_t offset, uint32_t count, int* reason);

// The reader of open_image for any kind (context: the container).
uint32_t read_container(void* context, uint8_t* buffer, uint32_t count, uint64_t offset,
                        int* reason);
// Closes what the container holds open.
void close_container(container* c);
// "ewf", "split", "d88" (as the JSON summary names them); null for CONTAINER_NONE.
const char* container_name(container_kind kind);

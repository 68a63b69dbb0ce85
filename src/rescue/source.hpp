// dov-rescue's input, as bytes that it may seek in: a file or a device is read in place; a stream
// (standard input as "-", a pipe, a FIFO, a character device) is copied once into a temporary
// file, and a gzip, bzip2, xz or zstd image is decompressed into one. A named file that is a
// container (an EWF image, the first piece of a split image, a D88 disk) is read as the media it
// holds, through the container readers; that media may in turn be compressed. A D88 disk may
// also be the copy itself, compressed or sent through a pipe. The rescue reads through two
// handles, the scan's and the decoding's.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/container.hpp"
#include "rescue/decompress.hpp"

struct rescue_source {
    int16_t scan = -1;
    int16_t second = -1;
    compression kind = COMPRESSION_NONE; // what the copy was decompressed from
    uint64_t size = 0;                   // bytes to rescue: the file's, or the copy's
    std::string problem;                 // a message for the user, when not empty
    bool error = false;                  // part of the input could not be read
    std::string temporary;               // the copy, removed by close_source; empty: in place
    container media;                     // what a container holds, read through its handles
    // The container is in the copy (a D88 disk compressed or on standard input), not around it.
    bool disk_in_copy = false;
};

// How the input is read: raw takes every file as it is (no container, no decompression); split
// also takes NAME.aa as the first piece of a split image; with progress, a copy shows how much it
// has copied on standard error, redrawn in place.
struct source_options {
    bool raw = false;
    bool split = false;
    bool progress = false;
};

// Opens path ("-": standard input). 0 when there is something to rescue, with s->problem and
// s->error set when the input could not all be read (damage in compressed data, a read error of
// a stream, a D88 track cut short): what came before is rescued. -1 with s->problem when there
// is nothing to rescue. s must stay where it is until close_source: its handles read s->media.
int open_source(const char* path, const source_options& how, rescue_source* s);
// The place of offset on a D88 disk that the source holds (its sector's C, H and R); null when
// the source is no D88 disk or no sector holds offset.
const disk_sector* source_sector(const rescue_source& s, uint64_t offset);
// Closes both handles and the container, and removes the copy.
void close_source(rescue_source* s);
// What the default output folder is named after: "stdin" for "-", else path's file part (a
// device's name without its colon on Windows).
std::string source_base_name(const std::string& path);
// A size for people: "512 bytes", "13.8 kB", "1.4 GB" (powers of 1000, as the progress line's
// MB/s).
std::string size_text(uint64_t bytes);

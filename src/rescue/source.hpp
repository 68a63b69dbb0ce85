// dov-rescue's input, as bytes that it may seek in: a file or a device is read in place; a stream
// (standard input as "-", a pipe, a FIFO, a character device) is copied once into a temporary
// file, and a gzip, bzip2, xz or zstd image is decompressed into one. The rescue reads through
// two handles, the scan's and the decoding's.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/decompress.hpp"

struct rescue_source {
    int16_t scan = -1;
    int16_t second = -1;
    compression kind = COMPRESSION_NONE; // what the copy was decompressed from
    uint64_t size = 0;                   // bytes to rescue: the file's, or the copy's
    std::string problem;                 // a message for the user, when not empty
    bool error = false;                  // part of the input could not be read
    std::string temporary;               // the copy, removed by close_source; empty: in place
};

// Opens path ("-": standard input); raw reads compressed data as it is; with progress, a copy
// shows how much it has copied on standard error, redrawn in place. 0 when there is something
// to rescue, with s->problem and s->error set when the input could not all be read (damage in
// compressed data, a read error of a stream): what came before is rescued. -1 with s->problem
// when there is nothing to rescue.
int open_source(const char* path, bool raw, bool progress, rescue_source* s);
// Closes both handles and removes the copy.
void close_source(rescue_source* s);
// What the default output folder is named after: "stdin" for "-", else path's file part (a
// device's name without its colon on Windows).
std::string source_base_name(const std::string& path);
// A size for people: "512 bytes", "13.8 kB", "1.4 GB" (powers of 1000, as the progress line's
// MB/s).
std::string size_text(uint64_t bytes);

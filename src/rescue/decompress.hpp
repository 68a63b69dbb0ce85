// Decompression of the formats that disk images are kept in, through the system's libraries:
// zlib, libbz2, liblzma and libzstd, each optional in the build. One decompression at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum compression : uint8_t {
    COMPRESSION_NONE,
    COMPRESSION_GZIP,
    COMPRESSION_BZIP2,
    COMPRESSION_XZ,
    COMPRESSION_ZSTD,
};

// The format whose magic begins head, or COMPRESSION_NONE (also when size is too short to tell).
compression compression_of(const uint8_t* head, size_t size);
// "gzip", "bzip2", "xz" or "zstd"; null for COMPRESSION_NONE.
const char* compression_name(compression kind);
// Whether this build has the library of kind.
bool compression_built(compression kind);
// The library that kind is read with ("zlib" and the like), and the version that it gives of
// itself at run time; null when the build lacks it.
const char* compression_library(compression kind);
const char* compression_library_version(compression kind);

enum decompress_result : uint8_t {
    DECOMPRESS_ON,      // more to come
    DECOMPRESS_END,     // one whole stream (a gzip member, a zstd frame) ends here, checked
    DECOMPRESS_DAMAGED, // the data is not what the format allows, or its check failed
};

// Begins a stream of kind; false when the library is missing or has no memory for it.
bool decompress_begin(compression kind);
// Decompresses from in (in_size bytes, the last of the input when finish) into out: *used and
// *made say how many bytes of each. A call that uses and makes nothing needs more input, or at
// the input's end means that the data stops short.
decompress_result decompress_step(const uint8_t* in, size_t in_size, bool finish, uint8_t* out,
                                  size_t out_size, size_t* used, size_t* made);
void decompress_end();

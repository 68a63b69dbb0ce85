#include "rescue/decompress.hpp"

#include <cstring>

// The build defines DOV_HAVE_ZLIB and the others for the libraries that CMake found.
#if DOV_HAVE_ZLIB
#include <zlib.h>
#endif
#if DOV_HAVE_BZIP2
#include <bzlib.h>
#endif
#if DOV_HAVE_LZMA
#include <lzma.h>
#endif
#if DOV_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

// Names the library object that is live; decompress_step and decompress_end choose their branch by
// it. COMPRESSION_NONE means that there is nothing to free.
compression current = COMPRESSION_NONE;

#if DOV_HAVE_ZLIB
z_stream gzip_stream;
#endif
#if DOV_HAVE_BZIP2
bz_stream bzip2_stream;
#endif
#if DOV_HAVE_LZMA
lzma_stream xz_stream = LZMA_STREAM_INIT;
#endif
#if DOV_HAVE_ZSTD
ZSTD_DStream* zstd_stream = nullptr;
#endif

// The length is passed in because a magic may hold a NUL byte, as that of xz does. The size is
// compared first, so memcmp stays inside head.
bool starts_with(const uint8_t* head, size_t size, const char* magic, size_t length) {
    return size >= length && std::memcmp(head, magic, length) == 0;
}

} // namespace

compression compression_of(const uint8_t* head, size_t size) {
    // Deflate is the one method of gzip in use (8); bzip2 names its block size, 1 to 9.
    if (starts_with(head, size, "\x1f\x8b\x08", 3)) return COMPRESSION_GZIP;
    // "BZh9" passes, while "BZh0" and a bare three-byte "BZh" fall through to COMPRESSION_NONE.
    if (starts_with(head, size, "BZh", 3) && size >= 4 && head[3] >= '1' && head[3] <= '9')
        return COMPRESSION_BZIP2;
    // The literal is split because a hex escape takes every hex digit behind it: unsplit, the "7"
    // would become part of "\xfd".
    if (starts_with(head, size,
                    "\xfd"
                    "7zXZ\0",
                    6))
        return COMPRESSION_XZ;
    if (starts_with(head, size, "\x28\xb5\x2f\xfd", 4)) return COMPRESSION_ZSTD;
    return COMPRESSION_NONE;
}

const char* compression_name(compression kind) {
    switch (kind) {
    case COMPRESSION_GZIP:
        return "gzip";
    case COMPRESSION_BZIP2:
        return "bzip2";
    case COMPRESSION_XZ:
        return "xz";
    case COMPRESSION_ZSTD:
        return "zstd";
    default:
        return nullptr;
    }
}

bool compression_built(compression kind) {
    switch (kind) {
    case COMPRESSION_GZIP:
        // The macro stands in an ordinary expression here, so the build must define it as 0 when
        // the library is missing; leaving it undefined would satisfy the #if lines but not compile
        // here.
        return DOV_HAVE_ZLIB != 0;
    case COMPRESSION_BZIP2:
        return DOV_HAVE_BZIP2 != 0;
    case COMPRESSION_XZ:
        return DOV_HAVE_LZMA != 0;
    case COMPRESSION_ZSTD:
        return DOV_HAVE_ZSTD != 0;
    default:
        return false;
    }
}

const char* compression_library(compression kind) {
    if (!compression_built(kind)) return nullptr;
    switch (kind) {
    case COMPRESSION_GZIP:
        return "zlib";
    case COMPRESSION_BZIP2:
        return "libbz2";
    case COMPRESSION_XZ:
        return "liblzma";
    case COMPRESSION_ZSTD:
        return "libzstd";
    default:
        return nullptr;
    }
}

const char* compression_library_version(compression kind) {
    switch (kind) {
#if DOV_HAVE_ZLIB
    case COMPRESSION_GZIP:
        return zlibVersion();
#endif
#if DOV_HAVE_BZIP2
    case COMPRESSION_BZIP2:
        return BZ2_bzlibVersion();
#endif
#if DOV_HAVE_LZMA
    case COMPRESSION_XZ:
        return lzma_version_string();
#endif
#if DOV_HAVE_ZSTD
    case COMPRESSION_ZSTD:
        return ZSTD_versionString();
#endif
    default:
        return nullptr;
    }
}

bool decompress_begin(compression kind) {
    // A stream still open is freed first, as the cases below overwrite its library object and
    // would lose its memory.
    decompress_end();
    bool begun = false;
    switch (kind) {
#if DOV_HAVE_ZLIB
    case COMPRESSION_GZIP:
        // Zeroed fields select zlib's own allocator, and leave a null state that inflateEnd merely
        // rejects if the start fails.
        gzip_stream = z_stream{};
        begun = inflateInit2(&gzip_stream, 16 + MAX_WBITS) == Z_OK; // 16: a gzip wrapper only
        break;
#endif
#if DOV_HAVE_BZIP2
    case COMPRESSION_BZIP2:
        bzip2_stream = bz_stream{};
        begun = BZ2_bzDecompressInit(&bzip2_stream, 0, 0) == BZ_OK;
        break;
#endif
#if DOV_HAVE_LZMA
    case COMPRESSION_XZ:
        // Concatenated streams (and the padding between them) are one input, as xz reads them.
        xz_stream = LZMA_STREAM_INIT;
        // UINT64_MAX sets no limit on the decoder's memory.
        begun = lzma_stream_decoder(&xz_stream, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
        break;
#endif
#if DOV_HAVE_ZSTD
    case COMPRESSION_ZSTD:
        zstd_stream = ZSTD_createDStream();
        begun = zstd_stream != nullptr && !ZSTD_isError(ZSTD_initDStream(zstd_stream));
        break;
#endif
    default:
        break;
    }
    current = kind; // what decompress_end frees, also of a start that failed half-way
    // After a failure current is COMPRESSION_NONE again, also for a kind that no case handles.
    if (!begun) decompress_end();
    return begun;
}

decompress_result decompress_step(const uint8_t* in, size_t in_size, bool finish, uint8_t* out,
                                  size_t out_size, size_t* used, size_t* made) {
    *used = *made = 0;
    (void)in, (void)in_size, (void)finish, (void)out, (void)out_size;
    switch (current) {
#if DOV_HAVE_ZLIB
    case COMPRESSION_GZIP: {
        z_stream& z = gzip_stream;
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(in_size);
        z.next_out = out;
        z.avail_out = static_cast<uInt>(out_size);
        // What is left in avail_in and avail_out gives the counts: of 4096 input bytes with 96
        // left, 4000 were used.
        const int r = inflate(&z, Z_NO_FLUSH);
        *used = in_size - z.avail_in;
        *made = out_size - z.avail_out;
        // Z_BUF_ERROR: no progress was possible, which the caller tells from the counts.
        return r == Z_STREAM_END               ? DECOMPRESS_END
               : r == Z_OK || r == Z_BUF_ERROR ? DECOMPRESS_ON
                                               : DECOMPRESS_DAMAGED;
    }
#endif
#if DOV_HAVE_BZIP2
    case COMPRESSION_BZIP2: {
        bz_stream& b = bzip2_stream;
        b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        b.avail_in = static_cast<unsigned>(in_size);
        b.next_out = reinterpret_cast<char*>(out);
        b.avail_out = static_cast<unsigned>(out_size);
        const int r = BZ2_bzDecompress(&b);
        *used = in_size - b.avail_in;
        *made = out_size - b.avail_out;
        // bzip2 returns BZ_OK also when it could make no progress, so no separate code for that is
        // needed here.
        return r == BZ_STREAM_END ? DECOMPRESS_END
               : r == BZ_OK       ? DECOMPRESS_ON
                                  : DECOMPRESS_DAMAGED;
    }
#endif
#if DOV_HAVE_LZMA
    case COMPRESSION_XZ: {
        lzma_stream& x = xz_stream;
        x.next_in = in;
        x.avail_in = in_size;
        x.next_out = out;
        x.avail_out = out_size;
        // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only under LZMA_FINISH, since
        // another stream might follow. Once finish has been passed, later calls must pass it too,
        // with just the unused rest of the input; liblzma answers a change with an error, which
        // comes out as DECOMPRESS_DAMAGED.
        const lzma_ret r = lzma_code(&x, finish ? LZMA_FINISH : LZMA_RUN);
        *used = in_size - x.avail_in;
        *made = out_size - x.avail_out;
        return r == LZMA_STREAM_END                  ? DECOMPRESS_END
               : r == LZMA_OK || r == LZMA_BUF_ERROR ? DECOMPRESS_ON
                                                     : DECOMPRESS_DAMAGED;
    }
#endif
#if DOV_HAVE_ZSTD
    case COMPRESSION_ZSTD: {
        ZSTD_inBuffer source = {in, in_size, 0};
        ZSTD_outBuffer target = {out, out_size, 0};
        const size_t r = ZSTD_decompressStream(zstd_stream, &target, &source);
        *used = source.pos;
        *made = target.pos;
        // 0: a frame is whole and all of it is out.
        return ZSTD_isError(r) ? DECOMPRESS_DAMAGED : r == 0 ? DECOMPRESS_END : DECOMPRESS_ON;
    }
#endif
    default:
        // Reached when no stream is open, as after decompress_end or a failed decompress_begin.
        return DECOMPRESS_DAMAGED;
    }
}

void decompress_end() {
    switch (current) {
#if DOV_HAVE_ZLIB
    case COMPRESSION_GZIP:
        inflateEnd(&gzip_stream);
        break;
#endif
#if DOV_HAVE_BZIP2
    case COMPRESSION_BZIP2:
        BZ2_bzDecompressEnd(&bzip2_stream);
        break;
#endif
#if DOV_HAVE_LZMA
    case COMPRESSION_XZ:
        lzma_end(&xz_stream);
        break;
#endif
#if DOV_HAVE_ZSTD
    case COMPRESSION_ZSTD:
        ZSTD_freeDStream(zstd_stream);
        zstd_stream = nullptr;
        break;
#endif
    default:
        break;
    }
    // Makes a second call do nothing, so decompress_begin can call this at any time.
    current = COMPRESSION_NONE;
}

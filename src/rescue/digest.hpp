// MD5 (RFC 1321) and SHA-1 (FIPS 180-4) of a stream of bytes, in pieces of any size: the caller
// owns the context, starts it, feeds it and takes the digest, which ends it.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_context {
    uint32_t state[4];
    uint64_t length; // bytes fed so far
    uint8_t block[64];
};
void md5_init(md5_context* c);
void md5_update(md5_context* c, const void* bytes, size_t count);
void md5_final(md5_context* c, uint8_t digest[16]);

struct sha1_context {
    uint32_t state[5];
    uint64_t length; // bytes fed so far
    uint8_t block[64];
};
void sha1_init(sha1_context* c);
void sha1_update(sha1_context* c, const void* bytes, size_t count);
void sha1_final(sha1_context* c, uint8_t digest[20]);

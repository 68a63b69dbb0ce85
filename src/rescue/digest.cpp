#include "rescue/digest.hpp"

#include <cstring>

namespace {

constexpr uint32_t rotate_left(uint32_t x, int n) {
    return x << n | x >> (32 - n);
}

// MD5's additive constants: entry i is the integer part of 2^32 times |sin(i + 1)|, i in
// radians (which no constant expression can compute).
constexpr uint32_t MD5_SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The left rotations of each round's four steps, which repeat through its sixteen.
constexpr int MD5_SHIFTS[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_block(uint32_t state[4], const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
               uint32_t{p[4 * i + 3]} << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k; // the word of the block that the step adds
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = 7 * i % 16;
            break;
        }
        const uint32_t next =
            b + rotate_left(a + f + x[k] + MD5_SINES[i], MD5_SHIFTS[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// SHA-1's constants are the integer parts of 2^30 times the square roots of 2, 3, 5 and 10.
constexpr uint32_t SHA1_ROOTS[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

void sha1_block(uint32_t state[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
               uint32_t{p[4 * i + 2]} << 8 | uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i)
        w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        const int round = i / 20;
        const uint32_t f = round == 0   ? (b & c) | (~b & d)
                           : round == 2 ? (b & c) | (b & d) | (c & d)
                                        : b ^ c ^ d;
        const uint32_t next = rotate_left(a, 5) + f + e + SHA1_ROOTS[round] + w[i];
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

using block_step = void (*)(uint32_t*, const uint8_t*);

// Both digests take their input in blocks of 64 bytes; what is left of a piece waits in block
// for the next.
void feed(uint32_t* state, uint8_t* block, uint64_t* length, const void* bytes, size_t count,
          block_step step) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t held = static_cast<size_t>(*length % 64);
    *length += count;
    if (held != 0) {
        const size_t taken = count < 64 - held ? count : 64 - held;
        std::memcpy(block + held, p, taken);
        p += taken;
        count -= taken;
        if (held + taken < 64) return;
        step(state, block);
    }
    for (; count >= 64; p += 64, count -= 64) step(state, p);
    std::memcpy(block, p, count);
}

// The padding of both: a 1 bit, zeros up to 8 bytes short of a block's end, and the length in
// bits in those 8 bytes, least significant byte first for MD5, most significant first for SHA-1.
void pad(uint32_t* state, uint8_t* block, uint64_t length, bool big_endian, block_step step) {
    size_t held = static_cast<size_t>(length % 64);
    block[held++] = 0x80;
    if (held > 56) {
        std::memset(block + held, 0, 64 - held);
        step(state, block);
        held = 0;
    }
    std::memset(block + held, 0, 56 - held);
    const uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    step(state, block);
}

} // namespace

void md5_init(md5_context* c) {
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->length = 0;
}

void md5_update(md5_context* c, const void* bytes, size_t count) {
    feed(c->state, c->block, &c->length, bytes, count, md5_block);
}

void md5_final(md5_context* c, uint8_t digest[16]) {
    pad(c->state, c->block, c->length, false, md5_block);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(c->state[i / 4] >> (8 * (i % 4)));
}

void sha1_init(sha1_context* c) {
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->state[4] = 0xc3d2e1f0;
    c->length = 0;
}

void sha1_update(sha1_context* c, const void* bytes, size_t count) {
    feed(c->state, c->block, &c->length, bytes, count, sha1_block);
}

void sha1_final(sha1_context* c, uint8_t digest[20]) {
    pad(c->state, c->block, c->length, true, sha1_block);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(c->state[i / 4] >> (24 - 8 * (i % 4)));
}

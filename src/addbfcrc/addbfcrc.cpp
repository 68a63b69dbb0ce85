#include "addbfcrc/addbfcrc.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crcdefs/crcdefs.hpp"

uint16_t crc_accum = 0;

namespace {

constexpr int SLICES = 16;

// slice[k][n] is the CRC of byte n followed by k zero bytes, so sixteen bytes can be folded in with
// sixteen independent look-ups instead of a chain of sixteen.
constexpr std::array<std::array<uint16_t, 256>, SLICES> make_slices() {
    std::array<std::array<uint16_t, 256>, SLICES> slice{};
    slice[0] = make_crc_table();
    for (int k = 1; k < SLICES; ++k)
        for (int n = 0; n < 256; ++n)
            slice[k][n] =
                static_cast<uint16_t>(slice[0][slice[k - 1][n] & 0xFF] ^ (slice[k - 1][n] >> 8));
    return slice;
}

constexpr auto SLICE = make_slices();

uint32_t crc_of_bytes(uint32_t crc, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication. Read as a little-endian number, 16 bytes are a
// polynomial of degree below 128 with the first bit of the stream as its top term, bit k for the
// term x^(127 - k); a 64-bit half the same way. The product of two such halves comes out as the
// product times x, which the constants make up for: a fold of the 128 bits S across n bits of
// data is S_high * (x^(n + 63) mod P) + S_low * (x^(n - 1) mod P), where S_high is the low half.
constexpr uint64_t FOLD_CONSTANT(int exponent) {
    uint32_t r = 1; // x^exponent mod P, P = x^16 + x^15 + x^2 + 1
    for (int i = 0; i < exponent; ++i) {
        r <<= 1;
        if ((r & 0x10000) != 0) r ^= 0x18005;
    }
    uint64_t reflected = 0; // term x^d at bit 63 - d
    for (int d = 0; d < 16; ++d)
        if ((r >> d) & 1) reflected |= uint64_t{1} << (63 - d);
    return reflected;
}

__attribute__((target("pclmul"), always_inline)) inline __m128i fold(__m128i s, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(s, k, 0x00), _mm_clmulepi64_si128(s, k, 0x11));
}

// Whole groups of 64 bytes (at least one), in four lanes of 16 bytes, then the lanes into one.
__attribute__((target("pclmul"))) uint32_t crc_of_groups(uint32_t crc, const uint8_t* bytes,
                                                         uint32_t groups) {
    auto load = [&](uint32_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    };
    const __m128i across_lanes = _mm_set_epi64x(static_cast<int64_t>(FOLD_CONSTANT(511)),
                                                static_cast<int64_t>(FOLD_CONSTANT(575)));
    const __m128i across_one = _mm_set_epi64x(static_cast<int64_t>(FOLD_CONSTANT(127)),
                                              static_cast<int64_t>(FOLD_CONSTANT(191)));
    // The running CRC is the state of the first two bytes' worth of bits.
    __m128i s0 = _mm_xor_si128(load(0), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i s1 = load(16), s2 = load(32), s3 = load(48);
    for (uint32_t g = 1; g < groups; ++g) {
        s0 = _mm_xor_si128(fold(s0, across_lanes), load(64 * g));
        s1 = _mm_xor_si128(fold(s1, across_lanes), load(64 * g + 16));
        s2 = _mm_xor_si128(fold(s2, across_lanes), load(64 * g + 32));
        s3 = _mm_xor_si128(fold(s3, across_lanes), load(64 * g + 48));
    }
    s0 = _mm_xor_si128(fold(s0, across_one), s1);
    s0 = _mm_xor_si128(fold(s0, across_one), s2);
    s0 = _mm_xor_si128(fold(s0, across_one), s3);
    uint8_t last[16]; // congruent to all the data: its CRC from 0 is the data's
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), s0);
    return crc_of_bytes(0, last, 16);
}

const bool has_clmul = __builtin_cpu_supports("pclmul");
#endif

} // namespace

uint16_t crc16_update(uint16_t start, const uint8_t* bytes, uint32_t count) {
    uint32_t crc = start;
    uint32_t i = 0;
#if defined(__x86_64__)
    if (has_clmul && count >= 256) {
        uint32_t groups = count / 64;
        crc = crc_of_groups(crc, bytes, groups);
        i = groups * 64;
    }
#endif
    for (; i + SLICES <= count; i += SLICES) {
        uint64_t lo, hi; // the next sixteen bytes, the first in the low byte of lo
        std::memcpy(&lo, bytes + i, 8);
        std::memcpy(&hi, bytes + i + 8, 8);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap64(lo);
            hi = __builtin_bswap64(hi);
        }
        lo ^= crc;
        crc = SLICE[15][lo & 0xFF] ^ SLICE[14][(lo >> 8) & 0xFF] ^ SLICE[13][(lo >> 16) & 0xFF] ^
              SLICE[12][(lo >> 24) & 0xFF] ^ SLICE[11][(lo >> 32) & 0xFF] ^
              SLICE[10][(lo >> 40) & 0xFF] ^ SLICE[9][(lo >> 48) & 0xFF] ^ SLICE[8][lo >> 56] ^
              SLICE[7][hi & 0xFF] ^ SLICE[6][(hi >> 8) & 0xFF] ^ SLICE[5][(hi >> 16) & 0xFF] ^
              SLICE[4][(hi >> 24) & 0xFF] ^ SLICE[3][(hi >> 32) & 0xFF] ^
              SLICE[2][(hi >> 40) & 0xFF] ^ SLICE[1][(hi >> 48) & 0xFF] ^ SLICE[0][hi >> 56];
    }
    return static_cast<uint16_t>(crc_of_bytes(crc, bytes + i, count - i));
}

void crc_add_block(const uint8_t* bytes, uint32_t count) {
    crc_accum = crc16_update(crc_accum, bytes, count);
}

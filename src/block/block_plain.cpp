// The block method written to be read: one bit at a time from memory, codes decoded by walking
// their lengths, the output kept whole so that a match reads it back directly. Every step checks
// what it reads in the order of the bits, so the first reason to stop is the one reported.
//
// The format, as this decoder reads it:
//
//   member  := block ... (until original_size bytes are out; the last block may promise more)
//   block   := count:16 nt-code nc-code np-code symbol*count
//   symbol  := literal (nc < 256)
//            | length (nc >= 256: nc - 253 bytes) offset-class:np-code [offset bits]
//
// Offset class 0 or 1 is that offset; class j > 1 is 2^(j-1) plus j - 1 more bits. The match
// copies from offset + 1 bytes back, a byte at a time, so it may repeat its own bytes. Before the
// member's first byte the window holds spaces.
//
// A code's lengths turn into codes canonically: all codes of length 1 first, in symbol order,
// then those of length 2, and so on. The lengths must fill the code space exactly, so that every
// string of bits decodes; a code of one symbol is written apart (a count of 0) and takes no bits.
#include <algorithm>
#include <cstring>

#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"

namespace {

// The packed data: bits from the most significant of each byte, zeros past size, none at all
// from limit_bits on.
struct plain_input {
    const uint8_t* data;
    uint64_t size;
    uint64_t limit_bits;
    uint64_t position; // next bit
};

// count bits (0 to 16) into *value, first bit highest.
int bits(plain_input* in, int count, uint32_t* value) {
    *value = 0;
    for (int k = 0; k < count; ++k) {
        if (in->position >= in->limit_bits) return BLOCK_INPUT_LIMIT;
        uint64_t byte = in->position / 8;
        uint32_t bit = byte < in->size ? (in->data[byte] >> (7 - in->position % 8)) & 1u : 0;
        *value = *value << 1 | bit;
        ++in->position;
    }
    return BLOCK_DONE;
}

// A code: how many codes of each length, and the symbols in the order of their codes. A code of
// one symbol that takes no bits has single set to it.
struct plain_code {
    int single; // -1 for an ordinary code
    uint16_t count[17];
    uint16_t symbol[BLOCK_NC];
};

// The code of lengths[0, n): BLOCK_BAD_CODE unless it fills the code space exactly.
int make_code(const uint8_t* lengths, int n, plain_code* code) {
    code->single = -1;
    std::memset(code->count, 0, sizeof code->count);
    for (int i = 0; i < n; ++i) ++code->count[lengths[i]];
    int32_t left = 1; // unused codes of the length so far
    for (int len = 1; len <= 16; ++len) {
        left = 2 * left - code->count[len];
        if (left < 0) return BLOCK_BAD_CODE; // more codes than the space holds
    }
    if (left != 0) return BLOCK_BAD_CODE; // strings of bits that decode to nothing
    int next = 0;
    for (int len = 1; len <= 16; ++len)
        for (int i = 0; i < n; ++i)
            if (lengths[i] == len) code->symbol[next++] = static_cast<uint16_t>(i);
    return BLOCK_DONE;
}

// One symbol: the bits of a code of length len are a number in [first, first + count[len]) with
// first the code after the last one of length len - 1, doubled.
int decode_symbol(plain_input* in, const plain_code* code, uint32_t* symbol) {
    if (code->single >= 0) {
        *symbol = static_cast<uint32_t>(code->single);
        return BLOCK_DONE;
    }
    uint32_t value = 0; // the bits so far
    uint32_t first = 0; // the first code of this length
    uint32_t index = 0; // the position of its symbol in code->symbol
    for (int len = 1; len <= 16; ++len) {
        uint32_t bit;
        if (int r = bits(in, 1, &bit)) return r;
        value = value << 1 | bit;
        if (value - first < code->count[len]) {
            *symbol = code->symbol[index + (value - first)];
            return BLOCK_DONE;
        }
        index += code->count[len];
        first = (first + code->count[len]) << 1;
    }
    return BLOCK_BAD_CODE; // not reached with a code that fills its space
}

// The lengths of the NT code (nn 19, nbit 5, special 3) or the NP code (no special position).
//   n:nbit, then n lengths: 3 bits, and when those are 7 one more for each 1 bit up to a 0 bit.
//   After the length at the special position, 2 bits: that many lengths of 0 follow.
//   n = 0: one symbol, in nbit bits, coded with no bits.
int read_lengths(plain_input* in, int nn, int nbit, int special, plain_code* code) {
    uint32_t n;
    if (int r = bits(in, nbit, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = bits(in, nbit, &symbol)) return r;
        if (symbol >= static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
        code->single = static_cast<int>(symbol);
        return BLOCK_DONE;
    }
    if (n > static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
    uint8_t lengths[BLOCK_NT] = {};
    uint32_t i = 0;
    while (i < n) {
        uint32_t len;
        if (int r = bits(in, 3, &len)) return r;
        if (len == 7) {
            uint32_t bit = 1;
            while (bit == 1) {
                if (int r = bits(in, 1, &bit)) return r;
                if (bit == 1 && ++len > 16) return BLOCK_BAD_CODE;
            }
        }
        lengths[i++] = static_cast<uint8_t>(len);
        if (static_cast<int>(i) == special) {
            uint32_t zeros;
            if (int r = bits(in, 2, &zeros)) return r;
            if (i + zeros > n) return BLOCK_BAD_CODE;
            i += zeros; // lengths[] is zero already
        }
    }
    return make_code(lengths, nn, code);
}

// The lengths of the NC code, coded with the NT code:
//   n:9, then NT symbols until n lengths are set: 0 one length 0; 1 and 4 bits + 3 lengths 0;
//   2 and 9 bits + 20 lengths 0; c >= 3 a length of c - 2 (at most 16, as NT has 19 symbols).
//   n = 0: one symbol, in 9 bits, coded with no bits.
int read_nc_lengths(plain_input* in, const plain_code* nt, plain_code* nc) {
    uint32_t n;
    if (int r = bits(in, 9, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = bits(in, 9, &symbol)) return r;
        if (symbol >= BLOCK_NC) return BLOCK_BAD_CODE;
        nc->single = static_cast<int>(symbol);
        return BLOCK_DONE;
    }
    if (n > BLOCK_NC) return BLOCK_BAD_CODE;
    uint8_t lengths[BLOCK_NC] = {};
    uint32_t i = 0;
    while (i < n) {
        uint32_t c;
        if (int r = decode_symbol(in, nt, &c)) return r;
        uint32_t zeros = 0;
        if (c == 0) {
            zeros = 1;
        } else if (c == 1) {
            if (int r = bits(in, 4, &zeros)) return r;
            zeros += 3;
        } else if (c == 2) {
            if (int r = bits(in, 9, &zeros)) return r;
            zeros += 20;
        } else {
            lengths[i++] = static_cast<uint8_t>(c - 2);
            continue;
        }
        if (i + zeros > n) return BLOCK_BAD_CODE;
        i += zeros;
    }
    return make_code(lengths, BLOCK_NC, nc);
}

struct plain_state {
    plain_input in;
    uint32_t window_size;
    int np;
    int pbit;
    uint64_t original_size;
    std::vector<uint8_t>* output;
    block_trace* trace; // null: none kept
    plain_code nt, nc, np_code;
};

// A block's count and codes.
int read_block(plain_state* s, uint32_t* count) {
    if (int r = bits(&s->in, 16, count)) return r;
    if (*count == 0) return BLOCK_BAD_CODE;
    if (int r = read_lengths(&s->in, BLOCK_NT, 5, 3, &s->nt)) return r;
    if (int r = read_nc_lengths(&s->in, &s->nt, &s->nc)) return r;
    return read_lengths(&s->in, s->np, s->pbit, -1, &s->np_code);
}

// The rest of a match after its length symbol: the offset, then the copy, cut at the member's
// end.
int match(plain_state* s, uint32_t length) {
    uint32_t j;
    if (int r = decode_symbol(&s->in, &s->np_code, &j)) return r;
    uint32_t offset = j;
    if (j > 1) {
        uint32_t extra;
        if (int r = bits(&s->in, static_cast<int>(j - 1), &extra)) return r;
        offset = (uint32_t{1} << (j - 1)) + extra;
    }
    uint32_t distance = offset + 1;
    if (distance > s->window_size) return BLOCK_BAD_MATCH;
    std::vector<uint8_t>& out = *s->output;
    for (uint32_t k = 0; k < length && out.size() < s->original_size; ++k) {
        out.push_back(out.size() >= distance ? out[out.size() - distance] : ' ');
        if (s->trace != nullptr) s->trace->distance.push_back(distance);
    }
    return BLOCK_DONE;
}

} // namespace

block_result block_decode_plain(const uint8_t* input, uint64_t input_size, int dicbit,
                                uint64_t original_size, uint64_t input_limit,
                                std::vector<uint8_t>* output) {
    return block_decode_plain(input, input_size, dicbit, original_size, input_limit, output,
                              nullptr);
}

block_result block_decode_plain(const uint8_t* input, uint64_t input_size, int dicbit,
                                uint64_t original_size, uint64_t input_limit,
                                std::vector<uint8_t>* output, block_trace* trace) {
    output->clear();
    if (trace != nullptr) *trace = {};
    if (original_size == 0) return {BLOCK_DONE, 0, 0, 0};
    if (dicbit < BLOCK_MIN_DICBIT || dicbit > BLOCK_MAX_DICBIT) return {BLOCK_BAD_CODE, 0, 0, 0};
    plain_state s{};
    s.in = {input, input_size, input_limit > UINT64_MAX / 8 ? UINT64_MAX : input_limit * 8, 0};
    s.window_size = uint32_t{1} << dicbit;
    // Offset classes: 14 in 4 bits up to -lh5-, one per window bit and one more in 5 bits above.
    s.np = dicbit <= 13 ? 14 : dicbit + 1;
    s.pbit = dicbit <= 13 ? 4 : 5;
    s.original_size = original_size;
    s.output = output;
    s.trace = trace;

    uint64_t done = 0; // the bits of the completed steps
    uint32_t left = 0; // symbols left in the block
    int result = BLOCK_DONE;
    while (output->size() < original_size) {
        if (left == 0) {
            if (trace != nullptr) {
                if (!trace->blocks.empty()) trace->blocks.back().end_bit = done;
                trace->blocks.push_back({done, done, output->size()});
            }
            result = read_block(&s, &left);
        } else {
            uint32_t c;
            result = decode_symbol(&s.in, &s.nc, &c);
            if (result == BLOCK_DONE && c < 256) {
                output->push_back(static_cast<uint8_t>(c));
                if (trace != nullptr) trace->distance.push_back(0);
            }
            if (result == BLOCK_DONE && c >= 256) result = match(&s, c - 253);
            --left;
        }
        if (result != BLOCK_DONE) break;
        done = s.in.position;
    }
    if (trace != nullptr && !trace->blocks.empty()) trace->blocks.back().end_bit = done;
    uint16_t crc = 0;
    for (uint64_t at = 0; at < output->size(); at += uint32_t{1} << 30) {
        uint64_t count = std::min<uint64_t>(output->size() - at, uint32_t{1} << 30);
        crc = crc16_update(crc, output->data() + at, static_cast<uint32_t>(count));
    }
    return {result, output->size(), (done + 7) / 8, crc};
}

uint64_t block_ideal_good(const block_trace& t, uint64_t output_size, uint64_t damage_from,
                          uint64_t damage_to) {
    std::vector<uint8_t> known(output_size);
    uint64_t good = 0;
    for (size_t b = 0; b < t.blocks.size(); ++b) {
        const block_trace::block& k = t.blocks[b];
        const bool clean = k.end_bit <= damage_from * 8 || k.start_bit >= damage_to * 8;
        const uint64_t end = b + 1 < t.blocks.size() ? t.blocks[b + 1].output_start : output_size;
        for (uint64_t i = k.output_start; i < end; ++i) {
            const uint32_t d = t.distance[i];
            known[i] = clean && (d == 0 || d > i || known[i - d]);
            good += known[i];
        }
    }
    return good;
}

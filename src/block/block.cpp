// The fast block decoder.
//
// Output decodes into a flat buffer that holds the window before it, so a match copies from plain
// memory without wrapping: once a chunk is full it goes through the CRC and write, and the window
// (its last 2^dicbit bytes) moves to the front. Bits come from a 64-bit buffer refilled from a
// word of the input buffer, which read fills. After a refill the buffer holds 56 bits or more,
// enough for the longest step, a match: a 16-bit length code, a 16-bit offset code and 15 offset
// bits.
//
// The input limit costs nothing in the main loop: the input buffer never holds a byte past it,
// so every bit that a word refill brings is inside the limit. Only the last 8 bytes of the input
// buffer, and block headers, go through the byte-wise reader, which supplies zero bytes once the
// input has run out and checks the bits used against the limit after every step.
//
// Codes decode with a table of 2^bits entries indexed by the next bits: a code no longer than the
// table's bits fills all the entries it is a prefix of. A longer code (rare: an encoder gives a
// code of L bits to a symbol seen about once in 2^L) walks the canonical code from there on.
//
// Traps of the format that the checks below keep: a code must fill its space exactly, or some
// strings of bits would decode to nothing; a length can grow without end in its unary part; a
// block count of 0 would let empty headers follow each other for as long as zeros are read; and
// -lh4- has more offset classes than its window needs.
#include "block/block.hpp"

#include <bit>
#include <cstring>

#include "addbfcrc/addbfcrc.hpp"

// ---- Codes, shared with the salvage decoder ----------------------------------------------------

// The entry of a code longer than table_bits whose first 16 bits are next16.
[[gnu::noinline]] uint32_t block_decode_long(const block_code* c, int table_bits, uint32_t next16) {
    for (int len = table_bits + 1; len <= 16; ++len) {
        uint32_t code = next16 >> (16 - len);
        uint32_t k = code - c->first[len];
        if (k < c->count[len])
            return static_cast<uint32_t>(c->sorted[c->index[len] + k]) << 5 | len;
    }
    return 0; // not reached: the table sends only prefixes of longer codes here
}

// The table and walk of the code with these lengths, false unless they fill the code space
// exactly (none at all fills nothing). Codes take values in order of length, then of symbol.
bool block_build_code(const uint8_t* lengths, int n, int table_bits, uint16_t* table,
                      block_code* c) {
    std::memset(c->count, 0, sizeof c->count);
    for (int i = 0; i < n; ++i) ++c->count[lengths[i]];
    int32_t left = 1; // codes of the current length still free
    for (int len = 1; len <= 16; ++len) {
        left = left * 2 - c->count[len];
        if (left < 0) return false;
    }
    if (left != 0) return false;
    uint32_t code = 0;
    uint16_t index = 0;
    for (int len = 1; len <= 16; ++len) {
        c->first[len] = code;
        c->index[len] = index;
        code = (code + c->count[len]) << 1;
        index = static_cast<uint16_t>(index + c->count[len]);
    }
    uint16_t next[17];
    std::memcpy(next, c->index, sizeof next);
    for (int i = 0; i < n; ++i)
        if (lengths[i] != 0) c->sorted[next[lengths[i]]++] = static_cast<uint16_t>(i);
    for (int len = 1; len <= 16; ++len) {
        for (uint32_t k = 0; k < c->count[len]; ++k) {
            uint32_t value = c->first[len] + k;
            if (len <= table_bits) {
                uint16_t entry = static_cast<uint16_t>(c->sorted[c->index[len] + k] << 5 | len);
                uint32_t span = uint32_t{1} << (table_bits - len);
                uint16_t* at = table + (value << (table_bits - len));
                for (uint32_t e = 0; e < span; ++e) at[e] = entry;
            } else {
                table[value >> (len - table_bits)] = BLOCK_LONG_CODE;
            }
        }
    }
    return true;
}

namespace {

// Count and offset parameters by dicbit. 14, which no method uses, gets the pattern of the
// larger windows: one offset class per window bit and one more.
struct method_parameters {
    int np;
    int pbit;
};

constexpr method_parameters parameters_of(int dicbit) {
    return dicbit <= 13 ? method_parameters{14, 4} : method_parameters{dicbit + 1, 5};
}

// The farthest a match can reach: the top offset class j = np - 1 with all j - 1 bits set.
constexpr uint32_t farthest_distance(int dicbit) {
    return uint32_t{1} << (parameters_of(dicbit).np - 1);
}

static_assert(parameters_of(16).np == BLOCK_NP);
// Only -lh4- can code a distance past its window; the test stays for every method all the same.
static_assert(farthest_distance(12) > (1u << 12));
static_assert(farthest_distance(13) == (1u << 13) && farthest_distance(16) == (1u << 16));
// The longest match, length code, offset code and offset bits, fits one refill.
constexpr uint32_t LONGEST_STEP_BITS = 16 + 16 + (BLOCK_NP - 2);
static_assert(LONGEST_STEP_BITS <= 56);

constexpr uint32_t FLUSH_AT = BLOCK_WINDOW_MAX + BLOCK_CHUNK;
static_assert(FLUSH_AT + 256 + 16 <= sizeof(block_state::window)); // the longest match run on

// ---- Bits --------------------------------------------------------------------------------------

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// The bit position of the next bit to use, from the start of the member's data.
inline uint64_t bits_used(const block_state* s) {
    return (s->in_base + s->in_next) * 8 - s->bit_count;
}

// Moves the unread bytes to the front of the input buffer and reads after them once. The read
// asks for no byte past the input limit, so the buffer never holds one.
int fill_input(block_state* s) {
    uint32_t keep = s->in_end - s->in_next;
    std::memmove(s->input, s->input + s->in_next, keep);
    s->in_base += s->in_next;
    s->in_next = 0;
    s->in_end = keep;
    uint64_t allowed = s->input_limit - (s->in_base + keep);
    uint32_t room = BLOCK_INPUT_SIZE - keep;
    uint32_t count = allowed < room ? static_cast<uint32_t>(allowed) : room;
    if (count == 0) {
        s->in_finished = true;
        return BLOCK_DONE;
    }
    int32_t got = s->io->read(s->io->context, s->input + keep, count);
    if (got < 0 || static_cast<uint32_t>(got) > count) {
        s->in_finished = true;
        return BLOCK_READ_FAILED;
    }
    if (got == 0) s->in_finished = true;
    s->in_end += static_cast<uint32_t>(got);
    return BLOCK_DONE;
}

// Makes at least count (up to 48) bits valid a byte at a time, reading when the buffer runs dry;
// past the end of the input, zero bytes. Bits already below bit_count are those same bytes'.
int need_bits(block_state* s, uint32_t count) {
    while (s->bit_count < count) {
        if (s->in_next >= s->in_end && !s->in_finished) {
            if (int r = fill_input(s)) return r;
            continue;
        }
        uint64_t byte = s->in_next < s->in_end ? s->input[s->in_next] : 0;
        ++s->in_next;
        s->bit_buffer |= byte << (56 - s->bit_count);
        s->bit_count += 8;
    }
    return BLOCK_DONE;
}

inline void drop_bits(block_state* s, uint32_t count) {
    s->bit_buffer <<= count;
    s->bit_count -= count;
}

// The next count (1 to 16) bits as a number, or the reason there are none.
int get_bits(block_state* s, uint32_t count, uint32_t* value) {
    if (int r = need_bits(s, count)) return r;
    *value = static_cast<uint32_t>(s->bit_buffer >> (64 - count));
    drop_bits(s, count);
    return bits_used(s) > s->input_limit_bits ? BLOCK_INPUT_LIMIT : BLOCK_DONE;
}

// ---- Codes -------------------------------------------------------------------------------------

// The code of one symbol that takes no bits.
void single_code(uint32_t symbol, int table_bits, uint16_t* table) {
    uint16_t entry = static_cast<uint16_t>(symbol << 5);
    for (uint32_t e = 0; e < (uint32_t{1} << table_bits); ++e) table[e] = entry;
}

// A symbol for the block header, checked against the limit like any other bits.
int get_symbol(block_state* s, const uint16_t* table, const block_code* c, int table_bits,
               uint32_t* symbol) {
    if (int r = need_bits(s, 16)) return r;
    uint32_t e = table[s->bit_buffer >> (64 - table_bits)];
    if (e == BLOCK_LONG_CODE)
        e = block_decode_long(c, table_bits, static_cast<uint32_t>(s->bit_buffer >> 48));
    drop_bits(s, e & 31);
    *symbol = e >> 5;
    return bits_used(s) > s->input_limit_bits ? BLOCK_INPUT_LIMIT : BLOCK_DONE;
}

// ---- The block header --------------------------------------------------------------------------

// The lengths of the NT code (nbit 5, special 3) or of the NP code (nbit pbit, no special):
// n in nbit bits, then n lengths of 3 bits, 7 going on by one for every 1 bit up to a 0 bit.
// After the special position's length, 2 bits count lengths of 0 that follow it. n = 0 gives
// the code of one symbol, read in nbit bits, that takes no bits.
int read_lengths(block_state* s, int nn, uint32_t nbit, int special, uint16_t* table,
                 block_code* c) {
    uint32_t n;
    if (int r = get_bits(s, nbit, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = get_bits(s, nbit, &symbol)) return r;
        if (symbol >= static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
        single_code(symbol, BLOCK_SMALL_TABLE_BITS, table);
        return BLOCK_DONE;
    }
    if (n > static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
    uint32_t i = 0;
    while (i < n) {
        uint32_t len;
        if (int r = get_bits(s, 3, &len)) return r;
        if (len == 7) {
            for (;;) {
                uint32_t bit;
                if (int r = get_bits(s, 1, &bit)) return r;
                if (bit == 0) break;
                if (++len > 16) return BLOCK_BAD_CODE;
            }
        }
        s->lengths[i++] = static_cast<uint8_t>(len);
        if (i == static_cast<uint32_t>(special)) {
            uint32_t zeros;
            if (int r = get_bits(s, 2, &zeros)) return r;
            if (i + zeros > n) return BLOCK_BAD_CODE;
            while (zeros-- > 0) s->lengths[i++] = 0;
        }
    }
    std::memset(s->lengths + n, 0, static_cast<size_t>(nn) - n);
    return block_build_code(s->lengths, nn, BLOCK_SMALL_TABLE_BITS, table, c) ? BLOCK_DONE
                                                                              : BLOCK_BAD_CODE;
}

// The lengths of the NC code: n in 9 bits, then NT symbols until n lengths are set: 0 is one
// length 0, 1 is 3 to 18 of them (4 bits), 2 is 20 to 531 of them (9 bits), and c of 3 or more
// a length of c - 2.
int read_nc_lengths(block_state* s) {
    uint32_t n;
    if (int r = get_bits(s, 9, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = get_bits(s, 9, &symbol)) return r;
        if (symbol >= BLOCK_NC) return BLOCK_BAD_CODE;
        single_code(symbol, BLOCK_NC_TABLE_BITS, s->nc_table);
        return BLOCK_DONE;
    }
    if (n > BLOCK_NC) return BLOCK_BAD_CODE;
    uint32_t i = 0;
    while (i < n) {
        uint32_t c;
        if (int r = get_symbol(s, s->nt_table, &s->nt_code, BLOCK_SMALL_TABLE_BITS, &c)) return r;
        if (c <= 2) {
            uint32_t zeros = 1;
            if (c == 1) {
                if (int r = get_bits(s, 4, &zeros)) return r;
                zeros += 3;
            } else if (c == 2) {
                if (int r = get_bits(s, 9, &zeros)) return r;
                zeros += 20;
            }
            if (i + zeros > n) return BLOCK_BAD_CODE;
            while (zeros-- > 0) s->lengths[i++] = 0;
        } else {
            s->lengths[i++] = static_cast<uint8_t>(c - 2);
        }
    }
    std::memset(s->lengths + n, 0, BLOCK_NC - n);
    return block_build_code(s->lengths, BLOCK_NC, BLOCK_NC_TABLE_BITS, s->nc_table, &s->nc_code)
               ? BLOCK_DONE
               : BLOCK_BAD_CODE;
}

// A block's symbol count and its three codes.
int read_block_header(block_state* s) {
    uint32_t count;
    if (int r = get_bits(s, 16, &count)) return r;
    if (count == 0) return BLOCK_BAD_CODE;
    if (int r = read_lengths(s, BLOCK_NT, 5, 3, s->nt_table, &s->nt_code)) return r;
    if (int r = read_nc_lengths(s)) return r;
    if (int r =
            read_lengths(s, s->np, static_cast<uint32_t>(s->pbit), -1, s->np_table, &s->np_code))
        return r;
    s->block_left = count;
    return BLOCK_DONE;
}

// ---- Symbols -----------------------------------------------------------------------------------

// One literal or match, with its bits already in the buffer: BLOCK_DONE, or BLOCK_BAD_MATCH with
// the match's bits used and nothing written.
[[gnu::always_inline]] inline int decode_step(const block_state* s, uint64_t* bits, uint32_t* count,
                                              uint8_t** out) {
    uint64_t b = *bits;
    uint32_t e = s->nc_table[b >> (64 - BLOCK_NC_TABLE_BITS)];
    if (e == BLOCK_LONG_CODE) [[unlikely]]
        e = block_decode_long(&s->nc_code, BLOCK_NC_TABLE_BITS, static_cast<uint32_t>(b >> 48));
    uint32_t used = e & 31;
    b <<= used;
    uint32_t symbol = e >> 5;
    if (symbol < 256) {
        *bits = b;
        *count -= used;
        *(*out)++ = static_cast<uint8_t>(symbol);
        return BLOCK_DONE;
    }
    uint32_t length = symbol - 253;
    uint32_t distance = block_match_distance(s->np_table, &s->np_code, &b, &used);
    *bits = b;
    *count -= used;
    if (distance > s->window_size) return BLOCK_BAD_MATCH;
    block_copy_match(*out, distance, length);
    *out += length;
    return BLOCK_DONE;
}

// Hands window[from, to) to write and the CRC.
int emit(block_state* s, uint32_t from, uint32_t to) {
    if (to <= from) return BLOCK_DONE;
    uint32_t count = to - from;
    s->crc = crc16_update(s->crc, s->window + from, count);
    s->produced += count;
    if (s->io->write != nullptr && s->io->write(s->io->context, s->window + from, count) != 0)
        return BLOCK_WRITE_FAILED;
    return BLOCK_DONE;
}

} // namespace

int block_dicbit(char method_digit) {
    switch (method_digit) {
    case '4':
        return 12;
    case '5':
        return 13;
    case '6':
        return 15;
    case '7':
        return 16;
    default:
        return 0;
    }
}

block_result block_decode(block_state* s, int dicbit, uint64_t original_size, uint64_t input_limit,
                          const block_io& io) {
    if (original_size == 0) return {BLOCK_DONE, 0, 0, 0};
    if (dicbit < BLOCK_MIN_DICBIT || dicbit > BLOCK_MAX_DICBIT) return {BLOCK_BAD_CODE, 0, 0, 0};
    s->io = &io;
    s->dicbit = dicbit;
    s->window_size = uint32_t{1} << dicbit;
    s->np = parameters_of(dicbit).np;
    s->pbit = parameters_of(dicbit).pbit;
    s->in_base = 0;
    s->in_next = 0;
    s->in_end = 0;
    s->in_finished = false;
    s->bit_buffer = 0;
    s->bit_count = 0;
    s->block_left = 0;
    s->input_limit = input_limit;
    s->input_limit_bits = input_limit > UINT64_MAX / 8 ? UINT64_MAX : input_limit * 8;
    s->produced = 0;
    s->crc = 0;

    const uint32_t w = s->window_size;
    std::memset(s->window, ' ', w);
    uint32_t out = w;      // the next byte's index in window
    uint64_t consumed = 0; // bits of the completed steps, where the end leaves them uncertain
    int result = BLOCK_DONE;
    for (;;) {
        uint64_t total = s->produced + (out - w);
        if (total >= original_size) { // the last match is cut here
            out -= static_cast<uint32_t>(total - original_size);
            consumed = bits_used(s);
            break;
        }
        if (out >= FLUSH_AT) {
            if ((result = emit(s, w, out)) != BLOCK_DONE) {
                consumed = bits_used(s);
                out = w;
                break;
            }
            std::memmove(s->window, s->window + out - w, w);
            out = w;
            continue;
        }
        if (s->block_left == 0) {
            consumed = bits_used(s);
            if ((result = read_block_header(s)) != BLOCK_DONE) break;
            continue;
        }

        // The main loop, on registers. The stop is the chunk's end or the member's end, whichever
        // comes first; a match may run past it.
        uint64_t to_end = original_size - total;
        uint8_t* o = s->window + out;
        uint8_t* const stop =
            o + (to_end < FLUSH_AT - out ? static_cast<uint32_t>(to_end) : FLUSH_AT - out);
        uint64_t bits = s->bit_buffer;
        uint32_t count = s->bit_count;
        uint32_t next = s->in_next;
        uint32_t left = s->block_left;
        const uint32_t end = s->in_end;
        const uint8_t* const input = s->input;
        while (o < stop && left != 0 && next + 8 <= end) {
            bits |= load_be64(input + next) >> count;
            next += (63 - count) >> 3;
            count |= 56;
            uint32_t before = count;
            if (decode_step(s, &bits, &count, &o) != BLOCK_DONE) [[unlikely]] {
                count = before; // the match is not a completed step
                result = BLOCK_BAD_MATCH;
                break;
            }
            --left;
        }
        s->bit_buffer = bits;
        s->bit_count = count;
        s->in_next = next;
        s->block_left = left;
        out = static_cast<uint32_t>(o - s->window);
        if (result != BLOCK_DONE) {
            consumed = bits_used(s);
            break;
        }
        if (o >= stop || left == 0) continue;

        // The last bytes of the input buffer: a byte at a time, and the limit checked.
        consumed = bits_used(s);
        if ((result = need_bits(s, LONGEST_STEP_BITS)) != BLOCK_DONE) break;
        result = decode_step(s, &s->bit_buffer, &s->bit_count, &o);
        if (bits_used(s) > s->input_limit_bits) result = BLOCK_INPUT_LIMIT;
        if (result != BLOCK_DONE) break;
        out = static_cast<uint32_t>(o - s->window);
        --s->block_left;
    }
    int written = emit(s, w, out);
    if (written != BLOCK_DONE) result = written;
    return {result, s->produced, (consumed + 7) / 8, s->crc};
}

// The salvage of a damaged block-method member: passes over the packed data in memory, each a
// block decoder of one kind, and the search that starts them where blocks start again.
//
// A pass decodes block after block from a bit position: FROM_START as block_decode does, over a
// window of spaces; MEASURE makes no bytes but counts those that the symbols make, to learn
// where a run ends and how long it is before a byte of it goes out; TRACKED makes the bytes with a
// known flag each, from a window that is unknown but where a placed run reaches back before the
// damaged block, into the good bytes that the decoding from the start kept in s->prefix. A
// resynchronised run takes a MEASURE pass and then a TRACKED one over the same bits, since its
// offsets come from its length; MEASURE keeps the symbols it decodes in s->record, and TRACKED
// copies them rather than decoding twice (which was a third of a salvage's time).
//
// Traps that shape the passes:
// - Damage shows where decoding fails, which may be a block after the one it hit: a flip near a
//   block's end moves where that block ends, and only the next header, read in the wrong place,
//   fails. So a block is vouched for only once the next header has parsed after it, and the search
//   starts again just past the start of the last block that parsed.
// - Codes of one symbol take no bits, so a header at a random place can claim 65535 symbols that
//   decode from nothing; a trial block must be followed by a second header (or the data's end)
//   before a run starts there, and its symbols are charged to the work bound.
// - A literal's bits may be right while the window is not: a byte is known only as its source is,
//   flag by flag through the window, so a match that overlaps itself copies flags as it copies
//   bytes.
// - A sector of zeros in the middle of a block can decode in step, and a later failure would then
//   vouch for it: each pass notes the block that holds the first run of zeros after its start.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "addbfcrc/addbfcrc.hpp"
#include "block/salvage.hpp"

namespace {

constexpr uint32_t FLUSH_AT = BLOCK_WINDOW_MAX + BLOCK_CHUNK;
constexpr uint64_t HEADER_MIN_BITS = 16 + 10 + 18 + 8; // count and three codes of one symbol
constexpr int BLOCK_WORK_CUT = -1;                     // a pass on trial ran out of work
// Zero bytes in a row that make a block damaged though it decodes (a sector of zeros may decode
// in step); see the contract.
constexpr uint32_t ZERO_RUN = 64;
// The record's item for a block's header, above a byte and below a match's length of 3.
constexpr uint32_t RECORD_HEADER = 1;

// ---- Bits from memory --------------------------------------------------------------------------

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// The 64 bits from bit position pos on, first bit highest; zeros past the data.
inline uint64_t peek(const uint8_t* data, uint64_t size, uint64_t pos) {
    uint64_t byte = pos >> 3;
    uint32_t shift = static_cast<uint32_t>(pos & 7);
    if (byte + 9 <= size)
        return load_be64(data + byte) << shift |
               static_cast<uint64_t>(data[byte + 8] >> (8 - shift));
    uint64_t w = 0;
    for (uint64_t k = 0; k < 8; ++k) w = w << 8 | (byte + k < size ? data[byte + k] : 0u);
    uint32_t last = byte + 8 < size ? data[byte + 8] : 0u;
    return w << shift | static_cast<uint64_t>(last >> (8 - shift));
}

inline uint64_t peek(const block_salvage_state* s, uint64_t pos) {
    return peek(s->data, s->size, pos);
}

// count bits (1 to 16), refused when they reach past the data.
inline int get_bits(const block_salvage_state* s, uint64_t* pos, int count, uint32_t* value) {
    *value = static_cast<uint32_t>(peek(s, *pos) >> (64 - count));
    *pos += static_cast<uint64_t>(count);
    return *pos > s->limit_bits ? BLOCK_INPUT_LIMIT : BLOCK_DONE;
}

// ---- The block header --------------------------------------------------------------------------
// The same reading as block_decode's, but a code that already overfills its space is refused at
// that length rather than after the last one, since the search tries a header at every bit.

void single_code(uint32_t symbol, int table_bits, uint16_t* table) {
    uint16_t entry = static_cast<uint16_t>(symbol << 5);
    for (uint32_t e = 0; e < (uint32_t{1} << table_bits); ++e) table[e] = entry;
}

// A length's share of the code space, in units of its 2^16 codes of length 16.
inline uint32_t share(uint32_t length) {
    return length == 0 ? 0 : uint32_t{1} << (16 - length);
}

int read_lengths(block_salvage_state* s, uint64_t* pos, int nn, int nbit, int special,
                 uint16_t* table, block_code* c) {
    uint32_t n;
    if (int r = get_bits(s, pos, nbit, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = get_bits(s, pos, nbit, &symbol)) return r;
        if (symbol >= static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
        single_code(symbol, BLOCK_SMALL_TABLE_BITS, table);
        return BLOCK_DONE;
    }
    if (n > static_cast<uint32_t>(nn)) return BLOCK_BAD_CODE;
    uint32_t used = 0; // of the code space, in units of 2^-16
    uint32_t i = 0;
    while (i < n) {
        --s->work_left;
        uint32_t len;
        if (int r = get_bits(s, pos, 3, &len)) return r;
        if (len == 7) {
            for (;;) {
                uint32_t bit;
                if (int r = get_bits(s, pos, 1, &bit)) return r;
                if (bit == 0) break;
                if (++len > 16) return BLOCK_BAD_CODE;
            }
        }
        if ((used += share(len)) > 65536) return BLOCK_BAD_CODE;
        s->lengths[i++] = static_cast<uint8_t>(len);
        if (i == static_cast<uint32_t>(special)) {
            uint32_t zeros;
            if (int r = get_bits(s, pos, 2, &zeros)) return r;
            if (i + zeros > n) return BLOCK_BAD_CODE;
            while (zeros-- > 0) s->lengths[i++] = 0;
        }
    }
    if (used != 65536) return BLOCK_BAD_CODE;
    std::memset(s->lengths + n, 0, static_cast<size_t>(nn) - n);
    return block_build_code(s->lengths, nn, BLOCK_SMALL_TABLE_BITS, table, c) ? BLOCK_DONE
                                                                              : BLOCK_BAD_CODE;
}

inline uint32_t lookup(const uint16_t* table, const block_code* c, int table_bits, uint64_t bits) {
    uint32_t e = table[bits >> (64 - table_bits)];
    if (e == BLOCK_LONG_CODE)
        e = block_decode_long(c, table_bits, static_cast<uint32_t>(bits >> 48));
    return e;
}

int read_nc_lengths(block_salvage_state* s, uint64_t* pos) {
    uint32_t n;
    if (int r = get_bits(s, pos, 9, &n)) return r;
    if (n == 0) {
        uint32_t symbol;
        if (int r = get_bits(s, pos, 9, &symbol)) return r;
        if (symbol >= BLOCK_NC) return BLOCK_BAD_CODE;
        single_code(symbol, BLOCK_NC_TABLE_BITS, s->nc_table);
        return BLOCK_DONE;
    }
    if (n > BLOCK_NC) return BLOCK_BAD_CODE;
    // An NT code of one symbol takes no bits, so every length reads as that symbol and the outcome
    // follows from the count: the search meets such a header at about one place in 50, and would
    // otherwise read up to 510 lengths of nothing there. The work charged is the loop's below.
    if (uint32_t only = s->nt_table[0]; (only & 31) == 0 && only >> 5 != 1 && only >> 5 != 2) {
        uint32_t c = only >> 5;
        if (c == 0) { // zero lengths one by one: nothing fills the code space
            s->work_left -= n;
            return BLOCK_BAD_CODE;
        }
        uint32_t fits = uint32_t{1} << (c - 2); // lengths of c - 2 that fill the space
        s->work_left -= std::min(n, fits + 1);
        if (n != fits) return BLOCK_BAD_CODE;
        std::memset(s->lengths, static_cast<int>(c - 2), n);
        std::memset(s->lengths + n, 0, BLOCK_NC - n);
        return block_build_code(s->lengths, BLOCK_NC, BLOCK_NC_TABLE_BITS, s->nc_table, &s->nc_code)
                   ? BLOCK_DONE
                   : BLOCK_BAD_CODE;
    }
    uint32_t used = 0;
    uint32_t i = 0;
    while (i < n) {
        --s->work_left;
        uint32_t e = lookup(s->nt_table, &s->nt_code, BLOCK_SMALL_TABLE_BITS, peek(s, *pos));
        *pos += e & 31;
        if (*pos > s->limit_bits) return BLOCK_INPUT_LIMIT;
        uint32_t c = e >> 5;
        if (c <= 2) {
            uint32_t zeros = 1;
            if (c == 1) {
                if (int r = get_bits(s, pos, 4, &zeros)) return r;
                zeros += 3;
            } else if (c == 2) {
                if (int r = get_bits(s, pos, 9, &zeros)) return r;
                zeros += 20;
            }
            if (i + zeros > n) return BLOCK_BAD_CODE;
            while (zeros-- > 0) s->lengths[i++] = 0;
        } else {
            if ((used += share(c - 2)) > 65536) return BLOCK_BAD_CODE;
            s->lengths[i++] = static_cast<uint8_t>(c - 2);
        }
    }
    if (used != 65536) return BLOCK_BAD_CODE;
    std::memset(s->lengths + n, 0, BLOCK_NC - n);
    return block_build_code(s->lengths, BLOCK_NC, BLOCK_NC_TABLE_BITS, s->nc_table, &s->nc_code)
               ? BLOCK_DONE
               : BLOCK_BAD_CODE;
}

int read_header(block_salvage_state* s, uint64_t* pos, uint32_t* count) {
    if (int r = get_bits(s, pos, 16, count)) return r;
    if (*count == 0) return BLOCK_BAD_CODE;
    if (int r = read_lengths(s, pos, BLOCK_NT, 5, 3, s->nt_table, &s->nt_code)) return r;
    if (int r = read_nc_lengths(s, pos)) return r;
    return read_lengths(s, pos, s->np, s->pbit, -1, s->np_table, &s->np_code);
}

// Only the zero bits that pad the last byte follow pos. Any more would let a false block that
// ends near the end pass for the last one.
bool at_data_end(const block_salvage_state* s, uint64_t pos) {
    uint64_t rest = s->limit_bits - pos;
    return rest == 0 || (rest < 8 && peek(s, pos) >> (64 - rest) == 0);
}

// Every symbol of the block just read takes no bits: its NC code is one symbol, a literal or a
// match whose offset class is one of no extra bits, coded alone too.
bool takes_no_bits(const block_salvage_state* s) {
    uint32_t c = s->nc_table[0];
    if ((c & 31) != 0) return false;
    if ((c >> 5) < 256) return true;
    uint32_t q = s->np_table[0];
    return (q & 31) == 0 && (q >> 5) <= 1;
}

// ---- The map -----------------------------------------------------------------------------------

int hand_range(block_salvage_state* s) {
    if (s->pending_length == 0) return BLOCK_DONE;
    if (s->pending_run == 0) s->member_bytes[s->pending_state] += s->pending_length;
    int r = BLOCK_DONE;
    if (s->io->range != nullptr && s->io->range(s->io->context, s->pending_run, s->pending_offset,
                                                s->pending_length, s->pending_state) != 0)
        r = BLOCK_WRITE_FAILED;
    s->pending_length = 0;
    return r;
}

// The next range of run's map, joined to the one before when it goes on in the same state.
inline int add_range(block_salvage_state* s, uint32_t run, uint64_t offset, uint64_t length,
                     int state) {
    if (length == 0) return BLOCK_DONE;
    if (s->pending_length != 0 && s->pending_run == run && s->pending_state == state &&
        s->pending_offset + s->pending_length == offset) {
        s->pending_length += length;
        return BLOCK_DONE;
    }
    int r = hand_range(s);
    s->pending_run = run;
    s->pending_offset = offset;
    s->pending_length = length;
    s->pending_state = state;
    return r;
}

// ---- Passes ------------------------------------------------------------------------------------

enum pass_kind { FROM_START, MEASURE, TRACKED };

struct pass {
    // Given:
    uint64_t start_bit;
    uint64_t cap;          // bytes: the pass ends with BLOCK_DONE once it has made them
    bool trial;            // until a second header parses, symbols are charged to the work bound
    uint32_t run;          // FROM_START and TRACKED: where the bytes go
    uint64_t base;         // and the offset there of the pass's first byte
    uint64_t good_end;     // TRACKED: known bytes before this one are good, later ones suspect
    uint32_t known_window; // TRACKED: the window's first bytes known, as s->prefix's last ones
    uint64_t zero_bit;     // where the first run of zeros at or after start_bit starts
    // Found:
    int result;  // BLOCK_DONE (the cap or the data's end reached), a failure, or BLOCK_WORK_CUT
    bool at_end; // ended where the data ends, after a whole block
    uint64_t produced;  // bytes made
    uint32_t blocks;    // headers that parsed
    uint64_t block_bit; // where the last of them starts
    uint64_t block_out; // and the bytes made before it
    uint64_t zero_out;  // the bytes made before the block that holds zero_bit (UINT64_MAX: none)
    uint64_t zero_block_bit; // and where that block starts
};

// The range of at bytes into the pass, known or not: a known byte is good before p->good_end.
inline int map_range(block_salvage_state* s, const pass* p, uint64_t at, uint64_t length,
                     bool known) {
    if (!known) return add_range(s, p->run, p->base + at, length, BLOCK_LOST);
    if (at + length <= p->good_end) return add_range(s, p->run, p->base + at, length, BLOCK_GOOD);
    uint64_t good = at < p->good_end ? p->good_end - at : 0;
    if (int r = add_range(s, p->run, p->base + at, good, BLOCK_GOOD)) return r;
    return add_range(s, p->run, p->base + at + good, length - good, BLOCK_SUSPECT);
}

// Eight known flags (each 0 or 1) as the low eight bits, the first lowest: the multiplier moves
// flag i to bit 56 + i, and no two of its products meet below.
inline uint32_t flag_bits(const uint8_t* flags) {
    uint64_t w;
    std::memcpy(&w, flags, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return static_cast<uint32_t>((w * 0x0102040810204080) >> 56);
}

// The known flags of window[from, to), pass bytes done to done + (to - from), as ranges: 64 flags
// to a word, whose changes of state mark where ranges end. A byte's flag is unknown for as long
// as the damaged block's bytes are copied on, which in text is to the member's end, in ranges of
// a few bytes each: one word then holds many, found without a branch per byte.
int map_bytes(block_salvage_state* s, const pass* p, uint32_t from, uint32_t to, uint64_t done) {
    const uint8_t* known = s->known;
    uint32_t start = from; // of the range under way
    bool state = known[from] != 0;
    uint32_t i = from;
    while (i < to) {
        uint32_t n = std::min<uint32_t>(to - i, 64);
        uint64_t bits = 0;
        if (n == 64) {
            for (uint32_t k = 0; k < 8; ++k)
                bits |= static_cast<uint64_t>(flag_bits(known + i + 8 * k)) << (8 * k);
        } else {
            for (uint32_t k = 0; k < n; ++k) bits |= static_cast<uint64_t>(known[i + k]) << k;
        }
        // Bit k set where flag i + k differs from the one before it; none past the n flags.
        uint64_t before = bits << 1 | (state ? 1u : 0u);
        uint64_t change = bits ^ before;
        if (n < 64) change &= (uint64_t{1} << n) - 1;
        while (change != 0) {
            uint32_t at = i + static_cast<uint32_t>(std::countr_zero(change));
            change &= change - 1;
            if (int r = map_range(s, p, done + (start - from), at - start, state)) return r;
            start = at;
            state = !state;
        }
        i += n;
    }
    return map_range(s, p, done + (start - from), to - start, state);
}

template <pass_kind KIND>
int hand_over(block_salvage_state* s, const pass* p, uint32_t from, uint32_t to, uint64_t done) {
    if (to <= from) return BLOCK_DONE;
    uint32_t count = to - from;
    if (KIND == FROM_START) s->crc = crc16_update(s->crc, s->window + from, count);
    if (s->io->write != nullptr &&
        s->io->write(s->io->context, p->run, p->base + done, s->window + from, count) != 0)
        return BLOCK_WRITE_FAILED;
    return KIND == TRACKED ? map_bytes(s, p, from, to, done) : BLOCK_DONE;
}

// MEASURE: one item of the record (see s->record), and where the pass stands once the record is
// full, for the TRACKED pass to decode on from there.
inline void note(block_salvage_state* s, uint32_t* count, uint32_t item, uint64_t pos,
                 uint32_t left, uint64_t header) {
    if (*count == BLOCK_RECORD) return;
    s->record[(*count)++] = item;
    if (*count == BLOCK_RECORD) {
        s->record_bit = pos;
        s->record_left = left;
        s->record_header = header;
    }
}

// One pass from p->start_bit, with its outcome in p; the result is also p->result, or
// BLOCK_WRITE_FAILED.
template <pass_kind KIND> int run_pass(block_salvage_state* s, pass* p) {
    const uint32_t w = s->window_size;
    // Locals for what the loop reads: a store to the window, of bytes, might otherwise be taken
    // to change any field, and each would be loaded again at every symbol.
    uint8_t* const window = s->window;
    uint8_t* const known = s->known;
    const uint8_t* const data = s->data;
    const uint64_t size = s->size;
    const uint64_t limit = s->limit_bits;
    const uint64_t cap = p->cap;
    const bool trial = p->trial;
    if (KIND == FROM_START) {
        std::memset(window, ' ', w);
        std::memset(s->prefix, ' ', w);
    }
    if (KIND == TRACKED) {
        // The run's window starts known where it reaches back before the damaged block.
        uint32_t known_bytes = p->known_window;
        std::memcpy(window, s->prefix + (w - known_bytes), known_bytes);
        std::memset(known, 1, known_bytes);
        std::memset(window + known_bytes, 0, w - known_bytes);
        std::memset(known + known_bytes, 0, w - known_bytes);
    }
    uint32_t out = w;  // the next byte's index in the window
    uint64_t done = 0; // bytes handed over, or counted when measuring
    uint64_t pos = p->start_bit;
    uint32_t left = 0; // symbols left in the block
    uint64_t header_end = pos;
    uint32_t block_count = 0;
    uint32_t blocks = 0;
    int64_t work = s->work_left;
    p->result = BLOCK_DONE;
    p->at_end = false;
    p->block_bit = p->start_bit;
    p->block_out = 0;
    uint64_t zero_out = 0;
    uint64_t zero_block = p->start_bit;
    uint32_t noted = 0; // MEASURE: items in the record
    if (KIND == MEASURE) s->record_start = p->start_bit;
    if (KIND == TRACKED && s->record_start == p->start_bit) {
        // The record of the MEASURE pass over the same bits, copied without decoding it again.
        // Its items are the bytes that this pass would decode, and a block's header charges the
        // work that reading it here would have.
        const uint32_t* record = s->record;
        const uint32_t count = s->record_count;
        uint32_t k = 0;
        for (;;) {
            uint64_t total = done + (out - w);
            if (k == count || total >= cap) break;
            if (out >= FLUSH_AT) {
                if (int r = hand_over<KIND>(s, p, w, out, done)) {
                    s->work_left = work;
                    return p->result = r;
                }
                done += out - w;
                std::memmove(window, window + out - w, w);
                std::memmove(known, known + out - w, w);
                out = w;
                continue;
            }
            uint64_t room = cap - total;
            uint32_t stop = room < FLUSH_AT - out ? out + static_cast<uint32_t>(room) : FLUSH_AT;
            while (k < count && out < stop) {
                uint32_t item = record[k++];
                if (item < 256) {
                    window[out] = static_cast<uint8_t>(item);
                    known[out] = 1;
                    ++out;
                } else if (item >> 16 == RECORD_HEADER) {
                    work -= item & 0xFFFF;
                    ++blocks;
                } else {
                    uint32_t length = item >> 16;
                    uint32_t distance = (item & 0xFFFF) + 1;
                    block_copy_match(window + out, distance, length);
                    block_copy_match(known + out, distance, length);
                    out += length;
                }
            }
        }
        if (k == BLOCK_RECORD) {
            // Full before the run's end: the tables of the block under way are read again, its
            // work already charged, and the pass decodes on from where the record stopped.
            uint64_t header = s->record_header;
            int64_t keep = s->work_left;
            read_header(s, &header, &left);
            s->work_left = keep;
            pos = s->record_bit;
            left = s->record_left;
        }
    }
    for (;;) {
        uint64_t total = done + (out - w);
        if (total >= cap) { // a last match is cut here
            out -= static_cast<uint32_t>(total - cap);
            break;
        }
        if (KIND != MEASURE && out >= FLUSH_AT) {
            p->blocks = blocks;
            if (int r = hand_over<KIND>(s, p, w, out, done)) {
                s->work_left = work;
                return p->result = r;
            }
            done += out - w;
            std::memmove(window, window + out - w, w);
            if (KIND == TRACKED) std::memmove(known, known + out - w, w);
            out = w;
            continue;
        }
        if (left == 0) {
            // A trial block whose symbols took no bits shows nothing of where it stands.
            if (trial && blocks == 1 && pos - header_end < block_count) {
                p->result = BLOCK_BAD_CODE;
                break;
            }
            if (blocks > 0 && at_data_end(s, pos)) {
                p->at_end = true;
                break;
            }
            uint64_t at = pos;
            s->work_left = work;
            p->result = read_header(s, &pos, &left);
            if (KIND == MEASURE && p->result == BLOCK_DONE)
                note(s, &noted, RECORD_HEADER << 16 | static_cast<uint32_t>(work - s->work_left),
                     pos, left, at);
            work = s->work_left;
            if (p->result != BLOCK_DONE) break;
            ++blocks;
            // Refused before its symbols, which would fail the test above: in the bits before a
            // sector of zeros, a count then zeros read as such a header at every position.
            if (trial && blocks == 1 && takes_no_bits(s)) {
                p->result = BLOCK_BAD_CODE;
                break;
            }
            p->block_bit = at;
            p->block_out = total;
            if (at <= p->zero_bit) {
                zero_out = total;
                zero_block = at;
                if (KIND == FROM_START) std::memcpy(s->prefix, window + out - w, w);
            }
            header_end = pos;
            block_count = left;
            continue;
        }
        if (trial && blocks < 2) {
            if (--work <= 0) {
                p->result = BLOCK_WORK_CUT;
                break;
            }
        } else if ((pos >> 3) + 8 <= size) {
            // The main loop: up to the cap or the next flush, while a whole step's bits (47 at
            // most) are in the 57 or more that a word load gives, so nothing is checked per
            // symbol but the match's reach.
            uint64_t room = cap - total;
            uint32_t stop = room < FLUSH_AT - out ? out + static_cast<uint32_t>(room) : FLUSH_AT;
            const uint64_t last = size * 8 - 64;
            bool far = false;
            while (left != 0 && out < stop && pos <= last) {
                uint64_t b = load_be64(data + (pos >> 3)) << (pos & 7);
                uint32_t e = lookup(s->nc_table, &s->nc_code, BLOCK_NC_TABLE_BITS, b);
                uint32_t used = e & 31;
                uint32_t symbol = e >> 5;
                uint32_t item = symbol;
                if (symbol < 256) {
                    pos += used;
                    if (KIND != MEASURE) window[out] = static_cast<uint8_t>(symbol);
                    if (KIND == TRACKED) known[out] = 1;
                    ++out;
                } else {
                    uint32_t length = symbol - 253;
                    b <<= used;
                    uint32_t distance = block_match_distance(s->np_table, &s->np_code, &b, &used);
                    if (distance > w) { // the step below reports it
                        far = true;
                        break;
                    }
                    pos += used;
                    if (KIND != MEASURE) block_copy_match(window + out, distance, length);
                    if (KIND == TRACKED) block_copy_match(known + out, distance, length);
                    out += length;
                    item = length << 16 | (distance - 1);
                }
                --left;
                if (KIND == MEASURE) note(s, &noted, item, pos, left, p->block_bit);
            }
            if (KIND == MEASURE && out >= FLUSH_AT) {
                done += out - w;
                out = w;
            }
            if (!far && (left == 0 || out >= stop || pos <= last)) continue;
        }
        uint64_t b = peek(data, size, pos);
        uint32_t e = lookup(s->nc_table, &s->nc_code, BLOCK_NC_TABLE_BITS, b);
        uint32_t used = e & 31;
        uint32_t symbol = e >> 5;
        if (symbol < 256) {
            if (pos + used > limit) {
                p->result = BLOCK_INPUT_LIMIT;
                break;
            }
            pos += used;
            if (KIND != MEASURE) window[out] = static_cast<uint8_t>(symbol);
            if (KIND == TRACKED) known[out] = 1;
            ++out;
            --left;
            if (KIND == MEASURE) note(s, &noted, symbol, pos, left, p->block_bit);
        } else {
            uint32_t length = symbol - 253;
            b <<= used;
            uint32_t distance = block_match_distance(s->np_table, &s->np_code, &b, &used);
            if (pos + used > limit) {
                p->result = BLOCK_INPUT_LIMIT;
                break;
            }
            if (distance > w) {
                p->result = BLOCK_BAD_MATCH;
                break;
            }
            pos += used;
            if (KIND != MEASURE) block_copy_match(window + out, distance, length);
            if (KIND == TRACKED) block_copy_match(known + out, distance, length);
            out += length;
            // Measuring keeps no bytes: out stands for the count, moved back once it grows large.
            if (KIND == MEASURE && out >= FLUSH_AT) {
                done += out - w;
                out = w;
            }
            --left;
            if (KIND == MEASURE)
                note(s, &noted, length << 16 | (distance - 1), pos, left, p->block_bit);
        }
    }
    s->work_left = work;
    if (KIND == MEASURE) s->record_count = noted;
    p->blocks = blocks;
    p->zero_out = pos > p->zero_bit ? zero_out : UINT64_MAX;
    p->zero_block_bit = zero_block;
    if (KIND == MEASURE && out >= FLUSH_AT) { // a literal may have pushed it there
        done += out - w;
        out = w;
    }
    if (KIND != MEASURE) {
        if (int r = hand_over<KIND>(s, p, w, out, done)) return p->result = r;
    }
    p->produced = done + (out - w);
    return p->result;
}

// Four lengths of the NT code in 12 bits: the share of the code space that the ones before the
// first 7 take (a 7 goes on in ones, read apart), and how many those are, in the low 3 bits.
constexpr std::array<uint32_t, 4096> make_nt_groups() {
    std::array<uint32_t, 4096> t{};
    for (uint32_t x = 0; x < 4096; ++x) {
        uint32_t sum = 0, count = 0;
        while (count < 4) {
            uint32_t len = x >> (9 - 3 * count) & 7;
            if (len == 7) break;
            sum += len == 0 ? 0 : uint32_t{1} << (16 - len);
            ++count;
        }
        t[x] = sum << 3 | count;
    }
    return t;
}
constexpr std::array<uint32_t, 4096> NT_GROUPS = make_nt_groups();

// The bit where the first run of ZERO_RUN zero bytes at or after bit from starts, UINT64_MAX for
// none. Asked for places that mostly grow, it scans on from the last answer.
uint64_t zero_run_after(block_salvage_state* s, uint64_t from) {
    if (s->zero_from <= from && s->zero_at >= from) return s->zero_at;
    constexpr uint64_t ONES = 0x0101010101010101;
    uint64_t i = (from + 7) >> 3;
    uint32_t run = 0;
    s->zero_from = from;
    s->zero_at = UINT64_MAX;
    while (i < s->size) {
        if (run == 0 && i + 8 <= s->size) {
            uint64_t w;
            std::memcpy(&w, s->data + i, 8);
            if (((w - ONES) & ~w & ONES << 7) == 0) { // no zero byte among the eight
                i += 8;
                continue;
            }
        }
        run = s->data[i] == 0 ? run + 1 : 0;
        ++i;
        if (run == ZERO_RUN) {
            s->zero_at = (i - ZERO_RUN) * 8;
            break;
        }
    }
    return s->zero_at;
}

// Whether a header at bit pos passes as far as its NT code, read here without building it: most
// places fail there, and the search tries every one. What fails here would fail read_header.
// The lengths come from one word, read again only past 40 of its bits: the next step takes 24
// at most, and a load per step lengthened the chain of steps that a place is.
inline bool nt_code_fits(block_salvage_state* s, uint64_t pos) {
    uint64_t b = peek(s, pos);
    uint32_t n = static_cast<uint32_t>(b >> 43) & 31;
    if (b >> 48 == 0 || n > BLOCK_NT) return false;
    if (n == 0) return ((b >> 38) & 31) < BLOCK_NT;
    s->work_left -= n;
    pos += 21;
    uint64_t w = peek(s, pos);
    uint32_t off = 0; // bits of w read
    uint32_t used = 0;
    uint32_t i = 0;
    bool zeros_read = false;
    while (i < n) {
        if (off > 40) {
            pos += off;
            off = 0;
            w = peek(s, pos);
        }
        // Up to four lengths at once, but none past the count or past the third, which the
        // count of zero lengths follows.
        uint32_t k = std::min<uint32_t>(n - i, 4);
        if (i < 3) k = std::min<uint32_t>(k, 3 - i);
        uint32_t x = static_cast<uint32_t>(w << off >> 52) & (0xFFFu << (12 - 3 * k)) & 0xFFFu;
        uint32_t e = NT_GROUPS[x];
        uint32_t c = std::min<uint32_t>(e & 7, k);
        used += e >> 3;
        off += 3 * c;
        i += c;
        if (c < k) { // a 7 at i
            uint32_t ones = static_cast<uint32_t>(std::countl_one(w << off << 3));
            if (ones > 16 - 7) return false;
            used += share(7 + ones);
            off += 3 + ones + 1;
            ++i;
        }
        if (used > 65536) return false;
        if (i == 3 && !zeros_read) {
            zeros_read = true;
            i += static_cast<uint32_t>(w << off >> 62);
            off += 2;
            if (i > n) return false;
        }
    }
    return used == 65536;
}

// The places among the 64 from bit at (the first highest) whose NT count is 20 or more, which
// nt_code_fits refuses before it charges any work: three words of the bits find them all at once,
// where a test at each place was mispredicted at random, as more than a third of places fail so.
inline uint64_t count_too_large(const block_salvage_state* s, uint64_t at) {
    return peek(s, at + 16) & (peek(s, at + 17) | peek(s, at + 18));
}

// The first place from bit from on where a run starts: its header parses, its block decodes
// whole and a second header parses after it, or the data ends there. The run's MEASURE pass is
// then in *found. False when none is found, or the work bound ends the search (*cut set). Each
// place costs a step of the work, charged for refused places a stretch at a time: the bound ends
// the search within a stretch when no more steps are left than the stretch has places.
bool search(block_salvage_state* s, uint64_t from, uint64_t cap, pass* found, bool* cut) {
    if (s->limit_bits < HEADER_MIN_BITS) return false;
    const uint64_t end = s->limit_bits - HEADER_MIN_BITS + 1; // past the last place
    for (uint64_t at = from; at < end; at += 64) {
        uint64_t span = std::min<uint64_t>(end - at, 64);
        uint64_t tried = ~count_too_large(s, at);
        if (span < 64) tried &= ~(~uint64_t{0} >> span);
        uint64_t next = at; // the first place not yet charged
        while (tried != 0) {
            uint32_t j = static_cast<uint32_t>(std::countl_zero(tried));
            tried &= ~(uint64_t{1} << (63 - j));
            uint64_t place = at + j;
            uint64_t steps = place + 1 - next;
            if (s->work_left <= static_cast<int64_t>(steps)) {
                *cut = true;
                return false;
            }
            s->work_left -= static_cast<int64_t>(steps);
            next = place + 1;
            if (!nt_code_fits(s, place)) continue;
            pass p{};
            p.start_bit = place;
            p.cap = cap;
            p.trial = true;
            p.zero_bit = zero_run_after(s, place);
            run_pass<MEASURE>(s, &p);
            if (p.blocks >= 2 || p.at_end) {
                *found = p;
                return true;
            }
            if (p.result == BLOCK_WORK_CUT) {
                *cut = true;
                return false;
            }
        }
        uint64_t steps = at + span - next;
        if (steps > 0 && s->work_left <= static_cast<int64_t>(steps)) {
            *cut = true;
            return false;
        }
        s->work_left -= static_cast<int64_t>(steps);
    }
    return false;
}

// The member's map up to placed (the offset of the run that reaches its end, or its size): the
// good start, the damaged block's bytes, then lost ones.
int map_start(block_salvage_state* s, uint64_t good_end, uint64_t decoded, uint64_t placed) {
    if (int r = add_range(s, 0, 0, good_end, BLOCK_GOOD)) return r;
    uint64_t suspect_end = std::min(decoded, placed);
    if (int r = add_range(s, 0, good_end, suspect_end - good_end, BLOCK_SUSPECT)) return r;
    return add_range(s, 0, suspect_end, placed - suspect_end, BLOCK_LOST);
}

block_salvage_result finish(block_salvage_state* s, block_salvage_result r) {
    int handed = hand_range(s);
    if (r.result == BLOCK_DONE) r.result = handed;
    r.good = s->member_bytes[BLOCK_GOOD];
    r.suspect = s->member_bytes[BLOCK_SUSPECT];
    r.lost = s->member_bytes[BLOCK_LOST];
    return r;
}

// The search and the runs after the first damage, whose pass is first.
int salvage_runs(block_salvage_state* s, const pass& first, uint64_t original_size,
                 block_salvage_result* out) {
    uint64_t good_end = std::min(first.block_out, first.zero_out);
    uint64_t from = first.blocks > 0 ? first.block_bit + 1 : 1;
    uint64_t cap = original_size - good_end; // no run of the member is longer
    for (;;) {
        pass m{};
        if (!search(s, from, cap, &m, &out->search_cut)) break;
        pass t{};
        t.start_bit = m.start_bit;
        t.cap = m.produced;
        if (m.zero_out != UINT64_MAX) {
            // Zeros in a block that decoded in step: damage all the same, which may have changed
            // the block's length and so every offset before it. The run ends there, unplaced.
            if (m.zero_out > 0) {
                t.run = ++out->unplaced;
                t.cap = m.zero_out;
                t.good_end = m.zero_out;
                if (int r = run_pass<TRACKED>(s, &t)) return r;
            }
            from = m.zero_block_bit + 1;
            continue;
        }
        if (m.at_end) {
            t.base = original_size - m.produced;
            t.good_end = m.produced;
            uint64_t gap = t.base - good_end; // the damaged block's bytes, unknown
            t.known_window = gap < s->window_size ? s->window_size - static_cast<uint32_t>(gap) : 0;
            if (int r = map_start(s, good_end, first.produced, t.base)) return r;
            return run_pass<TRACKED>(s, &t);
        }
        t.run = ++out->unplaced;
        t.good_end = m.block_out;
        if (int r = run_pass<TRACKED>(s, &t)) return r;
        from = m.block_bit + 1;
    }
    return map_start(s, good_end, first.produced, original_size);
}

} // namespace

block_salvage_result block_salvage(block_salvage_state* s, const uint8_t* data, uint64_t size,
                                   int dicbit, uint64_t original_size, uint16_t crc,
                                   const block_salvage_io& io) {
    block_salvage_result r{};
    if (original_size == 0) {
        r.intact = true;
        return r;
    }
    s->io = &io;
    s->pending_length = 0;
    std::memset(s->member_bytes, 0, sizeof s->member_bytes);
    if (dicbit < BLOCK_MIN_DICBIT || dicbit > BLOCK_MAX_DICBIT) {
        r.result = add_range(s, 0, 0, original_size, BLOCK_LOST);
        r = finish(s, r);
        if (r.result == BLOCK_DONE) r.result = BLOCK_BAD_CODE;
        return r;
    }
    s->data = data;
    s->size = size;
    s->limit_bits = size > UINT64_MAX / 64 ? UINT64_MAX / 8 : size * 8;
    s->dicbit = dicbit;
    s->window_size = uint32_t{1} << dicbit;
    s->np = dicbit <= 13 ? 14 : dicbit + 1;
    s->pbit = dicbit <= 13 ? 4 : 5;
    // The searches' bound: 16 steps per packed bit, enough to try every bit position twice over
    // with its header's first lengths, and 2^20 more for the trial blocks of a small member.
    s->work_left = static_cast<int64_t>(std::min<uint64_t>(s->limit_bits, uint64_t{1} << 58) * 16 +
                                        (uint64_t{1} << 20));
    s->crc = 0;

    s->zero_from = UINT64_MAX;
    s->record_start = UINT64_MAX;
    pass first{};
    first.cap = original_size;
    first.zero_bit = zero_run_after(s, 0);
    if (run_pass<FROM_START>(s, &first) == BLOCK_WRITE_FAILED) {
        r.result = BLOCK_WRITE_FAILED;
        return finish(s, r);
    }
    // The data ends after a whole block, short of the member's size: a change that kept the
    // symbols in step (a match's length, say) is somewhere, and nothing shows where.
    if (first.result == BLOCK_DONE) {
        r.intact = s->crc == crc && !first.at_end;
        r.result = add_range(s, 0, 0, first.produced, r.intact ? BLOCK_GOOD : BLOCK_SUSPECT);
        if (r.result == BLOCK_DONE)
            r.result = add_range(s, 0, first.produced, original_size - first.produced, BLOCK_LOST);
        return finish(s, r);
    }
    r.result = salvage_runs(s, first, original_size, &r);
    return finish(s, r);
}

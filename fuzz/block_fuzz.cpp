// The block-method decoder against its plain form: the first byte picks the window (12 to 16
// bits) and how the input limit falls, the next three the original size; the rest is the packed
// stream. Both must end the same way with the same bytes, and neither may read or write out of
// bounds, whatever the stream holds. The salvage of the same stream must map the whole size in
// order, and where the stream decodes whole give it back whole and good.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block/block.hpp"
#include "block/salvage.hpp"
#include "fuzz_target.hpp"

namespace {

block_state state;
block_salvage_state salvage_state;

// The salvage's output and map, checked as they come.
struct salvaged {
    std::vector<uint8_t> member;
    uint64_t mapped = 0; // where the member's next range must begin
    int last_state = -1;
    uint64_t good = 0;
};

int take_bytes(void* context, uint32_t run, uint64_t offset, const uint8_t* bytes, uint32_t count) {
    auto* s = static_cast<salvaged*>(context);
    if (run != 0) return 0;
    if (offset + count > s->member.size()) std::abort();
    std::memcpy(s->member.data() + offset, bytes, count);
    return 0;
}

int take_range(void* context, uint32_t run, uint64_t offset, uint64_t length, int kind) {
    auto* s = static_cast<salvaged*>(context);
    if (run != 0) return 0;
    if (offset != s->mapped || length == 0 || kind == s->last_state) std::abort();
    s->mapped += length;
    s->last_state = kind;
    if (kind == BLOCK_GOOD) s->good += length;
    return 0;
}

struct memory_input {
    const uint8_t* bytes;
    uint32_t left;
    std::vector<uint8_t>* output;
};

// Reads in pieces of a few bytes, so that the refills meet the ends of pieces everywhere.
int32_t read_piece(void* context, uint8_t* buffer, uint32_t count) {
    auto* in = static_cast<memory_input*>(context);
    uint32_t n = count < in->left ? count : in->left;
    const uint32_t piece = 7 + in->left % 61;
    if (n > piece) n = piece;
    std::memcpy(buffer, in->bytes, n);
    in->bytes += n;
    in->left -= n;
    return static_cast<int32_t>(n);
}

int keep(void* context, const uint8_t* bytes, uint32_t count) {
    auto* in = static_cast<memory_input*>(context);
    in->output->insert(in->output->end(), bytes, bytes + count);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int dicbit = BLOCK_MIN_DICBIT + data[0] % 5;
    const uint64_t original = data[1] | data[2] << 8 | (data[3] & 0x0F) << 16;
    const uint8_t* stream = data + 4;
    const auto count = static_cast<uint32_t>(size - 4);
    // The limit is the stream's size, or short of it, or past it (zeros are read there).
    const uint64_t limit = (data[0] & 0x20) ? count / 2 : (data[0] & 0x40) ? count + 64 : count;
    std::vector<uint8_t> fast, plain;
    memory_input in{stream, count, &fast};
    const block_result a = block_decode(&state, dicbit, original, limit, {read_piece, keep, &in});
    const block_result b = block_decode_plain(stream, count, dicbit, original, limit, &plain);
    if (a.result != b.result || a.produced != b.produced || a.consumed != b.consumed ||
        a.crc != b.crc || fast != plain || a.produced > original)
        std::abort();
    // Given the CRC of a stream that decodes whole, the salvage must find it intact. Its search
    // costs far more than a decoding, so half the inputs leave it out and run the decoders fast.
    if ((data[0] & 0x80) == 0) return 0;
    // Past its input the decoders read zeros up to the limit; the salvage has the input alone.
    const bool whole = b.result == BLOCK_DONE && original > 0 && b.consumed <= count;
    salvaged out;
    out.member.assign(original, 0);
    const block_salvage_result r = block_salvage(&salvage_state, stream, count, dicbit, original,
                                                 whole ? b.crc : static_cast<uint16_t>(b.crc ^ 1),
                                                 {take_bytes, take_range, &out});
    if (r.result != BLOCK_DONE || out.mapped != original || r.good != out.good) std::abort();
    if (whole && (!r.intact || out.member != plain)) std::abort();
    return 0;
}

#include "LZHUF/sink.hpp"

#include "addbfcrc/addbfcrc.hpp"
#include "platform/platform.hpp"

// The scan reads into it: the system copies into a buffer aligned to less than 32 bytes at less
// than half the speed.
alignas(64) uint8_t io_buffer[IO_BUFFER_SIZE];
int16_t sink_fill = 0;
int16_t out_handle = 0;

namespace {

// The CRC goes first, so it covers every byte produced whether or not the write succeeds.
int flush_block() {
    auto count = static_cast<uint32_t>(sink_fill);
    crc_add_block(io_buffer, count);
    if (out_handle > 0 && write_file(out_handle, io_buffer, count) != sink_fill) return 1;
    sink_fill = 0;
    return 0;
}

} // namespace

int sink_put(uint16_t byte) {
    io_buffer[sink_fill++] = static_cast<uint8_t>(byte);
    if (sink_fill < static_cast<int16_t>(IO_BUFFER_SIZE)) return 0;
    return flush_block();
}

int sink_flush() {
    if (sink_fill <= 0) return 0;
    return flush_block();
}

int copy_stored_data(int16_t archive, uint64_t size, int16_t output, bool keep_partial,
                     uint64_t* copied) {
    crc_accum = 0;
    *copied = 0;
    for (uint64_t remaining = size; remaining != 0;) {
        auto chunk =
            static_cast<uint32_t>(remaining >= IO_BUFFER_SIZE ? IO_BUFFER_SIZE : remaining);
        int32_t got = read_file(archive, io_buffer, chunk);
        const bool short_read = got != static_cast<int32_t>(chunk);
        if (short_read && (!keep_partial || got <= 0)) return COPY_SHORT_READ;
        auto length = static_cast<uint32_t>(got);
        crc_add_block(io_buffer, length);
        if (output > 0 && write_file(output, io_buffer, length) < got) return COPY_WRITE_FAILED;
        *copied += length;
        if (short_read) return COPY_SHORT_READ;
        remaining -= length;
    }
    return COPY_DONE;
}

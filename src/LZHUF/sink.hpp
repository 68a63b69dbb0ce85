// Output sink: gathers produced bytes in io_buffer; at every full buffer and at the member's end
// it advances the CRC over the block and then writes it, unless out_handle is 0 or less. The
// stored copy goes through the same buffer and CRC.
#pragma once

#include <cstdint>

constexpr uint32_t IO_BUFFER_SIZE = 8192;

// Shared by the stored copy, the sink and the scan, one at a time; never cleared.
extern uint8_t io_buffer[IO_BUFFER_SIZE];
extern int16_t sink_fill; // bytes waiting in io_buffer
extern int16_t out_handle;

// 0, or 1 when a write failed (the block then stays in io_buffer and sink_fill keeps its value).
int sink_put(uint16_t byte);
int sink_flush();

constexpr int COPY_DONE = 0;
constexpr int COPY_SHORT_READ = 1; // the file ended first
constexpr int COPY_WRITE_FAILED = 2;
// The stored copy without a word: size bytes through the CRC (started at 0) and, when output is
// greater than 0, into it; copied tells how many. A chunk cut short by the end of the file is
// dropped unless keep_partial.
int copy_stored_data(int16_t archive, uint64_t size, int16_t output, bool keep_partial,
                     uint64_t* copied);

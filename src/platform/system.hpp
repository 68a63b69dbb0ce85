// The seam between the part of the platform layer that both systems share (platform.cpp) and the
// part that each system implements (posix.cpp, win32.cpp). Only this folder includes it.
#pragma once

#include "platform/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform_system {

// Which file the system means, so that the open archive is recognised under any name.
struct file_identity {
    uint64_t volume = 0;
    uint64_t index = 0;
};

// The standard streams the console output goes to.
enum output_target : uint8_t { TO_OUTPUT, TO_ERROR };

// ---- provided by platform.cpp ----

extern const char* program_name;

// A free handle for a file that the system part opened (a descriptor or a HANDLE as an integer),
// or -1 when the table is full.
int16_t free_handle();
void take_archive(int16_t handle, intptr_t system_file, file_identity identity);
void take_output(int16_t handle, intptr_t system_file);
bool is_open_archive(file_identity identity);
// The text of a code that read_failure_reason gave, else null.
const char* reason_text(int code);

// The archive-name rules: "*" and "?" over ASCII letters of either case, and a final ".*" that
// also matches a name without an extension.
bool search_match(const std::string& name, const std::string& pattern);

// Text for standard output, in blocks or at once as the stream wants it (the echo of a key).
void put_output(const char* text, size_t length);

// ---- provided by the system's own file ----

void close_system_file(intptr_t system_file);
// Bytes read at that offset, 0 at the end, -1 on error (platform_error then says why).
int64_t read_at(intptr_t system_file, void* buffer, uint32_t count, int64_t offset);
// The system's code for a device's read error, which the test seam of failing reads gives.
int read_error_code();
// Bytes written, 0 when nothing more can be written, -1 on error.
int64_t write_some(intptr_t system_file, const void* buffer, uint32_t count);
// The file's length now, -1 on error.
int64_t size_of(intptr_t system_file);
// The file's modification time in the system's units, INT64_MIN on error.
int64_t modified_of(intptr_t system_file);
// The next bytes from the system's own position, 0 at the end, -1 on error (platform_error).
int64_t read_next(intptr_t system_file, void* buffer, uint32_t count);
// What the system file is; its open_archive told a device by its name on Windows.
input_kind kind_of(intptr_t system_file);

// A file that a thread of its own reads in order, ahead of the program: the system is told so,
// and what the reads need is copied here, so that they touch nothing that the program's thread
// uses (platform_error, the table of devices).
struct sequential_file {
    intptr_t system_file = -1; // the thread's: on Windows a second handle of the file
    bool own = false;          // that handle is the thread's alone, closed with it
    uint32_t sector = 0;       // a device's sector size; 0 for a file
    int64_t length = 0;        // a device's length
};
bool open_sequential(intptr_t system_file, sequential_file* file);
// Bytes read at offset (on a device, a sector's) into a buffer aligned to 4096 with room for count
// rounded up to a sector; 0 at the end; -1 and *error on failure.
int64_t read_sequential(const sequential_file& file, void* buffer, uint32_t count, int64_t offset,
                        int* error);
void close_sequential(const sequential_file& file);

bool is_terminal(output_target target);
// 0, or the system's error code of a write that failed.
int write_stream(output_target target, const char* text, size_t length);
// Called when a write to standard output failed, before the failure is reported: a system on
// which a reader that has gone ends the writer does so here.
void on_output_error(int error);

} // namespace platform_system

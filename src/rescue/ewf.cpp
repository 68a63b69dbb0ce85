// An EWF image (EnCase's .E01 and its further segment files), read in place through libewf,
// which the build finds as optional: DOV_HAVE_EWF says whether it did. A chunk whose checksum is
// wrong, and the sectors that could not be read when the image was made, fail to read.
#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "rescue/container.hpp"

#if DOV_HAVE_EWF
#include <libewf.h>
#endif

namespace {

#if DOV_HAVE_EWF
// The library's message, on one line, and the error freed.
std::string message_of(libewf_error_t** error) {
    char text[512] = "";
    if (*error != nullptr) libewf_error_sprint(*error, text, sizeof text);
    libewf_error_free(error);
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.empty() ? "libewf gave no reason" : line;
}

libewf_handle_t* handle_of(const container* c) {
    return static_cast<libewf_handle_t*>(c->ewf);
}

void add_bad(container* c, uint64_t start, uint64_t end, int reason) {
    c->bad.push_back({start, end, reason});
    std::sort(c->bad.begin(), c->bad.end(),
              [](const bad_range& a, const bad_range& b) { return a.start < b.start; });
}

// The checksum errors that libewf has found since the last look, as bad ranges: it finds them
// as it reads, and reads a chunk that fails as zeros.
void take_checksum_errors(container* c) {
    libewf_error_t* error = nullptr;
    uint32_t count = 0;
    if (libewf_handle_get_number_of_checksum_errors(handle_of(c), &count, &error) != 1) {
        libewf_error_free(&error);
        return;
    }
    uint32_t bytes_per_sector = 512;
    libewf_handle_get_bytes_per_sector(handle_of(c), &bytes_per_sector, &error);
    libewf_error_free(&error);
    for (; c->ewf_errors < count; ++c->ewf_errors) {
        uint64_t first = 0, sectors = 0;
        if (libewf_handle_get_checksum_error(handle_of(c), c->ewf_errors, &first, &sectors,
                                             &error) != 1) {
            libewf_error_free(&error);
            continue;
        }
        const uint64_t start = first * bytes_per_sector;
        add_bad(c, start, (first + sectors) * bytes_per_sector,
                read_failure_reason("the checksum of EWF chunk " +
                                    std::to_string(start / c->ewf_chunk) + " is wrong"));
    }
}
#endif

} // namespace

bool is_ewf(const uint8_t* head, size_t size) {
    // EWF version 1 (.E01, and .s01 of SMART), and version 2 (.Ex01).
    return (size >= 8 && std::memcmp(head, "EVF\x09\x0d\x0a\xff\x00", 8) == 0) ||
           (size >= 8 && std::memcmp(head, "EVF2\x0d\x0a\x81\x00", 8) == 0);
}

bool ewf_built() {
    return DOV_HAVE_EWF != 0;
}

#if DOV_HAVE_EWF

int open_ewf(const std::string& path, container* c) {
    c->kind = CONTAINER_EWF;
    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int count = 0;
    if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) !=
        1) {
        c->problem = "the segment files of the EWF image cannot be found: " + message_of(&error);
        return -1;
    }
    libewf_handle_t* handle = nullptr;
    if (libewf_handle_initialize(&handle, &error) != 1) {
        c->problem = message_of(&error);
        libewf_glob_free(names, count, nullptr);
        return -1;
    }
    c->ewf = handle;
    c->files.assign(names, names + count);
    const int opened = libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &error);
    libewf_glob_free(names, count, nullptr);
    if (opened != 1) {
        c->problem = "the EWF image cannot be opened: " + message_of(&error);
        return -1;
    }
    c->parts = static_cast<uint32_t>(count);
    size64_t size = 0;
    uint32_t bytes_per_sector = 512, sectors_per_chunk = 64;
    if (libewf_handle_get_media_size(handle, &size, &error) != 1 ||
        libewf_handle_get_bytes_per_sector(handle, &bytes_per_sector, &error) != 1 ||
        libewf_handle_get_sectors_per_chunk(handle, &sectors_per_chunk, &error) != 1 ||
        libewf_handle_set_read_zero_chunk_on_error(handle, 1, &error) != 1) {
        c->problem = "the EWF image cannot be read: " + message_of(&error);
        return -1;
    }
    c->size = size;
    c->ewf_chunk = static_cast<uint64_t>(bytes_per_sector) * sectors_per_chunk;
    // Sectors that the acquisition could not read stand in the image as zeros.
    uint32_t acquiry = 0;
    libewf_handle_get_number_of_acquiry_errors(handle, &acquiry, &error);
    libewf_error_free(&error);
    for (uint32_t i = 0; i < acquiry; ++i) {
        uint64_t first = 0, sectors = 0;
        if (libewf_handle_get_acquiry_error(handle, i, &first, &sectors, &error) != 1) {
            libewf_error_free(&error);
            continue;
        }
        add_bad(c, first * bytes_per_sector, (first + sectors) * bytes_per_sector,
                read_failure_reason("sectors " + std::to_string(first) + " to " +
                                    std::to_string(first + sectors - 1) +
                                    " could not be read when the EWF image was made"));
    }
    return 0;
}

uint32_t read_ewf(container* c, uint8_t* buffer, uint32_t count, uint64_t offset, int* reason) {
    const uint32_t allowed = before_bad(*c, offset, count, reason);
    uint32_t done = 0;
    // A chunk at a time, so that a chunk that fails costs only itself.
    while (done < allowed) {
        const uint64_t at = offset + done;
        const uint32_t piece = static_cast<uint32_t>(
            std::min<uint64_t>(allowed - done, c->ewf_chunk - at % c->ewf_chunk));
        libewf_error_t* error = nullptr;
        const ssize_t got = libewf_handle_read_random(handle_of(c), buffer + done, piece,
                                                      static_cast<off64_t>(at), &error);
        if (got < 0) {
            // One reason for the whole run, which is then told once.
            const uint64_t chunk = at / c->ewf_chunk;
            const std::string why = message_of(&error);
            if (c->ewf_run_reason == 0 || chunk < c->ewf_run_first || chunk > c->ewf_run_next) {
                c->ewf_run_reason = read_failure_reason("EWF chunks from " + std::to_string(chunk) +
                                                        " on cannot be read: " + why);
                c->ewf_run_first = c->ewf_run_next = chunk;
            }
            c->ewf_run_next = std::max(c->ewf_run_next, chunk + 1);
            *reason = c->ewf_run_reason;
            return done;
        }
        take_checksum_errors(c);
        int failed = 0;
        const uint32_t good = before_bad(*c, at, static_cast<uint32_t>(got), &failed);
        done += good;
        if (failed != 0) {
            *reason = failed;
            return done;
        }
        if (static_cast<uint32_t>(got) < piece) {
            *reason = read_failure_reason("the EWF image ends before its media size");
            return done;
        }
    }
    return done;
}

void close_ewf(container* c) {
    libewf_handle_t* handle = handle_of(c);
    if (handle == nullptr) return;
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    c->ewf = nullptr;
}

#else

int open_ewf(const std::string& /*path*/, container* c) {
    c->kind = CONTAINER_EWF;
    c->problem = "EWF images are not supported in this build";
    return -1;
}

uint32_t read_ewf(container* /*c*/, uint8_t* /*buffer*/, uint32_t /*count*/, uint64_t /*offset*/,
                  int* /*reason*/) {
    return 0;
}

void close_ewf(container* /*c*/) {}

#endif

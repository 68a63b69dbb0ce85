#include "rescue/source.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

namespace {

constexpr int SLOT_SOURCE = 3; // member.hpp has the others
constexpr uint32_t CHUNK = 256u << 10;
constexpr uint32_t HEAD = 16;              // enough for every magic
constexpr uint32_t CONTAINER_HEAD = 0x2B0; // a D88 header with its whole track table
// A D88 file is a floppy's, a megabyte or so: a header that claims much more is read as it is.
constexpr int64_t D88_LIMIT = 64 << 20;
constexpr const char* RESCUED = ": what came before it is rescued";
constexpr const char* TEMPORARY_HINT = "TMPDIR (TMP on Windows) names the folder for it";

alignas(64) uint8_t in_buffer[CHUNK];
alignas(64) uint8_t out_buffer[CHUNK];

// The input as it is read for the copy: a stream in order, a file or a device from its start.
struct reader {
    int16_t handle;
    bool stream;
    uint64_t offset = 0; // of the next byte to be read
    std::string problem; // set by a read that failed
};

// Bytes read into buffer; 0 at the end and after a read that failed.
uint32_t read_some(reader& r, uint8_t* buffer, uint32_t count) {
    const int32_t n =
        r.stream ? read_stream(r.handle, buffer, count) : read_file(r.handle, buffer, count);
    if (n < 0) {
        const bool counted = !r.stream && failed_reads().count > 0;
        const uint64_t at = counted ? static_cast<uint64_t>(failed_reads().offset) : r.offset;
        r.problem = "read error at " + std::to_string(at) + ": " +
                    error_text(counted ? failed_reads().code : platform_error);
        return 0;
    }
    r.offset += static_cast<uint32_t>(n);
    return static_cast<uint32_t>(n);
}

// Fills in_buffer from held on, to at least want bytes unless the input ends first.
uint32_t fill(reader& r, uint32_t held, uint32_t want) {
    while (held < want && r.problem.empty()) {
        const uint32_t n = read_some(r, in_buffer + held, CHUNK - held);
        if (n == 0) break;
        held += n;
    }
    return held;
}

// The temporary copy being written.
struct copy {
    int16_t handle;
    std::string path;
    uint64_t written = 0;
    int failure = 0;       // the reason of a write that failed, else 0
    bool progress = false; // shown on standard error, a terminal
    uint64_t drawn = 0;    // when it was last shown; 0: not yet
};

constexpr uint64_t PROGRESS_INTERVAL_NS = 100000000;

// A copy of a disk image can take minutes before the scan's own progress begins.
void show_progress(copy& c) {
    const uint64_t now = monotonic_ns();
    if (!c.progress || (c.drawn != 0 && now - c.drawn < PROGRESS_INTERVAL_NS)) return;
    print_error("\rcopied %s\033[K", size_text(c.written).c_str());
    c.drawn = now;
}

bool put(copy& c, const uint8_t* bytes, size_t count) {
    if (count == 0) return true;
    if (write_file(c.handle, bytes, static_cast<uint32_t>(count)) != static_cast<int32_t>(count)) {
        c.failure = platform_error;
        return false;
    }
    c.written += count;
    show_progress(c);
    return true;
}

// The input as it is, from the held bytes of in_buffer on. False when the copy failed.
bool copy_stream(reader& r, uint32_t held, copy& c) {
    for (;;) {
        if (!put(c, in_buffer, held)) return false;
        held = read_some(r, in_buffer, CHUNK);
        if (held == 0) return true;
    }
}

// The input decompressed, from the held bytes of in_buffer on; what is not whole is told in
// *problem. False when the copy failed.
bool decompress_stream(reader& r, compression kind, uint32_t held, copy& c, std::string* problem) {
    const std::string name = compression_name(kind);
    if (!decompress_begin(kind)) {
        *problem = "not enough memory to decompress the " + name + " data";
        return true;
    }
    uint64_t consumed = 0; // compressed bytes before in_buffer[used]
    uint32_t used = 0;
    bool end = false; // no more input
    for (;;) {
        if (used == held && !end) {
            used = 0;
            held = read_some(r, in_buffer, CHUNK);
            end = held == 0;
        }
        size_t took, made;
        const decompress_result result =
            decompress_step(in_buffer + used, held - used, end, out_buffer, CHUNK, &took, &made);
        used += static_cast<uint32_t>(took);
        consumed += took;
        if (!put(c, out_buffer, made)) break;
        if (result == DECOMPRESS_DAMAGED) {
            *problem = "damaged " + name + " data at offset " + std::to_string(consumed) + RESCUED;
            break;
        }
        if (result == DECOMPRESS_END) {
            // Another stream may follow (concatenated gzip members, bzip2 streams, zstd frames):
            // its magic begins what is left.
            std::memmove(in_buffer, in_buffer + used, held - used);
            held -= used;
            used = 0;
            held = fill(r, held, HEAD);
            if (held == 0) break;
            if (compression_of(in_buffer, held) == kind && decompress_begin(kind)) continue;
            *problem = "the bytes after the " + name + " data, from offset " +
                       std::to_string(consumed) + ", are not read";
            break;
        }
        if (took == 0 && made == 0 && (end || used < held)) {
            *problem = (used < held ? "damaged " + name + " data at offset "
                                    : "the " + name + " data ends early, at offset ") +
                       std::to_string(consumed) + RESCUED;
            break;
        }
    }
    decompress_end();
    if (c.failure != 0) return false;
    // A read error stops the data short: the read error is the message.
    if (!r.problem.empty()) *problem = r.problem;
    return true;
}

// The D88 disk in the file at path ("-": standard input, read through input), of length bytes,
// read into c: 0, or -1 with c->problem.
int open_d88(const char* path, int16_t input, int64_t length, container* c) {
    // Read again, as a part of the disk: the seam of failing reads is for the disk's offsets.
    const bool standard = std::strcmp(path, "-") == 0;
    const int16_t part = standard ? input : open_image_part(path);
    if (standard) seek_file(part, 0, SEEK_FROM_START);
    std::vector<uint8_t> file(static_cast<size_t>(length));
    uint32_t got = 0;
    while (part > 0 && got < file.size()) {
        const int32_t n =
            read_file(part, file.data() + got, static_cast<uint32_t>(file.size() - got));
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    if (!standard) close_file(part);
    if (got < file.size()) {
        c->problem = part < 0 ? error_text(platform_error)
                              : "the D88 file cannot all be read: read error at " +
                                    std::to_string(failed_reads().offset) + ": " +
                                    error_text(failed_reads().code);
        return -1;
    }
    read_d88(file.data(), file.size(), c);
    return 0;
}

// The container that the named file is, opened into c: 1 when it is none, 0 when it is one, -1
// with c->problem when it cannot be read. head holds the file's first held bytes.
int open_container(const char* path, bool split, const uint8_t* head, uint32_t held, int16_t input,
                   container* c) {
    if (is_ewf(head, held)) return std::strcmp(path, "-") == 0 ? 1 : open_ewf(path, c);
    const int64_t length = file_length(input);
    if (length <= D88_LIMIT && is_d88(head, held, static_cast<uint64_t>(length))) {
        if (open_d88(path, input, length, c) != 0) return -1;
        if (std::strcmp(path, "-") != 0) c->files.push_back(path);
        return 0;
    }
    // Standard input has no name for the other files of an image.
    if (std::strcmp(path, "-") == 0) return 1;
    return open_split(path, split, c);
}

// A D88 disk kept compressed (disk.d88.gz) or sent through a pipe is in the copy that was made
// of it, read as open_container reads a named one: 1 when the copy is none, 0 when it is one.
int open_copied_disk(const std::string& copy_path, const char* path, container* c) {
    const int16_t copied = open_archive(copy_path.c_str());
    if (copied < 0) return 1;
    const int64_t length = file_length(copied);
    uint8_t head[CONTAINER_HEAD];
    const int32_t held = read_file(copied, head, CONTAINER_HEAD);
    close_file(copied);
    if (held <= 0 || length > D88_LIMIT ||
        !is_d88(head, static_cast<uint32_t>(held), static_cast<uint64_t>(length)))
        return 1;
    if (open_d88(copy_path.c_str(), -1, length, c) != 0) return -1;
    if (std::strcmp(path, "-") != 0) c->files.push_back(path);
    return 0;
}

} // namespace

int open_source(const char* path, const source_options& how, rescue_source* s) {
    *s = rescue_source{};
    const bool standard = std::strcmp(path, "-") == 0;
    if (!standard) {
        const int reason = readable_file(path);
        if (reason != 0) {
            s->problem = error_text(reason);
            return -1;
        }
    }
    int16_t input = standard ? open_standard_input() : open_archive(path);
    if (input < 0) {
        s->problem = error_text(platform_error);
        return -1;
    }
    reader r{input, kind_of_input(input) == INPUT_STREAM, 0, ""};
    uint32_t held = fill(r, 0, r.stream ? HEAD : CONTAINER_HEAD);
    // A container needs its name, as its other files lie beside it; a D88 disk on standard input
    // has none.
    container& media = s->media;
    if (!how.raw && !r.stream) {
        const int found = open_container(path, how.split, in_buffer, held, input, &media);
        if (found < 0) {
            s->problem = media.problem;
            close_file(input);
            close_source(s);
            return -1;
        }
        if (found == 0) {
            close_file(input);
            input = open_image(read_container, &media, media.size);
            if (input < 0) {
                s->problem = error_text(platform_error);
                close_source(s);
                return -1;
            }
            s->problem = media.problem;
            s->error = !media.problem.empty();
            r = reader{input, false, 0, ""};
            held = fill(r, 0, HEAD);
        }
    }
    const bool contained = media.kind != CONTAINER_NONE;
    const compression kind = how.raw ? COMPRESSION_NONE : compression_of(in_buffer, held);
    if (kind == COMPRESSION_NONE && !r.stream) {
        // Read in place, from its start again.
        seek_file(input, 0, SEEK_FROM_START);
        s->scan = input;
        s->second = contained  ? open_image(read_container, &media, media.size)
                    : standard ? open_standard_input()
                               : open_archive(path);
        if (s->second < 0) {
            s->problem = error_text(platform_error);
            close_source(s);
            return -1;
        }
        s->size = static_cast<uint64_t>(file_length(input));
        return 0;
    }
    if (kind != COMPRESSION_NONE && !compression_built(kind)) {
        s->problem = std::string(compression_name(kind)) +
                     "-compressed input is not supported in this build";
        close_file(input);
        close_source(s);
        return -1;
    }

    copy c{create_temporary(&s->temporary), "", 0, 0, how.progress, 0};
    if (c.handle < 0) {
        s->problem = "no temporary copy could be made: " + error_text(platform_error) + "; " +
                     TEMPORARY_HINT;
        close_file(input);
        close_source(s);
        return -1;
    }
    c.path = s->temporary;
    watch_temporary(SLOT_SOURCE, FOLDER_CURRENT, c.path.c_str());
    std::string problem;
    const bool copied = kind == COMPRESSION_NONE ? copy_stream(r, held, c)
                                                 : decompress_stream(r, kind, held, c, &problem);
    if (kind == COMPRESSION_NONE) problem = r.problem;
    // A container's own message (a D88 track cut short) comes first.
    if (s->problem.empty()) s->problem = problem;
    if (c.drawn != 0) print_error("\r\033[K");
    close_file(c.handle);
    close_file(input);
    if (!copied) {
        const std::string file = path_file_part(c.path);
        const std::string folder = c.path.substr(0, c.path.size() - file.size() - 1);
        s->problem = "the temporary copy in " + (folder.empty() ? "/" : folder) +
                     " could not be written: " + error_text(c.failure) + "; " + TEMPORARY_HINT;
        close_source(s);
        return -1;
    }
    // The container is read no more: the copy holds all of its media.
    close_container(&media);
    media.bad.clear();
    s->kind = kind;
    s->size = c.written;
    s->error = !s->problem.empty();
    const int disk = how.raw || contained ? 1 : open_copied_disk(c.path, path, &media);
    if (disk < 0) {
        s->problem = media.problem;
        close_source(s);
        return -1;
    }
    s->disk_in_copy = disk == 0;
    if (s->disk_in_copy) {
        if (s->problem.empty()) s->problem = media.problem;
        s->error = !s->problem.empty();
        s->scan = open_image(read_container, &media, media.size);
        s->second = s->scan < 0 ? -1 : open_image(read_container, &media, media.size);
    } else {
        s->scan = open_archive(c.path.c_str());
        s->second = s->scan < 0 ? -1 : open_archive(c.path.c_str());
    }
    if (s->second < 0) {
        s->problem = error_text(platform_error);
        close_source(s);
        return -1;
    }
    return 0;
}

const disk_sector* source_sector(const rescue_source& s, uint64_t offset) {
    // A compressed image inside a disk has offsets of its own.
    if (s.media.kind != CONTAINER_D88 || (s.kind != COMPRESSION_NONE && !s.disk_in_copy))
        return nullptr;
    return sector_at(s.media, offset);
}

void close_source(rescue_source* s) {
    close_file(s->scan);
    close_file(s->second);
    s->scan = s->second = -1;
    close_container(&s->media);
    if (s->temporary.empty()) return;
    remove_entry(FOLDER_CURRENT, s->temporary.c_str());
    watch_temporary(SLOT_SOURCE, FOLDER_CURRENT, nullptr);
    s->temporary.clear();
}

std::string source_base_name(const std::string& path) {
    if (path == "-") return "stdin";
    const std::string part = path_file_part(path);
    // "\\.\E:" (a volume on Windows) ends in its separator.
    return part.empty() && path.size() > 1 ? path_file_part(path.substr(0, path.size() - 1)) : part;
}

std::string size_text(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

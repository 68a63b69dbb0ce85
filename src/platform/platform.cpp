// The services that do not depend on the operating system: the handle table, the archive read
// buffer, the console output blocks and the archive-name rules. The system parts are posix.cpp
// and win32.cpp.
#include "platform/platform.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

using namespace platform_system;

int platform_error = 0;

namespace {

constexpr int MAX_HANDLES = 16;
constexpr uint32_t READ_BUFFER_SIZE = 65536;

struct reader; // the state of a handle that reads ahead, with its thread

struct open_file {
    bool in_use = false;
    bool is_archive = false;
    intptr_t system_file = -1;
    const uint8_t* memory = nullptr; // an in-memory archive, or null
    image_reader image = nullptr;    // an image that this procedure reads, or null
    void* image_context = nullptr;
    int64_t memory_size = 0;  // of an archive in memory or an image
    bool seamless = false;    // a part of an image: the seam applies to the image
    file_identity identity;   // of an archive on disk, so that it is never overwritten
    int64_t position = 0;     // logical position of the program's next read
    int64_t known_size = 0;   // the file's size when last looked at
    int64_t buffer_start = 0; // file offset of buffer[0]
    uint32_t buffer_length = 0;
    std::vector<uint8_t> buffer;
    uint32_t block_size = 0; // of read_block, once the handle reads ahead
    int64_t block_next = 0;  // file offset of the next block of an archive in memory
    reader* ahead = nullptr; // the thread of a file that reads ahead
    int16_t shares = 0;      // the handle whose blocks read_file takes bytes from, or 0
};

open_file files[MAX_HANDLES + 1]; // index 0 stays unused: handle 0 means "no file"

open_file* file_of(int16_t handle) {
    if (handle <= 0 || handle > MAX_HANDLES || !files[handle].in_use) return nullptr;
    return &files[handle];
}

void stop_reading_ahead(open_file& f);

// ---- archive search ----

int fold(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// "*" covers any run of characters, "?" any one. On a mismatch only the last "*" is retried one
// character further on: an earlier "*" could only cover less, so the match takes linear steps
// per "*" instead of backtracking through every way of splitting the name.
bool glob_match(const char* name, const char* pattern) {
    const char* star = nullptr; // the last "*" of the pattern met so far
    const char* resume = name;  // where the name goes on when that "*" covers one more character
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' &&
                   (*pattern == '?' || fold(static_cast<unsigned char>(*pattern)) ==
                                           fold(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// ---- formatting ----

// Whether every conversion in format is d, i, u, c, s or %, with no flag, width or precision,
// and d, i and u with the length l or ll at most.
bool is_plain(const char* format) {
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
        ++p;
        const bool sized = *p == 'l';
        if (sized) p += p[1] == 'l' ? 2 : 1;
        if (*p == '\0' || std::strchr(sized ? "diu" : "diucs%", *p) == nullptr) return false;
    }
    return true;
}

template <typename T> bool put_number(char*& out, char* end, T value) {
    std::to_chars_result r = std::to_chars(out, end, value);
    out = r.ptr;
    return r.ec == std::errc{};
}

// The text of a format that is_plain accepts, terminated; -1 when it needs size bytes or more, or
// is left to the C library.
__attribute__((format(printf, 3, 0))) int plain_text(char* out, size_t size, const char* format,
                                                     va_list args) {
    char* const start = out;
    char* const end = out + size - 1; // the terminator's place
    for (const char* p = format; *p != '\0'; ++p) {
        bool fits = true;
        if (*p != '%' || *++p == '%') { // a character of the text, or "%%"
            fits = out < end;
            if (fits) *out++ = *p;
        } else if (*p == 'c') {
            fits = out < end;
            if (fits) *out++ = static_cast<char>(va_arg(args, int));
        } else if (*p == 's') {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) return -1; // the C library shows it as "(null)"
            const size_t n = std::strlen(text);
            fits = n <= static_cast<size_t>(end - out);
            if (fits) out = std::copy_n(text, n, out);
        } else {
            const char c = *p;
            const int longs = c == 'l' ? (p[1] == 'l' ? 2 : 1) : 0;
            p += longs;
            const bool sign = *p != 'u';
            if (longs == 2)
                fits = sign ? put_number(out, end, va_arg(args, long long))
                            : put_number(out, end, va_arg(args, unsigned long long));
            else if (longs == 1)
                fits = sign ? put_number(out, end, va_arg(args, long))
                            : put_number(out, end, va_arg(args, unsigned long));
            else
                fits = sign ? put_number(out, end, va_arg(args, int))
                            : put_number(out, end, va_arg(args, unsigned));
        }
        if (!fits) return -1;
    }
    *out = '\0';
    return static_cast<int>(out - start);
}

// ---- console output ----

constexpr size_t OUTPUT_BLOCK = 512;

struct output_stream {
    output_target target;
    int terminal = -1; // unknown until the first print
    bool failed = false;
    size_t fill = 0;
    char block[OUTPUT_BLOCK] = {};
};

output_stream standard_output{TO_OUTPUT};
output_stream standard_error{TO_ERROR};

void stream_flush(output_stream& s) {
    int error = s.failed ? 0 : write_stream(s.target, s.block, s.fill);
    s.fill = 0;
    if (error == 0 || &s == &standard_error) return; // nowhere to report a failing error stream
    on_output_error(error);
    // Later output is dropped: the results are already incomplete, and one message says so.
    s.failed = true;
    std::string message =
        std::string(program_name) + ": error writing standard output: " + error_text(error) + "\n";
    write_stream(TO_ERROR, message.data(), message.size());
}

void stream_put(output_stream& s, const char* text, size_t length) {
    if (s.terminal < 0) s.terminal = is_terminal(s.target) ? 1 : 0;
    while (length > 0) {
        size_t n = std::min(length, OUTPUT_BLOCK - s.fill);
        std::memcpy(s.block + s.fill, text, n);
        s.fill += n;
        text += n;
        length -= n;
        if (s.fill == OUTPUT_BLOCK) stream_flush(s);
    }
    if (s.terminal) stream_flush(s);
}

__attribute__((format(printf, 2, 0))) void stream_vprint(output_stream& s, const char* format,
                                                         va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int n = format_text(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        stream_put(s, small, static_cast<size_t>(n));
    } else {
        std::vector<char> large(static_cast<size_t>(n) + 1);
        format_text(large.data(), large.size(), format, again);
        stream_put(s, large.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

} // namespace

int format_text(char* out, size_t size, const char* format, va_list args) {
    if (size > 0 && is_plain(format)) {
        va_list copy;
        va_copy(copy, args);
        int n = plain_text(out, size, format, copy);
        va_end(copy);
        if (n >= 0) return n;
    }
    return std::vsnprintf(out, size, format, args);
}

namespace platform_system {

const char* program_name = "dov";

int16_t free_handle() {
    for (int16_t h = 1; h <= MAX_HANDLES; ++h)
        if (!files[h].in_use) return h;
    return -1;
}

void take_archive(int16_t handle, intptr_t system_file, file_identity identity) {
    open_file& f = files[handle];
    f = open_file{};
    f.in_use = f.is_archive = true;
    f.system_file = system_file;
    f.identity = identity;
    f.buffer.resize(READ_BUFFER_SIZE);
}

void take_output(int16_t handle, intptr_t system_file) {
    open_file& f = files[handle];
    f = open_file{};
    f.in_use = true;
    f.system_file = system_file;
}

bool is_open_archive(file_identity identity) {
    for (const open_file& f : files)
        if (f.in_use && f.is_archive && f.memory == nullptr && f.image == nullptr &&
            f.identity.volume == identity.volume && f.identity.index == identity.index)
            return true;
    return false;
}

// As on DOS, a final ".*" also matches a name without an extension, so "*.*" matches every name.
bool search_match(const std::string& name, const std::string& pattern) {
    if (glob_match(name.c_str(), pattern.c_str())) return true;
    size_t n = pattern.size();
    return n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 &&
           glob_match(name.c_str(), pattern.substr(0, n - 2).c_str());
}

void put_output(const char* text, size_t length) {
    stream_put(standard_output, text, length);
}

} // namespace platform_system

int find_next(find_record* record) {
    if (record->next >= record->matches.size()) return -1;
    // As on DOS the record holds the name without its directory, and the program puts its own
    // directory prefix (cut at "\\", "/" or ":") in front; a name that holds those characters
    // here must lose the same part.
    const std::string& found = record->matches[record->next++];
    size_t cut = record->strip ? found.find_last_of("\\:") : std::string::npos;
    record->name = cut == std::string::npos ? found : found.substr(cut + 1);
    return 0;
}

int16_t open_memory(const uint8_t* data, uint32_t size) {
    int16_t h = free_handle();
    if (h < 0) return -1;
    open_file& f = files[h];
    f = open_file{};
    f.in_use = f.is_archive = true;
    f.memory = data;
    f.memory_size = size;
    return h;
}

int16_t open_image(image_reader read, void* context, uint64_t size) {
    int16_t h = free_handle();
    if (h < 0) return -1;
    open_file& f = files[h];
    f = open_file{};
    f.in_use = f.is_archive = true;
    f.image = read;
    f.image_context = context;
    f.memory_size = static_cast<int64_t>(size);
    return h;
}

int16_t open_image_part(const char* path) {
    const int16_t h = open_archive(path);
    if (h > 0) files[h].seamless = true;
    return h;
}

namespace {

std::vector<std::string> reasons; // the texts of read_failure_reason, by code
constexpr int FIRST_REASON = -100;

} // namespace

int read_failure_reason(const std::string& text) {
    size_t i = 0;
    while (i < reasons.size() && reasons[i] != text) ++i;
    if (i == reasons.size()) reasons.push_back(text);
    return FIRST_REASON - static_cast<int>(i);
}

const char* platform_system::reason_text(int code) {
    const int64_t i = static_cast<int64_t>(FIRST_REASON) - code;
    return code <= FIRST_REASON && i < static_cast<int64_t>(reasons.size())
               ? reasons[static_cast<size_t>(i)].c_str()
               : nullptr;
}

void close_file(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr) return;
    stop_reading_ahead(*f);
    for (open_file& other : files)
        if (other.shares == handle) other.shares = 0;
    if (f->memory == nullptr && f->image == nullptr) close_system_file(f->system_file);
    *f = open_file{};
}

namespace {

constexpr int64_t READ_SECTOR = 512; // the unit in which a failing device loses data
read_failures failures;
read_failures recovered; // reads that failed and gave every byte when read again
struct failing_range {
    int64_t start, end;
    bool transient; // fails only reads of more than a sector, so that a read again gives all
};
std::vector<failing_range> failing;
bool failing_read = false; // the environment has been read

void read_failing_from_environment() {
    failing_read = true;
    const char* text = std::getenv("DOV_FAIL_READS");
    for (const char* p = text; p != nullptr && *p != '\0';) {
        char* end;
        const long long start = std::strtoll(p, &end, 10);
        if (*end != '+') return;
        const long long length = std::strtoll(end + 1, &end, 10);
        const bool transient = *end == '~';
        if (transient) ++end;
        fail_reads(start, length, transient);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return;
    }
}

bool touches(const std::vector<failing_range>& ranges, uint32_t count, int64_t offset) {
    for (const failing_range& r : ranges)
        if (offset < r.end && offset + count > r.start && !(r.transient && count <= READ_SECTOR))
            return true;
    return false;
}

// Whether the seam fails a read of count bytes at offset, with platform_error set when it does.
bool seam_fails(uint32_t count, int64_t offset) {
    if (!failing_read) read_failing_from_environment();
    if (!touches(failing, count, offset)) return false;
    platform_error = read_error_code();
    return true;
}

// A read of the file that fails where the seam says, else the system's.
int64_t read_or_fail(const open_file& f, void* buffer, uint32_t count, int64_t offset) {
    if (!f.seamless && seam_fails(count, offset)) return -1;
    return read_at(f.system_file, buffer, count, offset);
}

// Bytes of a read at offset, left bytes long, up to the end of offset's sector.
uint32_t to_sector_end(int64_t offset, uint32_t left) {
    return static_cast<uint32_t>(std::min<int64_t>(left, READ_SECTOR - offset % READ_SECTOR));
}

// Of count bytes of an archive in memory at offset, where the seam fails a read, those before
// the first sector that it fails, as a failing device gives them.
uint32_t readable_in_memory(uint32_t count, int64_t offset) {
    uint32_t good = 0;
    for (;;) {
        const uint32_t piece = to_sector_end(offset + good, count - good);
        if (seam_fails(piece, offset + good)) return good;
        good += piece;
    }
}

// A failing device still gives the sectors before its bad one: they are read one at a time into
// out, until one fails (then *failed) or count bytes or the end are reached. Bytes read.
uint32_t read_sectors(const open_file& f, uint8_t* out, uint32_t count, int64_t offset,
                      bool* failed) {
    *failed = false;
    uint32_t got = 0;
    while (got < count) {
        const int64_t at = offset + got;
        const int64_t n = read_or_fail(f, out + got, to_sector_end(at, count - got), at);
        if (n < 0) *failed = true;
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    return got;
}

// ---- reading ahead ----

// Two threads read the blocks in turn, each examining what it read while the bytes are in its
// own cache: one thread's copy from the page cache and the caller's reading of the copy, on two
// cores, cost more than the reading alone, and two such threads keep up with the disk. The caller
// holds one block and the others are read or waiting, so memory stays at four blocks whatever
// the file's size.
constexpr int READERS = 2;
constexpr int AHEAD_BLOCKS = 2 * READERS; // block n is in slot n % AHEAD_BLOCKS, thread n % READERS
constexpr size_t BLOCK_ALIGNMENT = 4096;  // a device reads into memory aligned to its sector

// A block is a thread's while FILLING and the caller's otherwise. It changes hands only with
// the reader's lock held, and the threads look at no block but through that lock.
enum block_state : uint8_t { BLOCK_FREE, BLOCK_FILLING, BLOCK_FILLED, BLOCK_HELD };

struct ahead_block {
    uint8_t* bytes = nullptr;
    void* notes = nullptr; // the examiner's, of this block
    int64_t offset = 0;
    uint32_t count = 0; // bytes read
    int error = 0;      // of a read that failed after count bytes, else 0
    bool examined = false;
    block_state state = BLOCK_FREE;
};

struct reader {
    sequential_file file;
    uint32_t size = 0;
    int64_t start = 0;
    block_examiner examiner{};
    // The seam's ranges as they were when the reading began: the threads read their own copy.
    std::vector<failing_range> failing;
    int failing_code = 0;
    std::mutex lock;
    std::condition_variable changed;
    ahead_block blocks[AHEAD_BLOCKS];
    int next_taken = 0; // the block that read_block hands out next
    int held = -1;      // the block that the caller holds, or -1
    bool stop = false;  // the handle is being closed
    int ended = 0;      // threads that have read the file's end and gone
    std::thread threads[READERS];
};

// A thread: every READERS-th block from its first, each as soon as the caller has given its slot
// back. A thread that meets the end stops; the blocks after it are the other thread's, which
// meets the end there too.
void read_ahead_loop(reader* r, int first) {
    std::unique_lock<std::mutex> hold(r->lock);
    for (int64_t n = first;; n += READERS) {
        ahead_block& b = r->blocks[n % AHEAD_BLOCKS];
        r->changed.wait(hold, [r, &b] { return r->stop || b.state == BLOCK_FREE; });
        if (r->stop) return;
        b.state = BLOCK_FILLING;
        hold.unlock();
        const int64_t offset = r->start + n * r->size;
        uint32_t got = 0;
        int error = 0;
        // A read of a device may stop short before a bad sector: only 0 is the end.
        while (got < r->size) {
            if (touches(r->failing, r->size - got, offset + got)) {
                error = r->failing_code;
                break;
            }
            const int64_t n_read =
                read_sequential(r->file, b.bytes + got, r->size - got, offset + got, &error);
            if (n_read <= 0) break;
            got += static_cast<uint32_t>(n_read);
        }
        const bool whole = error == 0 && got == r->size;
        if (whole && r->examiner.examine != nullptr) r->examiner.examine(b.bytes, got, b.notes);
        hold.lock();
        b.offset = offset;
        b.count = got;
        b.error = error;
        b.examined = whole && r->examiner.examine != nullptr;
        b.state = BLOCK_FILLED;
        r->changed.notify_all();
        if (error == 0 && got < r->size) {
            ++r->ended;
            return;
        }
    }
}

void stop_reading_ahead(open_file& f) {
    reader* r = f.ahead;
    if (r == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stop = true;
    }
    r->changed.notify_all();
    for (std::thread& t : r->threads)
        if (t.joinable()) t.join();
    close_sequential(r->file);
    for (ahead_block& b : r->blocks) {
        ::operator delete (b.bytes, std::align_val_t{BLOCK_ALIGNMENT});
        ::operator delete(b.notes);
    }
    delete r;
    f.ahead = nullptr;
}

// Bytes at the handle's position, up to count, that the handle it shares with holds in a block
// read whole, copied to out; 0 when none holds them.
uint32_t shared_bytes(const open_file& f, uint8_t* out, uint32_t count) {
    const open_file* from = file_of(f.shares);
    if (from == nullptr || from->ahead == nullptr) return 0;
    reader& r = *from->ahead;
    std::lock_guard<std::mutex> hold(r.lock);
    for (const ahead_block& b : r.blocks) {
        if ((b.state != BLOCK_FILLED && b.state != BLOCK_HELD) || b.error != 0 ||
            f.position < b.offset || f.position >= b.offset + b.count)
            continue;
        const auto n =
            static_cast<uint32_t>(std::min<int64_t>(count, b.offset + b.count - f.position));
        std::memcpy(out, b.bytes + (f.position - b.offset), n);
        return n;
    }
    return 0;
}

// Of count bytes of an image at offset, into out: those before the first sector that the seam
// fails or the first byte that the image's reader cannot give, the failure counted as a device's.
int32_t read_image(open_file& f, uint8_t* out, uint32_t count, int64_t at) {
    const int64_t left = std::max<int64_t>(0, f.memory_size - at);
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, left));
    if (n == 0) return 0;
    int reason = 0;
    if (seam_fails(n, at)) {
        reason = platform_error;
        n = readable_in_memory(n, at);
    }
    // The image's own failure lies before the seam's, or it would not have been reached.
    int own = 0;
    const uint32_t got =
        n > 0 ? f.image(f.image_context, out, n, static_cast<uint64_t>(at), &own) : 0;
    if (own != 0) reason = own;
    if (reason == 0) return static_cast<int32_t>(got);
    failures = {failures.count + 1, at + got, reason};
    return got > 0 ? static_cast<int32_t>(got) : -1;
}

// The next block of an image, read when it is asked for into the handle's buffer.
int32_t image_block(open_file& f, const uint8_t** bytes) {
    const int64_t at = f.block_next;
    f.block_next += f.block_size;
    *bytes = f.buffer.data();
    return read_image(f, f.buffer.data(), f.block_size, at);
}

// The next block of an archive in memory, where the seam's failures are met as a file's are.
int32_t memory_block(open_file& f, const uint8_t** bytes) {
    const int64_t at = f.block_next;
    f.block_next += f.block_size;
    const int64_t left = std::max<int64_t>(0, f.memory_size - at);
    const auto n = static_cast<uint32_t>(std::min<int64_t>(f.block_size, left));
    *bytes = f.memory + (n > 0 ? at : 0);
    if (n == 0 || !seam_fails(n, at)) return static_cast<int32_t>(n);
    const uint32_t good = readable_in_memory(n, at);
    if (good == n) {
        recovered = {recovered.count + 1, at, platform_error};
        return static_cast<int32_t>(n);
    }
    failures = {failures.count + 1, at + good, platform_error};
    return good > 0 ? static_cast<int32_t>(good) : -1;
}

} // namespace

read_failures failed_reads() {
    return failures;
}

read_failures recovered_reads() {
    return recovered;
}

void fail_reads(int64_t start, int64_t length, bool transient) {
    if (length > 0) failing.push_back({start, start + length, transient});
}

void stop_failing_reads() {
    failing.clear();
}

int32_t read_file(int16_t handle, void* buffer, uint32_t count) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    if (f->image != nullptr) {
        const int32_t got = read_image(*f, out, count, f->position);
        if (got > 0) f->position += got;
        return got;
    }
    if (f->memory != nullptr) {
        int64_t left = std::max<int64_t>(0, f->memory_size - f->position);
        uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, left));
        // As a failing device's: the sectors before the first that fails are given.
        if (n > 0 && seam_fails(n, f->position)) {
            const uint32_t good = readable_in_memory(n, f->position);
            std::memcpy(out, f->memory + f->position, good);
            if (good == n) recovered = {recovered.count + 1, f->position, platform_error};
            f->position += good;
            if (good == n) return static_cast<int32_t>(n);
            failures = {failures.count + 1, f->position, platform_error};
            return good > 0 ? static_cast<int32_t>(good) : -1;
        }
        if (n > 0) std::memcpy(out, f->memory + f->position, n);
        f->position += n;
        return static_cast<int32_t>(n);
    }
    uint32_t done = 0;
    while (done < count) {
        int64_t offset = f->position - f->buffer_start;
        if (offset >= 0 && offset < f->buffer_length) {
            uint32_t n = std::min(count - done, f->buffer_length - static_cast<uint32_t>(offset));
            std::memcpy(out + done, f->buffer.data() + offset, n);
            done += n;
            f->position += n;
            continue;
        }
        uint32_t want = count - done;
        bool direct = want >= READ_BUFFER_SIZE / 16; // large reads need no second copy
        uint8_t* target = direct ? out + done : f->buffer.data();
        uint32_t size = direct ? want : READ_BUFFER_SIZE;
        int64_t n = shared_bytes(*f, target, size);
        if (n == 0) n = read_or_fail(*f, target, size, f->position);
        if (n < 0) {
            // What can be read of the request is given, and the failure is the bad sector's.
            bool failed;
            const int64_t at = f->position;
            const uint32_t got = read_sectors(*f, out + done, want, f->position, &failed);
            done += got;
            f->position += got;
            // Only a read again of all that failed tells that the device gave it whole.
            if (!failed && got == size) recovered = {recovered.count + 1, at, platform_error};
            if (failed) {
                failures = {failures.count + 1, f->position, platform_error};
                return done > 0 ? static_cast<int32_t>(done) : -1;
            }
            if (got < want) break; // the end came first
            continue;
        }
        if (n == 0) break;
        if (direct) {
            done += static_cast<uint32_t>(n);
            f->position += n;
        } else {
            f->buffer_start = f->position;
            f->buffer_length = static_cast<uint32_t>(n);
        }
    }
    return static_cast<int32_t>(done);
}

bool read_ahead(int16_t handle, uint32_t block_size, const block_examiner* examiner) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive || f->block_size != 0 || block_size == 0 ||
        block_size % BLOCK_ALIGNMENT != 0)
        return false;
    if (f->memory != nullptr || f->image != nullptr) {
        if (f->image != nullptr) f->buffer.resize(block_size);
        f->block_size = block_size;
        f->block_next = f->position;
        return true;
    }
    if (kind_of(f->system_file) == INPUT_STREAM) return false;
    if (!failing_read) read_failing_from_environment();
    auto* r = new reader;
    if (!open_sequential(f->system_file, &r->file)) {
        delete r;
        return false;
    }
    r->size = block_size;
    r->start = f->position;
    r->failing = failing;
    r->failing_code = read_error_code();
    if (examiner != nullptr) r->examiner = *examiner;
    for (ahead_block& b : r->blocks) {
        b.bytes =
            static_cast<uint8_t*>(::operator new (block_size, std::align_val_t{BLOCK_ALIGNMENT}));
        if (r->examiner.examine != nullptr) b.notes = ::operator new(r->examiner.notes_size);
    }
    f->ahead = r;
    try {
        for (int k = 0; k < READERS; ++k) r->threads[k] = std::thread(read_ahead_loop, r, k);
    } catch (const std::system_error&) {
        stop_reading_ahead(*f); // no thread to be had: the handle reads as before
        return false;
    }
    f->block_size = block_size;
    return true;
}

int32_t read_block(int16_t handle, const uint8_t** bytes, const void** notes) {
    open_file* f = file_of(handle);
    if (notes != nullptr) *notes = nullptr;
    if (f == nullptr || f->block_size == 0) return -1;
    if (f->memory != nullptr) return memory_block(*f, bytes);
    if (f->image != nullptr) return image_block(*f, bytes);
    reader& r = *f->ahead;
    ahead_block* b;
    {
        std::unique_lock<std::mutex> hold(r.lock);
        if (r.held >= 0) {
            r.blocks[r.held].state = BLOCK_FREE;
            r.held = -1;
            r.changed.notify_all();
        }
        b = &r.blocks[r.next_taken];
        r.changed.wait(hold, [&r, b] { return b->state == BLOCK_FILLED || r.ended == READERS; });
        if (b->state != BLOCK_FILLED) return 0;
        b->state = BLOCK_HELD;
        r.held = r.next_taken;
        r.next_taken = (r.next_taken + 1) % AHEAD_BLOCKS;
    }
    *bytes = b->bytes;
    if (notes != nullptr && b->examined) *notes = b->notes;
    if (b->error == 0) return static_cast<int32_t>(b->count);
    // A read that failed is tried again here, a sector at a time, where failures are counted.
    bool failed;
    b->count +=
        read_sectors(*f, b->bytes + b->count, r.size - b->count, b->offset + b->count, &failed);
    if (!failed) {
        recovered = {recovered.count + 1, b->offset, b->error};
        return static_cast<int32_t>(b->count);
    }
    failures = {failures.count + 1, b->offset + b->count, platform_error};
    return b->count > 0 ? static_cast<int32_t>(b->count) : -1;
}

void share_blocks(int16_t handle, int16_t reader_handle) {
    open_file* f = file_of(handle);
    if (f != nullptr && file_of(reader_handle) != nullptr) f->shares = reader_handle;
}

input_kind kind_of_input(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr || f->memory != nullptr || f->image != nullptr) return INPUT_FILE;
    return kind_of(f->system_file);
}

int32_t read_stream(int16_t handle, void* buffer, uint32_t count) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive || f->memory != nullptr || f->image != nullptr) return -1;
    int64_t n = read_next(f->system_file, buffer, count);
    if (n > 0) f->position += n;
    return static_cast<int32_t>(n);
}

int32_t write_file(int16_t handle, const void* buffer, uint32_t count) {
    open_file* f = file_of(handle);
    if (f == nullptr || f->is_archive) return -1;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        int64_t n = write_some(f->system_file, in + done, count - done);
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done == 0 && count > 0 ? -1 : static_cast<int32_t>(done);
}

void seek_file(int16_t handle, int64_t offset, seek_origin origin) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive) return;
    int64_t target = origin == SEEK_FROM_START ? offset : f->position + offset;
    if (target >= 0) f->position = target;
}

int32_t tell_file(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(f->position));
}

int64_t tell_position(int16_t handle) {
    open_file* f = file_of(handle);
    return f == nullptr ? -1 : f->position;
}

int64_t file_length(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr) return -1;
    if (f->memory != nullptr || f->image != nullptr) return f->memory_size;
    return size_of(f->system_file);
}

int state_of_file(int16_t handle, file_state* state) {
    open_file* f = file_of(handle);
    if (f == nullptr) return -1;
    // An image's files are its reader's: the image itself keeps its size.
    if (f->memory != nullptr || f->image != nullptr) {
        *state = {f->memory_size, 0};
        return 0;
    }
    *state = {size_of(f->system_file), modified_of(f->system_file)};
    return state->size < 0 || state->modified == INT64_MIN ? -1 : 0;
}

int at_eof(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive) return -1;
    if (f->memory != nullptr || f->image != nullptr) return f->position == f->memory_size ? 1 : 0;
    // Below the size last seen the answer is "not yet": a file that has shrunk since then makes
    // the next read bring nothing, which every caller also takes as the end.
    if (f->position < f->known_size) return 0;
    int64_t size = size_of(f->system_file);
    if (size < 0) return -1;
    f->known_size = size;
    return f->position == size ? 1 : 0;
}

void print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    stream_vprint(standard_output, format, args);
    va_end(args);
}

void print_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    stream_vprint(standard_error, format, args);
    va_end(args);
}

void flush_output() {
    stream_flush(standard_output);
    stream_flush(standard_error);
}

int output_failed() {
    return standard_output.failed ? 1 : 0;
}

void exit_program(int status) {
    flush_output();
    std::exit(status & 0xFF);
}

std::string whole_utf8(utf8_carry* carry, const char* text, size_t length) {
    std::string whole(carry->bytes, carry->length);
    whole.append(text, length);
    // A lead byte among the last three, with fewer bytes behind it than it announces, starts a
    // character still to come; any other byte ends the text as it stands.
    size_t end = whole.size();
    for (size_t back = 1; back <= 3 && back <= whole.size(); ++back) {
        auto byte = static_cast<unsigned char>(whole[whole.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (byte < 0xF8 && needs > back) end = whole.size() - back;
        break;
    }
    carry->length = whole.size() - end;
    std::memcpy(carry->bytes, whole.data() + end, carry->length);
    whole.erase(end);
    return whole;
}

std::string visible(const char* text) {
    std::string shown(text);
    for (char& c : shown) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}

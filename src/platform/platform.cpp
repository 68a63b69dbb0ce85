#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int platform_error = 0;

namespace {

constexpr int MAX_HANDLES = 16;
constexpr uint32_t READ_BUFFER_SIZE = 65536;

struct open_file {
    bool in_use = false;
    bool is_archive = false;
    int fd = -1;
    const uint8_t* memory = nullptr; // an in-memory archive, or null
    int64_t memory_size = 0;
    dev_t device = 0; // identity of an archive on disk, so that it is never overwritten
    ino_t inode = 0;
    int64_t position = 0;     // logical position of the program's next read
    int64_t known_size = 0;   // the file's size when last looked at
    int64_t buffer_start = 0; // file offset of buffer[0]
    uint32_t buffer_length = 0;
    std::vector<uint8_t> buffer;
};

open_file files[MAX_HANDLES + 1]; // index 0 stays unused: handle 0 means "no file"

open_file* file_of(int16_t handle) {
    if (handle <= 0 || handle > MAX_HANDLES || !files[handle].in_use) return nullptr;
    return &files[handle];
}

int16_t free_handle() {
    for (int16_t h = 1; h <= MAX_HANDLES; ++h)
        if (!files[h].in_use) return h;
    return -1;
}

bool is_open_archive(const struct stat& st) {
    for (const open_file& f : files)
        if (f.in_use && f.is_archive && f.memory == nullptr && f.device == st.st_dev &&
            f.inode == st.st_ino)
            return true;
    return false;
}

// A regular file that DOS would call read-only, or the archive being read: never replaced.
bool is_protected(const struct stat& st) {
    return S_ISREG(st.st_mode) && ((st.st_mode & S_IWUSR) == 0 || is_open_archive(st));
}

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

// As on DOS, a final ".*" also matches a name without an extension, so "*.*" matches every name.
bool search_match(const std::string& name, const std::string& pattern) {
    if (glob_match(name.c_str(), pattern.c_str())) return true;
    size_t n = pattern.size();
    return n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 &&
           glob_match(name.c_str(), pattern.substr(0, n - 2).c_str());
}

// ---- console output ----

constexpr size_t OUTPUT_BLOCK = 512;

struct output_stream {
    int fd;
    int terminal = -1; // unknown until the first print
    bool failed = false;
    size_t fill = 0;
    char block[OUTPUT_BLOCK] = {};
};

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};
const char* program_name = "dov";

// 0, or the errno of a write that failed.
int write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

void stream_flush(output_stream& s) {
    int error = s.failed ? 0 : write_all(s.fd, s.block, s.fill);
    s.fill = 0;
    if (error == 0 || &s == &standard_error) return; // nowhere to report a failing error stream
    if (error == EPIPE) {
        // The reader has gone: end as a program without a handler for the signal does.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
        _exit(128 + SIGPIPE);
    }
    // Later output is dropped: the results are already incomplete, and one message says so.
    s.failed = true;
    std::string message = std::string(program_name) +
                          ": error writing standard output: " + std::strerror(error) + "\n";
    write_all(STDERR_FILENO, message.data(), message.size());
}

void stream_put(output_stream& s, const char* text, size_t length) {
    if (s.terminal < 0) s.terminal = isatty(s.fd) ? 1 : 0;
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
    int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        stream_put(s, small, static_cast<size_t>(n));
    } else {
        std::vector<char> large(static_cast<size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        stream_put(s, large.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

// ---- key input ----

struct termios saved_terminal;

// The signals that end the program while it waits for a key; each must leave the terminal as it
// found it.
constexpr int KEY_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_terminal_and_die(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int read_one_byte() {
    unsigned char c;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

} // namespace

void platform_start(const char* program) {
    program_name = program;
    // Descriptors are handed out lowest first, so each open below takes the number just found
    // closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    std::signal(SIGXFSZ, SIG_IGN);
}

int find_first(const char* pattern, uint16_t /*attributes*/, find_record* record) {
    std::string text(pattern);
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    std::string name_pattern = slash == std::string::npos ? text : text.substr(slash + 1);

    record->matches.clear();
    record->next = 0;
    record->strip = name_pattern.find_first_of("\\:") != std::string::npos;
    if (DIR* dir = opendir(directory.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name(entry->d_name);
            if (name == "." || name == ".." || !search_match(name, name_pattern)) continue;
            struct stat st;
            std::string path = directory == "." ? name : directory + name;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                record->matches.push_back(name);
        }
        closedir(dir);
    }
    std::sort(record->matches.begin(), record->matches.end());
    return find_next(record);
}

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

int16_t open_archive(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        platform_error = errno;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    open_file& f = files[h];
    f = open_file{};
    f.in_use = f.is_archive = true;
    f.fd = fd;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.buffer.resize(READ_BUFFER_SIZE);
    return h;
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

int16_t create_output(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    // Create exclusively first, so that an existing name is looked at before it is truncated.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // O_NONBLOCK: a FIFO without a reader fails instead of hanging the program.
        fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd >= 0) {
            if (fstat(fd, &st) != 0 || is_protected(st)) {
                ::close(fd);
                fd = -1;
                errno = EACCES;
            } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
                int e = errno;
                ::close(fd);
                fd = -1;
                errno = e;
            } else {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            }
        }
    }
    if (fd < 0) {
        platform_error = errno;
        return -1;
    }
    open_file& f = files[h];
    f = open_file{};
    f.in_use = true;
    f.fd = fd;
    return h;
}

void close_file(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr) return;
    if (f->fd >= 0) ::close(f->fd);
    *f = open_file{};
}

int32_t read_file(int16_t handle, void* buffer, uint32_t count) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    if (f->memory != nullptr) {
        int64_t left = std::max<int64_t>(0, f->memory_size - f->position);
        uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, left));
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
        ssize_t n;
        do n = ::pread(f->fd, target, size, f->position);
        while (n < 0 && errno == EINTR);
        if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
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

int32_t write_file(int16_t handle, const void* buffer, uint32_t count) {
    open_file* f = file_of(handle);
    if (f == nullptr || f->is_archive) return -1;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(f->fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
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
    if (f->memory != nullptr) return f->memory_size;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    return st.st_size;
}

int at_eof(int16_t handle) {
    open_file* f = file_of(handle);
    if (f == nullptr || !f->is_archive) return -1;
    if (f->memory != nullptr) return f->position == f->memory_size ? 1 : 0;
    // Below the size last seen the answer is "not yet": a file that has shrunk since then makes
    // the next read bring nothing, which every caller also takes as the end.
    if (f->position < f->known_size) return 0;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    f->known_size = st.st_size;
    return f->position == st.st_size ? 1 : 0;
}

int file_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 ? 0 : -1;
}

void delete_file(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && !is_protected(st))) ::unlink(path);
}

int read_key() {
    flush_output();
    int key;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        struct termios raw = saved_terminal;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO)); // ISIG stays: Ctrl-C still ends us
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        struct sigaction restore = {};
        restore.sa_handler = restore_terminal_and_die;
        sigemptyset(&restore.sa_mask);
        for (int sig : KEY_SIGNALS) sigaddset(&restore.sa_mask, sig);
        struct sigaction previous[std::size(KEY_SIGNALS)];
        for (size_t i = 0; i < std::size(KEY_SIGNALS); ++i)
            sigaction(KEY_SIGNALS[i], &restore, &previous[i]);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        key = read_one_byte();
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        for (size_t i = 0; i < std::size(KEY_SIGNALS); ++i)
            sigaction(KEY_SIGNALS[i], &previous[i], nullptr);
    } else {
        key = read_one_byte();
    }
    if (key >= 0) {
        char echo = static_cast<char>(key);
        stream_put(standard_output, &echo, 1);
    }
    return key;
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

// ---- Services of dov-rescue ----

#include <ctime>
#include <iconv.h>
#include <sys/time.h>

static_assert(PLATFORM_EXISTS == EEXIST);

int make_directory(const char* path, bool follow_link) {
    if (::mkdir(path, 0777) == 0) return 0;
    int e = errno;
    struct stat st;
    if (e == EEXIST && (follow_link ? stat(path, &st) : lstat(path, &st)) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    platform_error = e;
    return -1;
}

int16_t create_new_file(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        platform_error = errno;
        return -1;
    }
    open_file& f = files[h];
    f = open_file{};
    f.in_use = true;
    f.fd = fd;
    return h;
}

int rename_new(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) {
        platform_error = errno;
        return -1;
    }
#endif
    // Where the file system cannot rename without replacing, a hard link cannot replace either.
    if (::link(from, to) != 0) {
        platform_error = errno;
        return -1;
    }
    ::unlink(from);
    return 0;
}

int remove_entry(const char* path) {
    return ::unlink(path) == 0 ? 0 : -1;
}

int set_dos_time(const char* path, uint16_t date, uint16_t time) {
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
    const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return -1;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    time_t seconds = mktime(&t);
    if (seconds == static_cast<time_t>(-1)) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int readable_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return e;
}

std::string error_text(int code) {
    return std::strerror(code);
}

int error_is_terminal() {
    return isatty(STDERR_FILENO) ? 1 : 0;
}

uint64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// Fixed storage, so that the handler, which may only call async-signal-safe functions, reads
// nothing that is being reallocated.
char temporary_paths[TEMPORARY_SLOTS][4096];
volatile sig_atomic_t temporary_used[TEMPORARY_SLOTS];

void remove_temporaries_and_die(int signal_number) {
    for (int i = 0; i < TEMPORARY_SLOTS; ++i)
        if (temporary_used[i]) ::unlink(temporary_paths[i]);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

} // namespace

void watch_temporary(int slot, const char* path) {
    static bool installed = false;
    if (!installed) {
        struct sigaction action = {};
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
        installed = true;
    }
    if (slot < 0 || slot >= TEMPORARY_SLOTS) return;
    temporary_used[slot] = 0;
    if (path == nullptr || std::strlen(path) >= sizeof temporary_paths[slot]) return;
    std::strcpy(temporary_paths[slot], path);
    temporary_used[slot] = 1;
}

std::string convert_to_utf8(const char* charset, const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text.size(), '_');
    std::string out;
    char buffer[64];
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    while (in_left > 0) {
        char* put = buffer;
        size_t put_left = sizeof buffer;
        size_t r = iconv(cd, &in, &in_left, &put, &put_left);
        out.append(buffer, static_cast<size_t>(put - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid or incomplete sequence: one byte of it becomes "_", then on.
            out += '_';
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// The file and console services on POSIX systems.
#include "platform/platform.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <iterator>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h> // BLKGETSIZE64
#endif

using namespace platform_system;

namespace {

file_identity identity_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A regular file that DOS would call read-only, or the archive being read: never replaced.
bool is_protected(const struct stat& st) {
    return S_ISREG(st.st_mode) && ((st.st_mode & S_IWUSR) == 0 || is_open_archive(identity_of(st)));
}

int descriptor(intptr_t system_file) {
    return static_cast<int>(system_file);
}

int stream_descriptor(output_target target) {
    return target == TO_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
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

// Removes the temporary files that the program is writing (defined with them below).
void remove_temporaries();

} // namespace

namespace platform_system {

void close_system_file(intptr_t system_file) {
    if (system_file >= 0) ::close(descriptor(system_file));
}

int64_t read_at(intptr_t system_file, void* buffer, uint32_t count, int64_t offset) {
    ssize_t n;
    do n = ::pread(descriptor(system_file), buffer, count, offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) platform_error = errno;
    return n;
}

int read_error_code() {
    return EIO;
}

int64_t write_some(intptr_t system_file, const void* buffer, uint32_t count) {
    for (;;) {
        ssize_t n = ::write(descriptor(system_file), buffer, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platform_error = errno;
        return n;
    }
}

int64_t size_of(intptr_t system_file) {
    struct stat st;
    if (fstat(descriptor(system_file), &st) != 0) return -1;
    if (!S_ISBLK(st.st_mode)) return st.st_size;
        // A block device's st_size is 0: its length is the system's to tell.
#ifdef BLKGETSIZE64
    uint64_t bytes = 0;
    if (ioctl(descriptor(system_file), BLKGETSIZE64, &bytes) == 0)
        return static_cast<int64_t>(bytes);
#endif
    const off_t end = lseek(descriptor(system_file), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

int64_t modified_of(intptr_t system_file) {
    struct stat st;
    if (fstat(descriptor(system_file), &st) != 0) return INT64_MIN;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t read_next(intptr_t system_file, void* buffer, uint32_t count) {
    ssize_t n;
    do n = ::read(descriptor(system_file), buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) platform_error = errno;
    return n;
}

bool open_sequential(intptr_t system_file, sequential_file* file) {
#ifdef POSIX_FADV_SEQUENTIAL
    // The kernel then reads further ahead of the reads.
    posix_fadvise(descriptor(system_file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    *file = {system_file, false, 0, 0};
    return true;
}

int64_t read_sequential(const sequential_file& file, void* buffer, uint32_t count, int64_t offset,
                        int* error) {
    ssize_t n;
    do n = ::pread(descriptor(file.system_file), buffer, count, offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) *error = errno;
    return n;
}

void close_sequential(const sequential_file& /*file*/) {}

input_kind kind_of(intptr_t system_file) {
    struct stat st;
    if (fstat(descriptor(system_file), &st) != 0) return INPUT_STREAM;
    return S_ISREG(st.st_mode) ? INPUT_FILE : S_ISBLK(st.st_mode) ? INPUT_DEVICE : INPUT_STREAM;
}

bool is_terminal(output_target target) {
    return isatty(stream_descriptor(target)) != 0;
}

int write_stream(output_target target, const char* text, size_t length) {
    int fd = stream_descriptor(target);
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

void on_output_error(int error) {
    if (error != EPIPE) return;
    // The reader has gone: end as a program without a handler for the signal does, leaving no
    // temporary file behind (the signal was ignored, so no handler removed them).
    remove_temporaries();
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

} // namespace platform_system

// The arguments are the bytes that the shell gave, and the text goes out as bytes.
void take_arguments(int* /*argc*/, char*** /*argv*/) {}

void text_is_utf8() {}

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

namespace {

// The handle of a descriptor just opened for reading (or -1 as open gave it), or -1 and
// platform_error.
int16_t take_reader(int16_t h, int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        platform_error = errno;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    take_archive(h, fd, identity_of(st));
    return h;
}

} // namespace

int16_t open_archive(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    // Archives are often evidence (disk images, old backups): their access time is left as it
    // was, which the system allows the owner alone; for others the archive is read as always.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return take_reader(h, fd);
}

void share_archives_with_writers() {}

int16_t open_standard_input() {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    return take_reader(h, fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
}

int16_t create_temporary(std::string* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    const char* folder = std::getenv("TMPDIR");
    std::string name = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name += std::string("/") + program_name + "-XXXXXX";
    // mkostemp makes the file with mode 0600: a copy of a disk is no one else's to read.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        platform_error = errno;
        return -1;
    }
    *path = name;
    take_output(h, fd);
    return h;
}

int16_t create_output(const char* path) {
    return create_new_file(FOLDER_CURRENT, path);
}

namespace {

// In a folder with the sticky bit (as /tmp) an entry of someone else's could be handed to the
// program at the moment it writes: root, whom the system lets replace anything there, is held
// to the user's own entries as everyone else is. A folder that cannot be looked at counts as one.
bool someone_elses_in_sticky_folder(const char* path, const struct stat& st) {
    if (st.st_uid == geteuid()) return false;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? "."
                               : slash == path  ? "/"
                                                : std::string(path, slash);
    struct stat f;
    return ::stat(folder.c_str(), &f) != 0 || (f.st_mode & S_ISVTX) != 0;
}

// A device or a FIFO, which has no contents to lose, is written into as it stands. O_NONBLOCK: a
// FIFO without a reader fails instead of hanging the program.
int16_t open_device(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        platform_error = errno;
        return -1;
    }
    // What is open is looked at again: a file put in the device's place meanwhile is a name
    // taken, never written into.
    struct stat st;
    int refusal = 0;
    if (fstat(fd, &st) != 0)
        refusal = errno;
    else if (S_ISREG(st.st_mode))
        refusal = EEXIST;
    else if (someone_elses_in_sticky_folder(path, st))
        refusal = EACCES;
    if (refusal != 0) {
        ::close(fd);
        platform_error = refusal;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    take_output(h, fd);
    return h;
}

} // namespace

int16_t replace_output(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) {
            platform_error = errno;
            return -1;
        }
    } else if (S_ISDIR(st.st_mode)) {
        platform_error = EISDIR;
        return -1;
    } else if (is_protected(st) || someone_elses_in_sticky_folder(path, st)) {
        platform_error = EACCES;
        return -1;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        // EPERM, an immutable file, is a refusal as the missing write bit is.
        if (::unlink(path) != 0 && errno != ENOENT) {
            platform_error = errno == EPERM ? EACCES : errno;
            return -1;
        }
    } else {
        return open_device(path);
    }
    return create_output(path);
}

int file_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 ? 0 : -1;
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
        put_output(&echo, 1);
    }
    return key;
}

const char* stored_file_part(const char* name) {
    const char* part = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') part = p + 1;
    return part;
}

size_t stored_char_length(const char* /*text*/) {
    return 1;
}

// Typed names and stored names are bytes alike.
const char* stored_form(const char* typed) {
    return typed;
}

void output_names_typed() {}

// ---- Services of dov-rescue ----

static_assert(PLATFORM_EXISTS == EEXIST);

namespace {

int base_of(int32_t folder) {
    return folder == FOLDER_CURRENT ? AT_FDCWD : folder;
}

std::string user_name(uid_t uid) {
    const struct passwd* user = getpwuid(uid);
    return user != nullptr ? std::string("user ") + user->pw_name
                           : "user " + std::to_string(static_cast<unsigned long>(uid));
}

// A group that only the user uid is in (the private group of Debian's user accounts), so that
// its write bit lets no one else in.
bool private_group(gid_t gid, uid_t uid) {
    const struct group* g = getgrgid(gid);
    const struct passwd* user = getpwuid(uid);
    if (g == nullptr || user == nullptr || user->pw_gid != gid) return false;
    for (char** member = g->gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, user->pw_name) != 0) return false;
    return std::strcmp(g->gr_name, user->pw_name) == 0;
}

std::string mode_text(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// Why an existing folder is not the user's alone, or empty when it is.
std::string foreign_folder(const struct stat& st) {
    if (st.st_uid != geteuid())
        return "the folder belongs to " + user_name(st.st_uid) + ", not to you";
    if ((st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 &&
         (st.st_gid != getegid() || !private_group(st.st_gid, st.st_uid))))
        return "others may write into the folder (mode " + mode_text(st) + ")";
    return "";
}

// Links that one walk follows at most, as Linux allows.
constexpr int WALK_LINKS_MAX = 40;

// Whether the folder held as fd is closed to others, so that its entries change only by the
// user, root or the folder's owner (whose private group counts as its owner); a sticky folder
// lets no one rename another's entry. Else *refusal names it as shown.
bool closed_to_others(int fd, const std::string& shown, std::string* refusal) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        platform_error = errno;
        return false;
    }
    if ((st.st_mode & S_ISVTX) != 0) return true;
    const bool group = (st.st_mode & S_IWGRP) != 0 && !private_group(st.st_gid, st.st_uid) &&
                       !private_group(st.st_gid, geteuid());
    if ((st.st_mode & S_IWOTH) == 0 && !group) return true;
    if (refusal != nullptr)
        *refusal = "others may write into " + shown + " (mode " + mode_text(st) + ")";
    platform_error = EACCES;
    return false;
}

// The target of the entry name inside the folder at, and the owner of the link itself; false
// when it is no link. Where the system allows, the link is opened as itself and both are read
// through that one descriptor, so that a link swapped between the two reads cannot pass for the
// one whose owner was checked.
bool read_link(int at, const char* name, uid_t* owner, std::string* target) {
    char buffer[4096];
    ssize_t n = -1;
    struct stat st;
#ifdef O_PATH
    const int fd = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) n = ::readlinkat(fd, "", buffer, sizeof buffer);
    ::close(fd);
#else
    struct stat after;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        n = ::readlinkat(at, name, buffer, sizeof buffer);
    if (n >= 0 && (::fstatat(at, name, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
                   after.st_ino != st.st_ino || after.st_dev != st.st_dev))
        n = -1;
#endif
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    *owner = st.st_uid;
    target->assign(buffer, static_cast<size_t>(n));
    return true;
}

// The folder that path names inside the folder at (AT_FDCWD, or any for an absolute path), by
// the rules of FOLDER_FOLLOW, at itself tested already; *links counts the links followed so far. -1
// and platform_error on failure, with *refusal set when a rule refused a component.
int walk_folders(int at, const std::string& path, int* links, std::string* refusal) {
    const bool absolute = !path.empty() && path[0] == '/';
    int current = ::openat(absolute ? AT_FDCWD : at, absolute ? "/" : ".",
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        platform_error = errno;
        return -1;
    }
    // A folder held already, and the current one, were tested by the caller.
    if (absolute && !closed_to_others(current, "/", refusal)) {
        ::close(current);
        return -1;
    }
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        const std::string shown = path.substr(0, end);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int code = errno;
        uid_t owner = 0;
        std::string target;
        if (next >= 0) {
            if (!closed_to_others(next, shown, refusal)) {
                ::close(next);
                next = -1;
            }
        } else if ((code == ELOOP || code == ENOTDIR || code == EMLINK) &&
                   read_link(current, name.c_str(), &owner, &target)) {
            if (owner != geteuid() && owner != 0) {
                if (refusal != nullptr)
                    *refusal = "the link " + shown + " belongs to " + user_name(owner) +
                               ", not to you or to root";
                platform_error = EACCES;
            } else if (++*links > WALK_LINKS_MAX) {
                platform_error = ELOOP;
            } else {
                next = walk_folders(current, target, links, refusal);
            }
        } else {
            platform_error = code;
        }
        ::close(current);
        if (next < 0) return -1;
        current = next;
    }
    return current;
}

} // namespace

int32_t open_folder(int32_t at, const char* name, uint8_t opening, std::string* refusal) {
    const int base = base_of(at);
    const bool follow = (opening & FOLDER_FOLLOW) != 0;
    // A relative walk starts by looking up a name in the current folder: it is tested before
    // anything is made there.
    if (follow && at == FOLDER_CURRENT && name[0] != '/') {
        const int current = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (current < 0) platform_error = errno;
        const bool closed =
            current >= 0 && closed_to_others(current, "the current folder", refusal);
        if (current >= 0) ::close(current);
        if (!closed) return -1;
    }
    bool made = false;
    if ((opening & FOLDER_MAKE) != 0) {
        made = ::mkdirat(base, name, 0777) == 0;
        if (!made && errno != EEXIST) {
            platform_error = errno;
            return -1;
        }
    }
    // The folder just made is no link, and has the modes that the umask gives.
    int fd = -1;
    if (follow && !made) {
        int links = 0;
        fd = walk_folders(base, name, &links, refusal);
        if (fd < 0) return -1;
    } else {
        fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // A link refused is told as one, not as "Not a directory".
            struct stat entry;
            const bool link = errno == ENOTDIR &&
                              ::fstatat(base, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(entry.st_mode);
            platform_error = link ? ELOOP : errno;
            return -1;
        }
    }
    struct stat st;
    if (!made && (opening & FOLDER_CHECK_OWNER) != 0) {
        const std::string why = fstat(fd, &st) != 0 ? std::strerror(errno) : foreign_folder(st);
        if (!why.empty()) {
            ::close(fd);
            if (refusal != nullptr) *refusal = why;
            platform_error = EACCES;
            return -1;
        }
    }
    return fd;
}

void close_folder(int32_t folder) {
    if (folder >= 0) ::close(folder);
}

int folder_writable(int32_t folder) {
    return ::faccessat(base_of(folder), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int64_t free_space(int32_t folder) {
    struct statvfs fs;
    const int result = folder == FOLDER_CURRENT ? ::statvfs(".", &fs) : ::fstatvfs(folder, &fs);
    if (result != 0) return -1;
    const uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

int16_t create_new_file(int32_t folder, const char* name) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    int fd =
        ::openat(base_of(folder), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        platform_error = errno;
        return -1;
    }
    take_output(h, fd);
    return h;
}

int16_t open_entry(int32_t folder, const char* name) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = EMFILE;
        return -1;
    }
    return take_reader(h, ::openat(base_of(folder), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

int rename_new(int32_t from_folder, const char* from, int32_t to_folder, const char* to) {
    const int source = base_of(from_folder), target = base_of(to_folder);
#if defined(RENAME_NOREPLACE)
    if (::renameat2(source, from, target, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) {
        platform_error = errno;
        return -1;
    }
#endif
    // Where the file system cannot rename without replacing, a hard link cannot replace either.
    if (::linkat(source, from, target, to, 0) != 0) {
        platform_error = errno;
        return -1;
    }
    ::unlinkat(source, from, 0);
    return 0;
}

int remove_entry(int32_t folder, const char* name) {
    return ::unlinkat(base_of(folder), name, 0) == 0 ? 0 : -1;
}

int set_dos_time(int32_t folder, const char* name, uint16_t date, uint16_t time) {
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
    const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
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
    return set_unix_time(folder, name, seconds);
}

int set_unix_time(int32_t folder, const char* name, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    return ::utimensat(base_of(folder), name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int readable_file(const char* path) {
    // Looked at without opening it: a FIFO opened and closed here would leave its writer
    // without a reader.
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return access(path, R_OK) == 0 ? 0 : errno;
}

std::string error_text(int code) {
    if (const char* reason = reason_text(code)) return reason;
    return std::strerror(code);
}

int error_is_terminal() {
    return is_terminal(TO_ERROR) ? 1 : 0;
}

int error_columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    const long width = columns == nullptr ? 0 : std::strtol(columns, nullptr, 10);
    return width > 0 && width <= 10000 ? static_cast<int>(width) : 0;
}

// The shell has expanded the wildcards.
std::vector<std::string> expand_file_argument(const char* argument) {
    return {argument};
}

std::string path_file_part(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// Fixed storage, so that the handler, which may only call async-signal-safe functions, reads
// nothing that is being reallocated.
char temporary_names[TEMPORARY_SLOTS][4096];
int temporary_folders[TEMPORARY_SLOTS];
volatile sig_atomic_t temporary_used[TEMPORARY_SLOTS];

void remove_temporaries() {
    for (int i = 0; i < TEMPORARY_SLOTS; ++i)
        if (temporary_used[i]) ::unlinkat(temporary_folders[i], temporary_names[i], 0);
}

void remove_temporaries_and_die(int signal_number) {
    remove_temporaries();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

} // namespace

void watch_temporary(int slot, int32_t folder, const char* name) {
    static bool installed = false;
    if (!installed) {
        // Every signal whose default ends the program; one that was ignored when the program
        // started (nohup, a background job of a script) stays ignored, and one that something
        // else in the process handles (a test harness's timer) stays its own.
        static constexpr int ENDING[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                         SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPIPE};
        struct sigaction action = {};
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        for (int sig : ENDING) sigaddset(&action.sa_mask, sig);
        for (int sig : ENDING) {
            struct sigaction before;
            if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) continue;
            sigaction(sig, &action, nullptr);
        }
        installed = true;
    }
    if (slot < 0 || slot >= TEMPORARY_SLOTS) return;
    temporary_used[slot] = 0;
    if (name == nullptr || std::strlen(name) >= sizeof temporary_names[slot]) return;
    std::strcpy(temporary_names[slot], name);
    temporary_folders[slot] = base_of(folder);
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

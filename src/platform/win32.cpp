// The file and console services on Windows, on the Win32 API.
//
// Archive names come from the command line and the file search, so they go to the system as the
// C runtime gave them (the ANSI functions). Output names are member names written on DOS, bytes
// of the OEM code page; they are converted from it and handed to the wide functions, and so is a
// name typed as a recovery argument, which the program cannot tell apart from a stored one.
#include "platform/platform.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <conio.h>
#include <cstring>
#include <windows.h>

using namespace platform_system;

namespace {

// MAX_PATH: a longer name is refused rather than cut to a name the member never had.
constexpr size_t MAX_NAME = 260;

HANDLE handle_of(intptr_t system_file) {
    return reinterpret_cast<HANDLE>(system_file);
}

intptr_t number_of(HANDLE file) {
    return reinterpret_cast<intptr_t>(file);
}

// Access, sharing and lock violations are the one failure that the program tells apart (the
// "currently locked" message), as DOS reported them; any other code is kept, except that the
// system's own 13 (invalid data) must not read as that one.
int error_of(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return PLATFORM_EACCES;
    case ERROR_INVALID_DATA:
        return ERROR_GEN_FAILURE;
    default:
        return static_cast<int>(error);
    }
}

std::wstring oem_name(const char* path) {
    int n = MultiByteToWideChar(CP_OEMCP, 0, path, -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, path, -1, name.data(), n);
    name.resize(static_cast<size_t>(n - 1));
    return name;
}

struct entry {
    DWORD attributes = 0;
    file_identity identity;
};

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// What a name refers to, without following a link and without disturbing anyone who has it
// open (no access is asked for, and every sharing is granted).
bool look_at(const std::wstring& name, entry* found) {
    HANDLE probe = CreateFileW(
        name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(probe, &info) != 0;
    CloseHandle(probe);
    if (!known) return false;
    found->attributes = info.dwFileAttributes;
    found->identity = identity_of(info);
    return true;
}

// A file that DOS would call read-only, or the archive being read: never replaced.
bool is_protected(const entry& e) {
    return (e.attributes & FILE_ATTRIBUTE_READONLY) != 0 || is_open_archive(e.identity);
}

HANDLE stream_handle(output_target target) {
    return GetStdHandle(target == TO_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
    DWORD mode;
    return GetConsoleMode(h, &mode) != 0;
}

} // namespace

namespace platform_system {

void close_system_file(intptr_t system_file) {
    CloseHandle(handle_of(system_file));
}

int64_t read_at(intptr_t system_file, void* buffer, uint32_t count, int64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(system_file), buffer, count, &got, &at)) return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int64_t write_some(intptr_t system_file, const void* buffer, uint32_t count) {
    DWORD written = 0;
    if (!WriteFile(handle_of(system_file), buffer, count, &written, nullptr) && written == 0)
        return -1;
    return written;
}

int64_t size_of(intptr_t system_file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(system_file), &size)) return -1;
    return size.QuadPart;
}

bool is_terminal(output_target target) {
    return is_console(stream_handle(target));
}

int write_stream(output_target target, const char* text, size_t length) {
    HANDLE out = stream_handle(target);
    while (length > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, text, chunk, &written, nullptr))
            return static_cast<int>(GetLastError());
        if (written == 0) return ERROR_DISK_FULL;
        text += written;
        length -= written;
    }
    return 0;
}

// Windows has no signal for a reader that has gone: that failure is reported as any other.
void on_output_error(int /*error*/) {}

std::string error_text(int error) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

} // namespace platform_system

void platform_start(const char* program) {
    program_name = program;
    // A drive without a disk fails the call instead of asking the user in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // A standard handle that is missing is set to the null device, so that a write to it or a
    // key read from it fails or ends as on a closed descriptor elsewhere.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD stream : streams) {
        HANDLE h = GetStdHandle(stream);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
        DWORD access = stream == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
        h = CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        0, nullptr);
        if (h != INVALID_HANDLE_VALUE) SetStdHandle(stream, h);
    }
}

int find_first(const char* pattern, uint16_t /*attributes*/, find_record* record) {
    std::string text(pattern);
    size_t cut = text.find_last_of("\\/:");
    std::string name_pattern = cut == std::string::npos ? text : text.substr(cut + 1);

    record->matches.clear();
    record->next = 0;
    record->strip = false; // the system's names never hold a "\\" or a ":"
    // The system's search also matches the short 8.3 forms of long names; the archive-name
    // rules keep only what the same pattern selects on other systems.
    constexpr DWORD NOT_SEARCHED = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((data.dwFileAttributes & NOT_SEARCHED) == 0 &&
                search_match(data.cFileName, name_pattern))
                record->matches.emplace_back(data.cFileName);
        } while (FindNextFileA(search, &data));
        FindClose(search);
    }
    std::sort(record->matches.begin(), record->matches.end());
    return find_next(record);
}

int16_t open_archive(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = ERROR_TOO_MANY_OPEN_FILES;
        return -1;
    }
    // Others may go on reading, but none may write while the archive is read: a file that is
    // being written elsewhere fails here with a sharing violation.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) {
        platform_error = error_of(GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return -1;
    }
    take_archive(h, number_of(file), identity_of(info));
    return h;
}

int16_t create_output(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = ERROR_TOO_MANY_OPEN_FILES;
        return -1;
    }
    std::wstring name = oem_name(path);
    if (std::strlen(path) >= MAX_NAME || name.empty()) {
        platform_error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    // Create exclusively first, so that an existing name is looked at before it is truncated.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    entry existing;
    if (file == INVALID_HANDLE_VALUE &&
        (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
         error == ERROR_ACCESS_DENIED) &&
        look_at(name, &existing)) {
        if ((existing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            error = ERROR_DIRECTORY;
        else if ((existing.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            error = ERROR_CANT_RESOLVE_FILENAME; // a link is never written through
        else if (is_protected(existing))
            error = ERROR_ACCESS_DENIED;
        else {
            file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            // A device has no length to cut; a file is emptied before it is written.
            if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK &&
                !SetEndOfFile(file)) {
                error = GetLastError();
                CloseHandle(file);
                file = INVALID_HANDLE_VALUE;
            }
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        platform_error = error_of(error);
        return -1;
    }
    take_output(h, number_of(file));
    return h;
}

int file_exists(const char* path) {
    std::wstring name = oem_name(path);
    if (name.empty()) return -1;
    entry found;
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES || look_at(name, &found)
               ? 0
               : -1;
}

void delete_file(const char* path) {
    std::wstring name = oem_name(path);
    entry e;
    if (name.empty() || !look_at(name, &e)) return;
    if ((e.attributes & FILE_ATTRIBUTE_DEVICE) != 0) return;
    if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The link goes, never its target.
        if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            RemoveDirectoryW(name.c_str());
        else
            DeleteFileW(name.c_str());
    } else if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !is_protected(e)) {
        DeleteFileW(name.c_str());
    }
}

int read_key() {
    flush_output();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    int key = -1;
    if (is_console(in)) {
        key = _getch();
        // The console gives Ctrl-C to _getch as a key; it ends the program, as at a DOS prompt.
        if (key == 3) ExitProcess(STATUS_CONTROL_C_EXIT);
    } else {
        unsigned char c;
        DWORD got = 0;
        if (ReadFile(in, &c, 1, &got, nullptr) && got == 1) key = c;
    }
    if (key >= 0) {
        char echo = static_cast<char>(key);
        put_output(&echo, 1);
    }
    return key;
}

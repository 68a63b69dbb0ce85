// The file and console services on Windows, on the Win32 API.
//
// Every path goes to the wide functions. The arguments come from the wide command line as UTF-8,
// and so do the names that the file search finds: archive names, dov-rescue's paths and a name
// typed as a recovery argument are UTF-8. dov's output names are member names written on DOS,
// bytes of the OEM code page, and are converted from it.
#include "platform/platform.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <conio.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <windows.h>
#include <winioctl.h>

#include <shellapi.h> // after windows.h, which declares its types

using namespace platform_system;

namespace {

bool writers_shared = false;      // set by share_archives_with_writers
UINT output_code_page = CP_OEMCP; // of dov's output names; CP_UTF8 after output_names_typed
UINT text_code_page = CP_OEMCP;   // of the text that a console is given; CP_UTF8 after text_is_utf8

HANDLE handle_of(intptr_t system_file) {
    return reinterpret_cast<HANDLE>(system_file);
}

intptr_t number_of(HANDLE file) {
    return reinterpret_cast<intptr_t>(file);
}

// A system code is kept with bit 29 set, the bit that Windows leaves to the codes of
// applications, so that none reads as one of the platform's own: ERROR_INVALID_DATA is 13 and
// ERROR_NOT_SAME_DEVICE 17, the values of PLATFORM_EACCES and PLATFORM_EXISTS.
constexpr int SYSTEM_CODE = 0x20000000;

// Access, sharing and lock violations are the one failure that the program tells apart (the
// "currently locked" message), as DOS reported them.
int error_of(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return PLATFORM_EACCES;
    default:
        return SYSTEM_CODE | static_cast<int>(error);
    }
}

// The text in code_page as UTF-16; empty when it is empty.
std::wstring wide_text(UINT code_page, const char* text) {
    int n = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

// A path for the wide functions: one of MAX_PATH characters or more is made absolute (which also
// does the rewriting that the system skips for such a path: "/" to a backslash, "." and "..") and
// given the prefix
// \\?\ that lifts the limit.
std::wstring long_form(const std::wstring& name) {
    if (name.size() < MAX_PATH || name.compare(0, 4, L"\\\\?\\") == 0 ||
        name.compare(0, 4, L"\\\\.\\") == 0)
        return name;
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD length = size == 0 ? 0 : GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return name;
    full.resize(length);
    // A share (\\server\share\...) takes the prefix's form for shares, \\?\UNC\server\share\...
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path for the wide functions from text in code_page: CP_UTF8, or CP_OEMCP for dov's stored
// names. Empty when the text is empty or does not convert.
std::wstring system_path(UINT code_page, const char* path) {
    return long_form(wide_text(code_page, path));
}

std::string utf8_of(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// A free handle and the wide path for a file to be created, or -1 and platform_error: a full
// table, or a name that does not convert.
int16_t output_slot(UINT code_page, const char* path, std::wstring* name) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    *name = system_path(code_page, path);
    if (name->empty()) {
        platform_error = error_of(ERROR_INVALID_NAME);
        return -1;
    }
    return h;
}

struct entry {
    DWORD attributes = 0;
    DWORD type = FILE_TYPE_UNKNOWN; // FILE_TYPE_DISK for a file or a folder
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
    found->type = GetFileType(probe);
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

// Whether Windows takes the name's last component for a device wherever it stands: its part
// before the first "." or ":", without trailing spaces, is CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, CONIN$ or CONOUT$, in any case ("nul.txt" and "Con .doc" are devices too).
bool is_device_name(const std::wstring& name) {
    size_t start = name.find_last_of(L"\\/");
    start = start == std::wstring::npos ? 0 : start + 1;
    if (name.size() >= start + 2 && name[start + 1] == L':') start += 2; // a drive, as in "C:CON"
    size_t end = name.find_first_of(L".:", start);
    if (end == std::wstring::npos) end = name.size();
    while (end > start && name[end - 1] == L' ') --end;
    std::string base;
    for (size_t i = start; i < end; ++i) {
        wchar_t c = name[i];
        if (c > 0x7F) return false;
        base += static_cast<char>(c >= L'a' && c <= L'z' ? c - 32 : c);
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

HANDLE stream_handle(output_target target) {
    return GetStdHandle(target == TO_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
    DWORD mode;
    return GetConsoleMode(h, &mode) != 0;
}

// Per stream: whether it is a console (-1 until asked), and the start of a character that the
// last block cut off, which goes out with the next.
int stream_is_console[2] = {-1, -1};
utf8_carry console_carry[2];

// The console takes text as UTF-16, whatever its code page: text in text_code_page converted,
// each block ending at a whole character.
int write_console(output_target target, HANDLE out, const char* text, size_t length) {
    std::string whole;
    if (text_code_page == CP_UTF8) {
        whole = whole_utf8(&console_carry[target], text, length);
    } else {
        // A lead byte of a double-byte OEM code page waits for its trail byte.
        utf8_carry& carry = console_carry[target];
        whole.assign(carry.bytes, carry.length);
        whole.append(text, length);
        size_t end = 0;
        while (end < whole.size()) {
            size_t n = IsDBCSLeadByteEx(GetOEMCP(), static_cast<BYTE>(whole[end])) ? 2 : 1;
            if (end + n > whole.size()) break;
            end += n;
        }
        carry.length = whole.size() - end;
        std::memcpy(carry.bytes, whole.data() + end, carry.length);
        whole.erase(end);
    }
    if (whole.empty()) return 0;
    int n = MultiByteToWideChar(text_code_page, 0, whole.data(), static_cast<int>(whole.size()),
                                nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(text_code_page, 0, whole.data(), static_cast<int>(whole.size()),
                        wide.data(), n);
    for (size_t done = 0; done < wide.size();) {
        // A console may refuse a large write: it gets its text in parts of 8192 characters.
        DWORD part = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(out, wide.data() + done, part, &written, nullptr))
            return error_of(GetLastError());
        if (written == 0) return error_of(ERROR_WRITE_FAULT);
        done += written;
    }
    return 0;
}

// The system's text for an error code, without its final full stop and line end.
std::string message_of(int error) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

// The platform's code for a system error (defined with dov-rescue's services below).
int rescue_error(DWORD error);

// The disks and volumes open (\\.\PhysicalDriveN, \\.\X:): the system gives their length by a
// control code, and reads them only in whole sectors at sector offsets, into a buffer aligned to
// a sector.
struct device {
    HANDLE handle = nullptr; // null: the entry is free
    uint32_t sector = 0;
    int64_t length = 0;
};
device devices[4];
uint8_t* sector_buffer = nullptr; // page-aligned, for the reads of devices
uint32_t sector_buffer_size = 0;

device* device_of(HANDLE handle) {
    for (device& d : devices)
        if (d.handle == handle) return &d;
    return nullptr;
}

// Whether path names a device rather than a file: "\\.\" begins the system's device names.
bool is_device_path(const char* path) {
    return std::strncmp(path, "\\\\.\\", 4) == 0;
}

// Enters an opened device in the table, with its length and sector size; false when the system
// gives no length (not a disk or a volume) or the table is full.
bool take_device(HANDLE handle) {
    GET_LENGTH_INFORMATION length;
    DWORD got = 0;
    device* free = device_of(nullptr);
    if (free == nullptr || !DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                            sizeof length, &got, nullptr))
        return false;
    DISK_GEOMETRY geometry;
    const bool known = DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                       sizeof geometry, &got, nullptr) &&
                       geometry.BytesPerSector > 0;
    // A mounted volume's last sectors lie past its file system: reads there are allowed so.
    DeviceIoControl(handle, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &got, nullptr);
    // 4096 is a multiple of every sector size in use.
    *free = {handle, known ? geometry.BytesPerSector : 4096u, length.Length.QuadPart};
    return true;
}

// A read of a device: the whole sectors around the bytes asked for, through sector_buffer.
int64_t read_device(const device& d, void* buffer, uint32_t count, int64_t offset) {
    if (offset >= d.length) return 0;
    const int64_t sector = d.sector;
    const int64_t start = offset / sector * sector;
    int64_t end = std::min<int64_t>(offset + count, d.length);
    end = std::min<int64_t>((end + sector - 1) / sector * sector, d.length);
    const auto span = static_cast<uint32_t>(end - start);
    if (span > sector_buffer_size) {
        if (sector_buffer != nullptr) VirtualFree(sector_buffer, 0, MEM_RELEASE);
        sector_buffer = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, span, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        sector_buffer_size = sector_buffer == nullptr ? 0 : span;
        if (sector_buffer == nullptr) {
            platform_error = rescue_error(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
    }
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(start));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(start) >> 32);
    DWORD got = 0;
    if (!ReadFile(d.handle, sector_buffer, span, &got, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;
        platform_error = rescue_error(error);
        return -1;
    }
    const int64_t skip = offset - start;
    if (got <= skip) return 0;
    const auto n = static_cast<uint32_t>(std::min<int64_t>(count, got - skip));
    std::memcpy(buffer, sector_buffer + skip, n);
    return n;
}

} // namespace

namespace platform_system {

void close_system_file(intptr_t system_file) {
    if (device* d = device_of(handle_of(system_file))) *d = device{};
    CloseHandle(handle_of(system_file));
}

int64_t read_at(intptr_t system_file, void* buffer, uint32_t count, int64_t offset) {
    if (const device* d = device_of(handle_of(system_file)))
        return read_device(*d, buffer, count, offset);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(system_file), buffer, count, &got, &at)) return got;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    platform_error = rescue_error(error);
    return -1;
}

int read_error_code() {
    return rescue_error(ERROR_CRC);
}

int64_t write_some(intptr_t system_file, const void* buffer, uint32_t count) {
    DWORD written = 0;
    if (!WriteFile(handle_of(system_file), buffer, count, &written, nullptr) && written == 0) {
        platform_error = rescue_error(GetLastError());
        return -1;
    }
    return written;
}

int64_t size_of(intptr_t system_file) {
    if (const device* d = device_of(handle_of(system_file))) return d->length;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(system_file), &size)) return -1;
    return size.QuadPart;
}

int64_t modified_of(intptr_t system_file) {
    // A device's contents change with no time of its own: its length alone is compared.
    if (device_of(handle_of(system_file)) != nullptr) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(system_file), &info)) return INT64_MIN;
    return static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                info.ftLastWriteTime.dwLowDateTime);
}

int64_t read_next(intptr_t system_file, void* buffer, uint32_t count) {
    DWORD got = 0;
    if (ReadFile(handle_of(system_file), buffer, count, &got, nullptr)) return got;
    const DWORD error = GetLastError();
    // A pipe whose writer has gone is at its end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    platform_error = rescue_error(error);
    return -1;
}

bool open_sequential(intptr_t system_file, sequential_file* file) {
    if (const device* d = device_of(handle_of(system_file))) {
        *file = {system_file, false, d->sector, d->length};
        return true;
    }
    // A handle of the thread's own, opened so that the cache manager reads further ahead.
    HANDLE again = ReOpenFile(handle_of(system_file), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    const bool own = again != INVALID_HANDLE_VALUE;
    *file = {own ? number_of(again) : system_file, own, 0, 0};
    return true;
}

int64_t read_sequential(const sequential_file& file, void* buffer, uint32_t count, int64_t offset,
                        int* error) {
    if (file.sector != 0) {
        // A device reads whole sectors only, which the buffer has room for.
        if (offset >= file.length) return 0;
        const int64_t left = std::min<int64_t>(count, file.length - offset);
        count = static_cast<uint32_t>((left + file.sector - 1) / file.sector * file.sector);
    }
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(file.system_file), buffer, count, &got, &at)) {
        if (file.sector != 0)
            got = static_cast<DWORD>(std::min<int64_t>(got, file.length - offset));
        return got;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    *error = rescue_error(code);
    return -1;
}

void close_sequential(const sequential_file& file) {
    if (file.own) CloseHandle(handle_of(file.system_file));
}

input_kind kind_of(intptr_t system_file) {
    if (device_of(handle_of(system_file)) != nullptr) return INPUT_DEVICE;
    return GetFileType(handle_of(system_file)) == FILE_TYPE_DISK ? INPUT_FILE : INPUT_STREAM;
}

bool is_terminal(output_target target) {
    return is_console(stream_handle(target));
}

int write_stream(output_target target, const char* text, size_t length) {
    HANDLE out = stream_handle(target);
    int& console = stream_is_console[target];
    if (console < 0) console = is_console(out) ? 1 : 0;
    if (console) return write_console(target, out, text, length);
    while (length > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, text, chunk, &written, nullptr)) return error_of(GetLastError());
        if (written == 0) return error_of(ERROR_DISK_FULL);
        text += written;
        length -= written;
    }
    return 0;
}

// Windows has no signal for a reader that has gone: that failure is reported as any other.
void on_output_error(int /*error*/) {}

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

namespace {

// The name with each character outside ASCII as one byte 0x80, so that the archive-name rules,
// which go byte by byte, take a "?" for one character of a UTF-8 name.
std::string one_byte_per_character(const std::string& name) {
    std::string out;
    for (char c : name)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            out += static_cast<unsigned char>(c) < 0x80 ? c : '\x80';
    return out;
}

} // namespace

void take_arguments(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return; // the C runtime's, in the ANSI code page, are all there is
    for (int i = 0; i < count; ++i) texts.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    *argc = count;
    *argv = pointers.data();
}

void text_is_utf8() {
    text_code_page = CP_UTF8;
}

void output_names_typed() {
    output_code_page = CP_UTF8;
}

const char* stored_form(const char* typed) {
    static std::vector<std::unique_ptr<std::string>> forms;
    const std::wstring wide = wide_text(CP_UTF8, typed);
    if (wide.empty()) return typed;
    // A character that the OEM code page lacks cannot be in a stored name: it becomes 0x7F, which
    // no name holds, and never the "?" of a wildcard.
    const int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, "\x7F", nullptr);
    auto form = std::make_unique<std::string>(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        form->data(), n, "\x7F", nullptr);
    forms.push_back(std::move(form));
    return forms.back()->c_str();
}

int find_first(const char* pattern, uint16_t /*attributes*/, find_record* record) {
    std::string text(pattern);
    size_t cut = text.find_last_of("\\/:");
    std::string name_pattern = cut == std::string::npos ? text : text.substr(cut + 1);

    record->matches.clear();
    record->next = 0;
    record->strip = false; // the system's names never hold a "\\" or a ":"
    // A name without wildcards is the file of that name, whatever its attributes. The search of a
    // pattern also matches the short 8.3 forms of long names: the archive-name rules keep only
    // what the same pattern selects on other systems, among the files neither hidden nor system.
    const bool exact = name_pattern.find_first_of("*?") == std::string::npos;
    const DWORD not_searched = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                               (exact ? 0 : FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    const std::string rule = one_byte_per_character(name_pattern);
    const std::wstring path = system_path(CP_UTF8, pattern);
    WIN32_FIND_DATAW data;
    HANDLE search = path.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(path.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = utf8_of(data.cFileName);
            if ((data.dwFileAttributes & not_searched) == 0 &&
                (exact || search_match(one_byte_per_character(name), rule)))
                record->matches.push_back(name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    std::sort(record->matches.begin(), record->matches.end());
    return find_next(record);
}

void share_archives_with_writers() {
    writers_shared = true;
}

int16_t open_archive(const char* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    // Others may go on reading, but for dov none may write while the archive is read: a file
    // that is being written elsewhere fails here with a sharing violation.
    // A disk or a volume is open for writing by the system itself.
    const bool device_path = is_device_path(path);
    const DWORD share = FILE_SHARE_READ | (writers_shared || device_path ? FILE_SHARE_WRITE : 0);
    const std::wstring name = system_path(CP_UTF8, path);
    HANDLE file = name.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(name.c_str(), GENERIC_READ, share, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && device_path && take_device(file)) {
        // No file index names a device: its handle stands in, which no file can match.
        take_archive(h, number_of(file), {UINT64_MAX, static_cast<uint64_t>(number_of(file))});
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) {
        platform_error = error_of(name.empty() ? ERROR_INVALID_NAME : GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return -1;
    }
    take_archive(h, number_of(file), identity_of(info));
    return h;
}

int16_t open_standard_input() {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    HANDLE file = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                         &file, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        platform_error = error_of(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const file_identity pipe = {UINT64_MAX, static_cast<uint64_t>(number_of(file))};
    take_archive(h, number_of(file),
                 GetFileInformationByHandle(file, &info) ? identity_of(info) : pipe);
    return h;
}

namespace {

// The file created new at path, for the handle *h; or INVALID_HANDLE_VALUE and platform_error,
// PLATFORM_EXISTS when an entry that *existing then describes has the name.
HANDLE create_new_output(const char* path, std::wstring* name, int16_t* h, entry* existing) {
    *h = output_slot(output_code_page, path, name);
    if (*h < 0) return INVALID_HANDLE_VALUE;
    // A device is never opened for a member: it is a name that cannot be created.
    if (is_device_name(*name)) {
        platform_error = error_of(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    // A folder of that name is refused as access denied. Only an entry that can be looked at
    // counts as the name taken: what cannot be, is never asked about for ever.
    DWORD error = GetLastError();
    platform_error = (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                      error == ERROR_ACCESS_DENIED) &&
                             look_at(*name, existing)
                         ? PLATFORM_EXISTS
                         : error_of(error);
    return INVALID_HANDLE_VALUE;
}

} // namespace

int16_t create_output(const char* path) {
    std::wstring name;
    int16_t h;
    entry existing;
    HANDLE file = create_new_output(path, &name, &h, &existing);
    if (file == INVALID_HANDLE_VALUE) return -1;
    take_output(h, number_of(file));
    return h;
}

namespace {

// A pipe or a device has no contents to lose: it is written into as it stands.
bool is_device(const entry& e) {
    return (e.attributes & FILE_ATTRIBUTE_DEVICE) != 0 || e.type != FILE_TYPE_DISK;
}

// The pipe or device at name, opened as it stands; a file put in its place meanwhile is a name
// taken (PLATFORM_EXISTS), never written into.
HANDLE open_device(const std::wstring& name) {
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        platform_error = error_of(GetLastError());
    } else if (GetFileType(file) == FILE_TYPE_DISK) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        platform_error = PLATFORM_EXISTS;
    }
    return file;
}

// Removes the file or the link (never its target) that e describes; false and platform_error
// for a folder, a protected file or a removal that fails.
bool remove_for_replacing(const std::wstring& name, const entry& e) {
    DWORD error = 0;
    if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!(folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())))
            error = GetLastError();
    } else if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = ERROR_DIRECTORY;
    } else if (is_protected(e)) {
        error = ERROR_ACCESS_DENIED;
    } else if (!DeleteFileW(name.c_str())) {
        error = GetLastError();
    }
    if (error != 0) platform_error = error_of(error);
    return error == 0;
}

} // namespace

// Created first, as a new name is: a pipe is never probed before it is opened, since the probe
// would take its one instance.
int16_t replace_output(const char* path) {
    std::wstring name;
    int16_t h;
    entry e;
    HANDLE file = create_new_output(path, &name, &h, &e);
    if (file == INVALID_HANDLE_VALUE) {
        if (platform_error != PLATFORM_EXISTS) return -1;
        if (!is_device(e)) return remove_for_replacing(name, e) ? create_output(path) : -1;
        file = open_device(name);
        if (file == INVALID_HANDLE_VALUE) return -1;
    }
    take_output(h, number_of(file));
    return h;
}

int file_exists(const char* path) {
    std::wstring name = system_path(output_code_page, path);
    if (name.empty() || is_device_name(name)) return -1;
    entry found;
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES || look_at(name, &found)
               ? 0
               : -1;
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

const char* stored_file_part(const char* name) {
    const char* part = name;
    for (const char* p = name; *p != '\0'; p += stored_char_length(p))
        if (*p == '/' || *p == '\\' || *p == ':') part = p + 1;
    return part;
}

size_t stored_char_length(const char* text) {
    // Under code pages 932, 936, 949 and 950 a trail byte may be 0x5C, the "\\" of a directory.
    static const UINT oem = GetOEMCP();
    return text[0] != '\0' && text[1] != '\0' && IsDBCSLeadByteEx(oem, static_cast<BYTE>(text[0]))
               ? 2
               : 1;
}

// ---- Services of dov-rescue ----
// Its paths are UTF-8: the names it makes are decoded to UTF-8 for the report and the files alike.

namespace {

// The failure that dov-rescue tells apart gets the code it compares with.
int rescue_error(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PLATFORM_EXISTS;
    default:
        return error_of(error);
    }
}

// Fixed storage, read by a handler that runs on a thread of its own when Ctrl-C or a close ends
// the program.
// The longest path that the wide functions take, with its terminator.
constexpr size_t LONGEST_PATH = 32768;
wchar_t temporary_paths[TEMPORARY_SLOTS][LONGEST_PATH];
volatile LONG temporary_used[TEMPORARY_SLOTS];

// The console whose mode error_is_terminal changed, and its mode before.
HANDLE changed_console = nullptr;
DWORD console_mode = 0;

void restore_console() {
    if (changed_console != nullptr) SetConsoleMode(changed_console, console_mode);
}

// Ctrl-C or a close while no temporary file is watched: the mode goes back, and the next handler
// (the system's) ends the program.
BOOL WINAPI restore_on_break(DWORD /*event*/) {
    restore_console();
    return FALSE;
}

BOOL WINAPI remove_temporaries(DWORD /*event*/) {
    for (int i = 0; i < TEMPORARY_SLOTS; ++i)
        if (temporary_used[i]) DeleteFileW(temporary_paths[i]);
    restore_console();
    // Ended here, as a signal ends a POSIX program: the main thread may be inside a write, so
    // nothing of the program's own runs after this. The status is the one Windows gives a console
    // program that Ctrl-C ends (Wine's own handler would give 0).
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

} // namespace

int16_t create_temporary(std::string* path) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) {
        platform_error = rescue_error(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    // The user's own temporary folder, which others cannot read; a name of this process's own.
    static unsigned count = 0;
    const std::string program = program_name;
    for (int tries = 0; tries < 100; ++tries) {
        const std::wstring name = folder + std::wstring(program.begin(), program.end()) + L"-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++count) + L".tmp";
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS) continue;
            platform_error = rescue_error(error);
            return -1;
        }
        *path = utf8_of(name.c_str());
        take_output(h, number_of(file));
        return h;
    }
    platform_error = PLATFORM_EXISTS;
    return -1;
}

namespace {

// The folders that dov-rescue holds, by the number open_folder gave; a free entry's handle is
// INVALID_HANDLE_VALUE.
struct held_folder {
    HANDLE handle;
    std::wstring path;
};
std::vector<held_folder> held_folders;

// The wide path of name inside folder (name alone without one), in its long form from MAX_PATH
// characters on; empty when the name does not convert.
std::wstring inside(int32_t folder, const char* name) {
    std::wstring leaf = wide_text(CP_UTF8, name);
    if (leaf.empty()) return leaf;
    if (folder < 0 || static_cast<size_t>(folder) >= held_folders.size()) return long_form(leaf);
    // One separator between them: a long form takes no empty component.
    std::wstring path = held_folders[static_cast<size_t>(folder)].path;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return long_form(path + leaf);
}

int set_file_time(int32_t folder, const char* name, const FILETIME& universal) {
    HANDLE file = CreateFileW(inside(folder, name).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    bool set = SetFileTime(file, nullptr, nullptr, &universal) != 0;
    CloseHandle(file);
    return set ? 0 : -1;
}

} // namespace

int32_t open_folder(int32_t at, const char* name, uint8_t opening, std::string* /*refusal*/) {
    // The owner check is POSIX's: a Windows folder's access is its ACL's, inherited from where it
    // is made, and a folder that others could write into is held so that it cannot be replaced.
    const std::wstring path = inside(at, name);
    if (path.empty()) {
        platform_error = error_of(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    if ((opening & FOLDER_MAKE) != 0 && !CreateDirectoryW(path.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        platform_error = rescue_error(GetLastError());
        return -1;
    }
    // Held without FILE_SHARE_DELETE: while it is open, no one can move, delete or replace it.
    const DWORD link = (opening & FOLDER_FOLLOW) != 0 ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE folder =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | link, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        platform_error = rescue_error(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = 0;
    if (!GetFileInformationByHandle(folder, &info))
        error = GetLastError();
    else if (link != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        error = ERROR_CANT_RESOLVE_FILENAME;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        error = ERROR_DIRECTORY;
    if (error != 0) {
        CloseHandle(folder);
        platform_error = rescue_error(error);
        return -1;
    }
    size_t slot = 0;
    while (slot < held_folders.size() && held_folders[slot].handle != INVALID_HANDLE_VALUE) ++slot;
    if (slot == held_folders.size()) held_folders.push_back({});
    held_folders[slot] = {folder, path};
    return static_cast<int32_t>(slot);
}

void close_folder(int32_t folder) {
    if (folder < 0 || static_cast<size_t>(folder) >= held_folders.size()) return;
    held_folder& held = held_folders[static_cast<size_t>(folder)];
    if (held.handle != INVALID_HANDLE_VALUE) CloseHandle(held.handle);
    held = {INVALID_HANDLE_VALUE, std::wstring()};
}

int folder_writable(int32_t /*folder*/) {
    // Windows tells by the ACL at the first file made; a refusal then stops the writing.
    return 0;
}

int64_t free_space(int32_t folder) {
    std::wstring path = L".";
    if (folder >= 0 && static_cast<size_t>(folder) < held_folders.size())
        path = held_folders[static_cast<size_t>(folder)].path;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return -1;
    return available.QuadPart > INT64_MAX ? INT64_MAX : static_cast<int64_t>(available.QuadPart);
}

int16_t create_new_file(int32_t folder, const char* name) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    const std::wstring path = inside(folder, name);
    if (path.empty()) {
        platform_error = error_of(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    // CREATE_NEW fails on any entry of that name, a link or a junction included. Sharing delete
    // lets the Ctrl-C handler remove a temporary file while it is still being written; the
    // system then removes it once the program's handle is closed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        platform_error = rescue_error(GetLastError());
        return -1;
    }
    take_output(h, number_of(file));
    return h;
}

int16_t open_entry(int32_t folder, const char* name) {
    int16_t h = free_handle();
    if (h < 0) {
        platform_error = error_of(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    const std::wstring path = inside(folder, name);
    // A reparse point is opened itself, not followed, and then refused: it is no file to read.
    HANDLE file = path.empty()
                      ? INVALID_HANDLE_VALUE
                      : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = ERROR_SUCCESS;
    if (file == INVALID_HANDLE_VALUE)
        error = path.empty() ? ERROR_FILENAME_EXCED_RANGE : GetLastError();
    else if (!GetFileInformationByHandle(file, &info))
        error = GetLastError();
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        error = ERROR_CANT_ACCESS_FILE;
    if (error != ERROR_SUCCESS) {
        platform_error = rescue_error(error);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return -1;
    }
    take_archive(h, number_of(file), identity_of(info));
    return h;
}

int rename_new(int32_t from_folder, const char* from, int32_t to_folder, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(inside(from_folder, from).c_str(), inside(to_folder, to).c_str(), 0)) return 0;
    platform_error = rescue_error(GetLastError());
    return -1;
}

int remove_entry(int32_t folder, const char* name) {
    return DeleteFileW(inside(folder, name).c_str()) ? 0 : -1;
}

int set_dos_time(int32_t folder, const char* name, uint16_t date, uint16_t time) {
    // The offset from UTC is the one in force on that date, not today's: LocalFileTimeToFileTime
    // would put a June date an hour off in December.
    FILETIME dos, universal;
    SYSTEMTIME local, utc;
    if (!DosDateTimeToFileTime(date, time, &dos) || !FileTimeToSystemTime(&dos, &local) ||
        !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !SystemTimeToFileTime(&utc, &universal))
        return -1;
    return set_file_time(folder, name, universal);
}

int set_unix_time(int32_t folder, const char* name, int64_t seconds) {
    // A FILETIME counts 100 ns from 1601; 1970 is 11644473600 s later.
    const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000u;
    FILETIME universal;
    universal.dwLowDateTime = static_cast<DWORD>(ticks);
    universal.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return set_file_time(folder, name, universal);
}

int readable_file(const char* path) {
    const std::wstring name = system_path(CP_UTF8, path);
    if (name.empty()) return error_of(ERROR_INVALID_NAME);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return error_of(ERROR_DIRECTORY);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return rescue_error(GetLastError());
    CloseHandle(file);
    return 0;
}

std::string error_text(int code) {
    if (const char* reason = reason_text(code)) return reason;
    switch (code) {
    case PLATFORM_EXISTS:
        return message_of(ERROR_FILE_EXISTS);
    case PLATFORM_EACCES:
        return message_of(ERROR_ACCESS_DENIED);
    default:
        return message_of(code & ~SYSTEM_CODE);
    }
}

int error_is_terminal() {
    // dov-rescue's progress line erases itself with an escape sequence, which a console shows
    // as text unless it interprets them: a console that cannot is not offered the line.
    // The console is shared with the shell and the programs after this one: its mode goes back
    // at exit and on Ctrl-C.
    HANDLE error = stream_handle(TO_ERROR);
    DWORD mode;
    if (GetConsoleMode(error, &mode) == 0) return 0;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return 1;
    if (SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return 0;
    if (changed_console == nullptr) {
        changed_console = error;
        console_mode = mode;
        std::atexit(restore_console);
        SetConsoleCtrlHandler(restore_on_break, TRUE);
    }
    return 1;
}

std::vector<std::string> expand_file_argument(const char* argument) {
    std::string text(argument);
    size_t cut = text.find_last_of("/\\:");
    const std::string directory = cut == std::string::npos ? "" : text.substr(0, cut + 1);
    std::vector<std::wstring> names;
    const std::wstring pattern = system_path(CP_UTF8, argument);
    WIN32_FIND_DATAW data;
    HANDLE search =
        text.find_first_of("*?", directory.size()) == std::string::npos || pattern.empty()
            ? INVALID_HANDLE_VALUE
            : FindFirstFileW(pattern.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    if (names.empty()) return {text};
    // The order of a folder's listing on NTFS: by name, upper and lower case alike.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::vector<std::string> paths;
    for (const std::wstring& name : names) paths.push_back(directory + utf8_of(name.c_str()));
    return paths;
}

int error_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(stream_handle(TO_ERROR), &info) == 0) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::string path_file_part(const std::string& path) {
    size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint64_t monotonic_ns() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const auto ticks = static_cast<uint64_t>(now.QuadPart);
    const auto per_second = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / per_second * 1000000000u + ticks % per_second * 1000000000u / per_second;
}

void watch_temporary(int slot, int32_t folder, const char* name) {
    static bool installed = false;
    if (!installed) {
        SetConsoleCtrlHandler(remove_temporaries, TRUE);
        installed = true;
    }
    if (slot < 0 || slot >= TEMPORARY_SLOTS) return;
    temporary_used[slot] = 0;
    if (name == nullptr) return;
    const std::wstring path = inside(folder, name);
    if (path.empty() || path.size() >= LONGEST_PATH) return;
    std::copy(path.begin(), path.end(), temporary_paths[slot]);
    temporary_paths[slot][path.size()] = L'\0';
    temporary_used[slot] = 1;
}

std::string convert_to_utf8(const char* charset, const std::string& text) {
    UINT code_page = 0;
    const std::string name(charset);
    if (name == "CP437") code_page = 437;
    if (name == "CP932" || name == "SHIFT_JIS") code_page = 932;
    if (name == "ISO-8859-1" || name == "LATIN1") code_page = 28591;
    if (code_page == 0) return std::string(text.size(), '_');
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // One character at a time, so that a byte that does not convert becomes "_" alone.
        size_t length = code_page == 932 && i + 1 < text.size() &&
                                IsDBCSLeadByteEx(932, static_cast<BYTE>(text[i]))
                            ? 2
                            : 1;
        wchar_t wide[2];
        int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data() + i,
                                    static_cast<int>(length), wide, 2);
        if (n <= 0 && length == 2) {
            length = 1;
            n = 0;
        }
        char utf8[8];
        int m = n > 0
                    ? WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr)
                    : 0;
        if (m > 0)
            out.append(utf8, static_cast<size_t>(m));
        else
            out += '_';
        i += length;
    }
    return out;
}

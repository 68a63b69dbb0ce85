/*
 * Redirects the process's standard streams for the fuzz targets and makes fresh scratch folders.
 * Captured output lives in a temporary file known only through the standard output handle or
 * descriptor, so clear_output and captured_output need capture_output to have run first. The
 * Windows and POSIX halves offer the same functions to the targets.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "fuzz_target.hpp"

#ifdef _WIN32
// The platform layer writes to the system's standard handles, the C runtime to its descriptors:
// both are moved.
void silence_output() {
    int null = _open("NUL", _O_WRONLY);
    _dup2(null, 1);
    _close(null);
    // Descriptor 1 holds its own duplicate, so this handle stays open after null is closed.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

// The platform layer writes to the system's standard handle only.
void capture_output() {
    wchar_t folder[MAX_PATH + 1], path[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"dov", 0, path) == 0)
        std::abort();
    // GetTempFileNameW has already created the file, so CREATE_ALWAYS reopens it emptied; it
    // disappears when its last handle closes.
    HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) std::abort();
    SetStdHandle(STD_OUTPUT_HANDLE, file);
}

void clear_output() {
    HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
}

std::string captured_output() {
    HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) std::abort();
    std::string text(static_cast<size_t>(size.QuadPart), '\0');
    // Reading moves the pointer that writes share; a full read leaves it at the end, where later
    // output continues.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD got = 0;
    if (!text.empty() &&
        (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
         got != text.size()))
        std::abort();
    return text;
}

void input_from(const uint8_t* bytes, size_t count) {
    HANDLE reader, writer;
    // Everything is written before anyone reads, so the pipe is asked to hold it all; the extra
    // byte avoids 0, which means the default size.
    if (!CreatePipe(&reader, &writer, nullptr, static_cast<DWORD>(count) + 1)) std::abort();
    DWORD written = 0;
    if (count > 0 && (!WriteFile(writer, bytes, static_cast<DWORD>(count), &written, nullptr) ||
                      written != count))
        std::abort();
    CloseHandle(writer);
    HANDLE before = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, reader);
    if (before != nullptr && before != INVALID_HANDLE_VALUE) CloseHandle(before);
}
#else
void silence_output() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

void capture_output() {
    // Unnamed: nothing is left of it when the target ends.
    FILE* file = std::tmpfile();
    if (file == nullptr || dup2(fileno(file), STDOUT_FILENO) < 0) std::abort();
    std::fclose(file);
}

void clear_output() {
    // Truncating does not move the offset: after 100 bytes of output, the next write without the
    // seek would follow 100 zero bytes.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
}

std::string captured_output() {
    std::string text;
    char block[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(STDOUT_FILENO, block, sizeof block, at);
        if (n < 0) std::abort();
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
        at += n;
    }
}

void input_from(const uint8_t* bytes, size_t count) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    // Nothing reads yet, so a count beyond the pipe's capacity would block here; the walk target
    // sends at most 7 bytes.
    if (count > 0 && write(ends[1], bytes, count) != static_cast<ssize_t>(count)) std::abort();
    // With the only write end closed, the reader meets the end of input after the last byte.
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
}
#endif

std::string fresh_directory(const std::string& parent, const std::string& prefix) {
    // A directory that already exists is not made again, so a name taken by a parallel run is
    // passed over.
    std::random_device seed;
    std::mt19937_64 pick(seed());
    for (int tries = 0; tries < 100; ++tries) {
        std::filesystem::path dir =
            std::filesystem::path(parent) / (prefix + std::to_string(pick()));
        std::error_code failed;
        // False for a taken name as well as for an error, so both lead to another random name, up
        // to 100 times.
        if (std::filesystem::create_directory(dir, failed)) return dir.string();
    }
    return {};
}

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
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

void input_from(const uint8_t* bytes, size_t count) {
    HANDLE reader, writer;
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

void input_from(const uint8_t* bytes, size_t count) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    if (count > 0 && write(ends[1], bytes, count) != static_cast<ssize_t>(count)) std::abort();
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
        if (std::filesystem::create_directory(dir, failed)) return dir.string();
    }
    return {};
}

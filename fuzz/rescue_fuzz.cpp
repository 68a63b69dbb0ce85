// Runs the whole rescue pass over the input: scan, verification, claims, names and the report.
// The first byte picks the options; with its low bit set the members are written into a fresh
// temporary directory, removed afterwards.
#include <filesystem>

#include "fuzz_target.hpp"
#include "rescue/rescue.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    rescue_options options;
    options.dry_run = (choice & 1) == 0;
    options.json = (choice & 2) != 0;
    options.verbose = (choice & 4) != 0;
    options.nested = (choice & 8) != 0;
    options.no_damaged = (choice & 16) != 0;
    options.encoding = static_cast<name_encoding>((choice >> 5) % 5);
    std::string directory;
    if (!options.dry_run) {
        directory =
            fresh_directory(std::filesystem::temp_directory_path().string(), "rescue-fuzz-");
        if (directory.empty()) return 0;
        options.output_dir = directory;
    }
    rescue_file(options, {"fuzz.bin", data + 1, static_cast<uint32_t>(size - 1)});
    if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    return 0;
}

// Runs the damaged-archive scan over the input.
#include "dov/run.hpp"
#include "dov/scan.hpp"
#include "fuzz_target.hpp"
#include "platform/platform.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes come from memory, so no file of this name is opened here. The handle is closed
    // before the next input comes.
    archive_path = "fuzz.lzh";
    int16_t handle = open_memory(data, static_cast<uint32_t>(size));
    scan_archive(handle);
    close_file(handle);
    return 0;
}

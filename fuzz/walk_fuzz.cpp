// Runs the archive walk in test mode over the input as an archive.
#include <cstring>

#include "dov/run.hpp"
#include "dov/walk.hpp"
#include "fuzz_target.hpp"
#include "platform/platform.hpp"

namespace {

// The expansion of a member runs to its declared original size whatever the data holds, so a
// few bytes can ask for gigabytes of output. Inputs whose walk would meet such a member are
// passed over. The walk is followed from header to header as the program follows it; where the
// program refuses a seek it goes on from wherever the member's data left it, which is taken
// here as the end of the header, so a rare slow input may still come through.
constexpr uint32_t ORIGINAL_SIZE_MAX = 256u << 10;

uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool has_huge_member(const uint8_t* data, size_t size) {
    uint32_t pos = 0;
    while (pos < size) {
        uint8_t h = data[pos];
        if (h == 0) {
            ++pos;
            continue;
        }
        if (h < 21 || h > 98 || pos + h + 2u > size) return false;
        if (get32(data + pos + 11) > ORIGINAL_SIZE_MAX) return true;
        uint32_t after = pos + h + 2u;
        uint32_t next = after + get32(data + pos + 7);
        if (next < after || next > INT32_MAX) next = after; // refused like the program's seek
        pos = next;
    }
    return false;
}

pattern_node everything = {"*.*", nullptr};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20) || has_huge_member(data, size)) return 0;
    run_mode = MODE_TEST;
    reset_recovery(&recovery_spec);
    archive_path = "fuzz.lzh";
    int16_t handle = open_memory(data, static_cast<uint32_t>(size));
    walk_archive(handle, &everything);
    close_file(handle);
    return 0;
}

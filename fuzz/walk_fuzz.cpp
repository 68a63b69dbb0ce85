// Runs the archive walk over the input as dov would: listing, testing or extracting into a
// scratch directory, with a recovery argument and the answers to the overwrite question taken
// from the input's first bytes.
//
// Input: a flags byte (bits 0-1: list, test, extract, extract; bit 2: a recovery argument
// follows, as text up to the first newline; bits 3-5: how many answer bytes follow), then the
// recovery text, the answers, and the archive.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dov/run.hpp"
#include "dov/walk.hpp"
#include "fuzz_target.hpp"
#include "platform/platform.hpp"

namespace {

// The expansion of a member runs to its declared original size whatever the data holds, so a
// few bytes can ask for gigabytes of output. Inputs whose walk may meet such a member are passed
// over; the test below errs on the side of passing an input over.
constexpr uint32_t ORIGINAL_SIZE_MAX = 256u << 10;
constexpr size_t RECOVERY_TEXT_MAX = 64;

uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// huge[p]: the ordinary walk from p meets a member larger than the limit. The walk only ever
// moves forward, so one pass from the end settles every position.
std::vector<bool> huge_from(const uint8_t* data, size_t size) {
    std::vector<bool> huge(size + 1, false);
    for (size_t pos = size; pos-- > 0;) {
        uint8_t h = data[pos];
        if (h == 0) {
            huge[pos] = huge[pos + 1];
            continue;
        }
        if (h < 21 || h > 98 || pos + h + 2u > size) continue;
        if (get32(data + pos + 11) > ORIGINAL_SIZE_MAX) {
            huge[pos] = true;
            continue;
        }
        uint64_t after = pos + h + 2u;
        uint64_t next = after + get32(data + pos + 7);
        // A seek that wraps past 4 GB is refused: the walk goes on from where the data left it,
        // taken here as the end of the header.
        if (next > UINT32_MAX) next = after;
        huge[pos] = next <= size && huge[next];
    }
    return huge;
}

bool any_from(const std::vector<bool>& huge, uint64_t pos) {
    for (uint64_t p = pos; p < huge.size(); ++p)
        if (huge[p]) return true;
    return false;
}

// Whether the walk with these recovery values may expand a member larger than the limit.
bool may_be_slow(const uint8_t* data, size_t size, const recovery_values& r) {
    std::vector<bool> huge = huge_from(data, size);
    if (r.hdr == -1) return huge[0];
    auto hdr = static_cast<uint32_t>(r.hdr);
    if (r.size != -1 && static_cast<uint32_t>(r.size) > ORIGINAL_SIZE_MAX) return true;
    if (uint64_t{hdr} + 15 <= size && r.size == -1 && get32(data + hdr + 11) > ORIGINAL_SIZE_MAX)
        return true;
    // After the first member the walk goes on from a place that depends on its data; every
    // later start is taken into account.
    uint64_t resume =
        r.data != -1 ? (static_cast<uint32_t>(r.data) == 0 ? 0 : static_cast<uint32_t>(r.data) - 1u)
                     : hdr;
    return any_from(huge, std::min<uint64_t>(resume, hdr));
}

pattern_node everything = {"*.*", nullptr};
std::string scratch; // members are extracted here; the fuzzer's own folder stays the working one

void empty_scratch() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ignored))
        std::filesystem::remove(entry.path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_output();
    // In memory where the system offers a folder there.
    const std::string base = std::filesystem::is_directory("/dev/shm")
                                 ? "/dev/shm"
                                 : std::filesystem::temp_directory_path().string();
    scratch = fresh_directory(base, "dov-walk-fuzz-");
    if (scratch.empty()) std::abort();
    std::atexit([] {
        empty_scratch();
        std::error_code ignored;
        std::filesystem::remove(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t flags = data[0];
    size_t at = 1;
    static const uint16_t MODES[] = {MODE_LIST, MODE_TEST, MODE_EXTRACT, MODE_EXTRACT};
    run_mode = MODES[flags & 3];
    reset_recovery(&recovery_spec);
    if (flags & 4) {
        size_t end = at;
        while (end < size && end - at < RECOVERY_TEXT_MAX && data[end] != '\n') ++end;
        std::string text(reinterpret_cast<const char*>(data + at), end - at);
        at = end < size ? end + 1 : end;
        if (text.find('\0') != std::string::npos || parse_recovery(text.c_str(), &recovery_spec))
            return 0;
        // A recovery name is used as the output path as it stands: keep it in the scratch folder.
        if (path_file_part(recovery_spec.name) != recovery_spec.name) return 0;
        run_mode |= MODE_SINGLE;
    }
    size_t answer_count = std::min<size_t>((flags >> 3) & 7, size - at);
    const uint8_t* answers = data + at;
    at += answer_count;
    const uint8_t* archive = data + at;
    const size_t archive_size = size - at;
    if (may_be_slow(archive, archive_size, recovery_spec)) return 0;

    // The answers to the overwrite question arrive on standard input, then its end.
    input_from(answers, answer_count);
    archive_path = "fuzz.lzh";
    int16_t handle = open_memory(archive, static_cast<uint32_t>(archive_size));
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(scratch);
    walk_archive(handle, &everything);
    std::filesystem::current_path(home);
    close_file(handle);
    flush_output();
    empty_scratch();
    return 0;
}

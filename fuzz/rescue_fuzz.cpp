// Runs the whole rescue pass over the input: scan, verification, claims, names, the report and a
// rebuilt archive, which is then read back: it must hold, in order, every member that the report
// calls ok, each with a header whose checks hold and data that decodes to its size and CRC, and
// no temporary file may be left behind.
//
// Input: an options byte (bit 0: members are written into a fresh temporary folder, removed
// afterwards; bit 1: JSON; bit 2: verbose; bit 3: nested; bit 4: no damaged output; bits 5-7: the
// name encoding, modulo 5), then the file. With bits 5-7 at 5 or more, three bytes come before
// the file: reads of the 1 to 256 bytes from offset (first two bytes, little-endian) fail.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "LZHUF/expand.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"
#include "fuzz_target.hpp"
#include "lzh/header.hpp"
#include "platform/platform.hpp"
#include "rescue/merge.hpp"
#include "rescue/rescue.hpp"

namespace {

std::filesystem::path rebuild_folder; // holds the rebuilt archive of one input at a time

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "rescue_fuzz: %s\n", what);
    std::abort();
}

void remove_rebuild_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(rebuild_folder, ignored);
}

// The number after the first occurrence of key in text; -1 when there is none.
long long number_after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// The report's last line, its summary (a name in a member's line may hold any text).
std::string last_line(const std::string& report) {
    const size_t end = report.size() > 0 && report.back() == '\n' ? report.size() - 1 : 0;
    const size_t start = report.rfind('\n', end > 0 ? end - 1 : 0);
    return report.substr(start == std::string::npos ? 0 : start + 1);
}

// The original sizes of the members that a JSON report calls ok, in the order of the report.
std::vector<uint64_t> ok_sizes(const std::string& report) {
    std::vector<uint64_t> sizes;
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(start, end - start);
        // Strings are escaped, so no name can hold these keys with their quotes.
        if (line.find("\"type\": \"member\"") != std::string::npos &&
            line.find("\"status\": \"ok\"") != std::string::npos)
            sizes.push_back(static_cast<uint64_t>(number_after(line, "\"size\": ")));
        start = end + 1;
    }
    return sizes;
}

// Whether the data of a rebuilt member decodes to its size and CRC.
bool data_sound(const std::string& archive, const lzh_header& h, uint64_t at) {
    const auto* data = reinterpret_cast<const uint8_t*>(archive.data()) + at;
    switch (h.kind) {
    case METHOD_DIRECTORY:
        return true;
    case METHOD_STORED:
        return h.packed == h.original &&
               crc16_update(0, data, static_cast<uint32_t>(h.packed)) == h.data_crc;
    case METHOD_BLOCK: {
        std::vector<uint8_t> out;
        const block_result r =
            block_decode_plain(data, h.packed, h.dicbit, h.original, h.packed, &out);
        return r.result == BLOCK_DONE && r.produced == h.original && r.crc == h.data_crc;
    }
    case METHOD_LZHUF: {
        const int16_t input = open_memory(reinterpret_cast<const uint8_t*>(archive.data()),
                                          static_cast<uint32_t>(archive.size()));
        seek_file(input, static_cast<int64_t>(at), SEEK_FROM_START);
        clear_window();
        start_expansion(input, 0, static_cast<uint32_t>(h.original));
        expand_report r;
        expand_bounded(h.packed, &r);
        close_file(input);
        return r.result == EXPAND_DONE && r.produced == h.original && crc_accum == h.data_crc;
    }
    default:
        return false;
    }
}

// The original sizes of the rebuilt archive's members, each checked, in order.
std::vector<uint64_t> rebuilt_sizes(const std::string& archive) {
    std::vector<uint64_t> sizes;
    uint64_t at = 0;
    while (at + 1 != archive.size()) {
        if (at >= archive.size()) fault("the rebuilt archive has no end byte");
        lzh_header h;
        uint32_t needed;
        const auto* bytes = reinterpret_cast<const uint8_t*>(archive.data()) + at;
        if (decode_header(bytes, static_cast<uint32_t>(archive.size() - at), &h, &needed) !=
            LZH_HEADER_OK)
            fault("a header of the rebuilt archive cannot be read");
        if (h.check_present && !h.check_ok) fault("a header check of the rebuilt archive fails");
        // Its sizes may be anything up to 2^64 - 1 (extension 0x42): compared without a sum.
        const uint64_t room = archive.size() - at;
        if (h.data >= room || h.packed >= room - h.data)
            fault("a member of the rebuilt archive runs past its end");
        if (!data_sound(archive, h, at + h.data))
            fault("a member of the rebuilt archive does not decode to its size and CRC");
        sizes.push_back(h.original);
        at += h.data + h.packed;
    }
    if (archive[at] != '\0') fault("the rebuilt archive does not end with a 0 byte");
    return sizes;
}

// The rebuilt archive against the report: rebuilt says whether finish_rebuild succeeded.
void check_rebuild(bool rebuilt, const std::string& report, bool json) {
    const std::filesystem::path archive = rebuild_folder / "rebuilt.lzh";
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rebuild_folder)) {
        ++entries;
        if (entry.path() != archive) fault("a temporary of the rebuilt archive was left");
    }
    if (!rebuilt) {
        if (entries != 0) fault("a rebuilt archive that failed was left");
        return;
    }
    const std::string summary = last_line(report);
    // Directory entries go into the rebuilt archive too, counted apart from the members.
    const long long members = json ? number_after(summary, "\"summary\": {\"ok\": ")
                                   : number_after(summary, "fuzz.bin: ");
    const long long directories =
        json ? number_after(summary, "\"directories\": ") : number_after(summary, " repaired, ");
    if (members < 0 || directories < 0) fault("the report has no summary");
    const long long ok = members + directories;
    if (entries == 0) {
        if (ok != 0) fault("members were reported ok and no archive was rebuilt");
        return;
    }
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(archive);
    const std::vector<uint64_t> sizes = rebuilt_sizes(bytes);
    if (sizes.size() != static_cast<size_t>(ok))
        fault("the rebuilt archive holds another number of members than the report calls ok");
    if (json && sizes != ok_sizes(report))
        fault("the rebuilt archive's members are not those that the report calls ok");
}

// No temporary file of a member may be left in the output folder.
void check_outputs(const std::string& directory) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.path().filename().string().rfind(".dov-rescue-", 0) == 0)
            fault("a member's temporary file was left");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    capture_output();
    rebuild_folder =
        fresh_directory(std::filesystem::temp_directory_path().string(), "rescue-fuzz-rebuild-");
    if (rebuild_folder.empty()) fault("no folder for the rebuilt archive");
    std::atexit(remove_rebuild_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const int encoding = choice >> 5;
    size_t skip = 1;
    stop_failing_reads();
    if (encoding >= 5) {
        if (size < 4) return 0;
        fail_reads(data[1] | data[2] << 8, data[3] + 1);
        skip = 4;
    }
    rescue_options options;
    options.dry_run = (choice & 1) == 0;
    options.json = (choice & 2) != 0;
    options.verbose = (choice & 4) != 0;
    options.nested = (choice & 8) != 0;
    options.no_damaged = (choice & 16) != 0;
    options.encoding = static_cast<name_encoding>(encoding % 5);
    options.rebuild = (rebuild_folder / "rebuilt.lzh").string();
    std::string directory;
    if (!options.dry_run) {
        directory =
            fresh_directory(std::filesystem::temp_directory_path().string(), "rescue-fuzz-");
        if (directory.empty()) return 0;
        options.output_dir = directory;
    }
    clear_output();
    if (!start_rebuild(options)) fault("the rebuilt archive could not be begun");
    merge_registry merges;
    rescue_file(options, {"fuzz.bin", data + skip, static_cast<uint32_t>(size - skip)}, merges);
    const bool rebuilt = finish_rebuild();
    flush_output();
    // The rebuilt archive is read back whole.
    stop_failing_reads();
    check_rebuild(rebuilt, captured_output(), options.json);
    if (!directory.empty()) {
        check_outputs(directory);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    return 0;
}

#include "rescue/rebuild.hpp"

#include <string>

#include "LZHUF/sink.hpp"
#include "rescue/candidate.hpp"
#include "rescue/names.hpp"
#include "rescue/output.hpp"
#include "rescue/report.hpp"

namespace {

int16_t rebuild_handle = -1;
std::string rebuild_name;
std::string rebuild_temporary;
bool rebuild_failed = false;
uint32_t rebuild_members = 0;
lzh_rebuild rebuild_names; // the paths that the archive holds so far
// The stored copy's buffer, read into: the system copies into a buffer aligned to less than 32
// bytes at less than half the speed.
alignas(64) uint8_t copy_buffer[IO_BUFFER_SIZE];

void write_rebuild(const void* bytes, uint32_t count) {
    if (rebuild_failed || count == 0) return;
    if (write_file(rebuild_handle, bytes, count) != static_cast<int32_t>(count)) {
        report_error(rebuild_name, platform_error);
        rebuild_failed = true;
    }
}

// The path that the rebuilt archive stores for a member: the one its output got, numbered as its
// file was. Decoded to UTF-8, it holds no Shift_JIS character whose second byte the library
// would take for a backslash.
std::string rebuild_path(const lzh_header& h, const std::vector<std::string>& parts,
                         uint32_t number, uint64_t at) {
    std::string path;
    for (size_t i = 0; i + 1 < parts.size(); ++i) path += parts[i] + "/";
    if (parts.empty()) return path;
    const std::string& name = parts.back();
    if (is_directory_entry(h)) return path + name;
    return path + (number == UINT32_MAX ? output_name(name + "~" + std::to_string(at), 0)
                                        : output_name(name, number));
}

} // namespace

// The member's header and data in the rebuilt archive. The packed size covers every byte that
// the verification read, so that the copy holds all that the decoding needs (an LZHUF stream
// may end a byte or two past the size its header gives).
void add_to_rebuild(file_run& run, const lzh_header& h, const decoding& d, uint64_t at,
                    uint64_t data, uint64_t consumed, const std::vector<std::string>& parts,
                    uint32_t number) {
    if (rebuild_handle < 0 || rebuild_failed || run.options->probe) return;
    // A packed size past the file's end is the header's error, the data having verified within
    // the file; a directory has no data, whatever its header says.
    const uint64_t packed = is_directory_entry(h)                         ? 0
                            : saturating_add(data, h.packed) > run.length ? consumed
                            : consumed > h.packed                         ? consumed
                                                                          : h.packed;
    std::string header;
    const int result =
        rebuild_header(&rebuild_names, candidate_bytes(), h, static_cast<uint32_t>(data - at),
                       d.method, rebuild_path(h, parts, number, at), packed, &header);
    if (result != LZH_REBUILD_OK) {
        // Left out, with the reason: the rest of the archive stays sound.
        run.error = true;
        complain(rebuild_name, "the member at " + std::to_string(at) + " is left out: " +
                                   (result == LZH_REBUILD_NO_NAME
                                        ? "it has no name"
                                        : "its sizes or its name do not fit its header's level"));
        return;
    }
    write_rebuild(header.data(), static_cast<uint32_t>(header.size()));
    ++rebuild_members;
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    for (uint64_t left = packed; left > 0 && !rebuild_failed;) {
        auto chunk = static_cast<uint32_t>(left < sizeof copy_buffer ? left : sizeof copy_buffer);
        int32_t got = read_file(run.input, copy_buffer, chunk);
        if (got <= 0) {
            // A member cut short would make the archive unsound: none is left at all.
            complain(rebuild_name,
                     "the data at " + std::to_string(data) + " could not be read again");
            rebuild_failed = true;
            break;
        }
        write_rebuild(copy_buffer, static_cast<uint32_t>(got));
        left -= static_cast<uint32_t>(got);
    }
}

bool start_rebuild(const rescue_options& options) {
    rebuild_failed = false;
    rebuild_members = 0;
    rebuild_names = {};
    if (options.rebuild.empty()) return true;
    if (file_exists(options.rebuild.c_str()) == 0) {
        report_error(options.rebuild, PLATFORM_EXISTS);
        return false;
    }
    rebuild_name = options.rebuild;
    // Errors name the archive the user asked for, never its temporary.
    rebuild_handle = create_watched(FOLDER_CURRENT, SLOT_REBUILD, options.rebuild + ".", ".part",
                                    &rebuild_temporary);
    if (rebuild_handle < 0) {
        report_error(rebuild_name, platform_error);
        return false;
    }
    return true;
}

bool finish_rebuild() {
    if (rebuild_handle < 0) return true;
    const uint8_t end = 0; // the byte that ends an archive
    write_rebuild(&end, 1);
    close_file(rebuild_handle);
    rebuild_handle = -1;
    const bool empty = rebuild_members == 0;
    if (empty && !rebuild_failed) complain(rebuild_name, "nothing recovered, no archive written");
    if (!rebuild_failed && !empty &&
        rename_new(FOLDER_CURRENT, rebuild_temporary.c_str(), FOLDER_CURRENT,
                   rebuild_name.c_str()) != 0) {
        report_error(rebuild_name, platform_error);
        rebuild_failed = true;
    }
    if (rebuild_failed || empty) remove_entry(FOLDER_CURRENT, rebuild_temporary.c_str());
    watch_temporary(SLOT_REBUILD, FOLDER_CURRENT, nullptr);
    return !rebuild_failed;
}

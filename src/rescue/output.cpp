#include "rescue/output.hpp"

#include <unordered_map>

#include "rescue/candidate.hpp"
#include "rescue/digest.hpp"
#include "rescue/names.hpp"
#include "rescue/report.hpp"
#include "rescue/text.hpp"

namespace {

uint32_t temporary_count = 0;
// The buffer that an output is read back through for its digests.
alignas(64) uint8_t digest_buffer[1 << 16];
// Per output path: the first number not yet tried for it (0 for the name itself).
std::unordered_map<std::string, uint32_t> numbers_given;

// Opens the folder, made when opening asks; false after a message.
bool hold_folder(output_folder& f, uint8_t opening) {
    std::string refusal;
    f.held = open_folder(f.parent, f.leaf.c_str(), opening, &refusal);
    if (f.held < 0) {
        if (refusal.empty())
            report_error(f.path, platform_error);
        else
            complain(f.path, refusal);
        return false;
    }
    return true;
}

void set_time(int32_t folder, const std::string& name, const lzh_header& h) {
    int64_t seconds;
    if (unix_seconds(h, &seconds))
        set_unix_time(folder, name.c_str(), seconds);
    else if (h.time_kind == TIME_DOS && dos_date_valid(h.dos_date, h.dos_time))
        set_dos_time(folder, name.c_str(), h.dos_date, h.dos_time); // else as written
}

// The output, named name in folder (path in messages), read back from its place: its digests are
// those of what the file holds, whatever wrote it. False after a message.
bool digest_output(int32_t folder, const std::string& name, const std::string& path,
                   output_digest* d) {
    const int16_t handle = open_entry(folder, name.c_str());
    if (handle < 0) {
        report_error(path, platform_error);
        return false;
    }
    md5_context md5;
    sha1_context sha1;
    md5_init(&md5);
    sha1_init(&sha1);
    const uint64_t failures = failed_reads().count;
    uint64_t size = 0;
    int32_t got;
    while ((got = read_file(handle, digest_buffer, sizeof digest_buffer)) > 0) {
        md5_update(&md5, digest_buffer, static_cast<size_t>(got));
        sha1_update(&sha1, digest_buffer, static_cast<size_t>(got));
        size += static_cast<uint32_t>(got);
    }
    // A read that failed, or stopped short of the end, leaves digests of part of the file.
    const bool whole = got == 0 && failed_reads().count == failures &&
                       file_length(handle) == static_cast<int64_t>(size);
    const int code = got < 0 ? platform_error : failed_reads().code;
    close_file(handle);
    if (!whole) {
        complain(path, "not read back for its digests: " + error_text(code));
        return false;
    }
    md5_final(&md5, d->md5);
    sha1_final(&sha1, d->sha1);
    d->size = size;
    d->taken = true;
    return true;
}

} // namespace

void release_folder(output_folder& f) {
    close_folder(f.held);
    close_folder(f.parent);
    f = output_folder{};
}

bool check_folder(output_folder& f, const std::string& path, bool named) {
    release_folder(f);
    f.path = path;
    f.opening = FOLDER_CHECK_OWNER | (named ? FOLDER_FOLLOW : 0);
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    f.leaf = path_file_part(trimmed);
    std::string parent = trimmed.substr(0, trimmed.size() - f.leaf.size());
    if (f.leaf.empty()) { // the root of a file system
        f.leaf = trimmed;
        parent.clear();
    } else if (parent.empty()) {
        parent = "."; // held too, and tested by the same rules
    }
    if (!parent.empty()) {
        std::string refusal;
        f.parent = open_folder(FOLDER_CURRENT, parent.c_str(), FOLDER_FOLLOW, &refusal);
        if (f.parent < 0) {
            if (refusal.empty())
                report_error(path, platform_error);
            else
                complain(path, refusal);
            return false;
        }
    }
    int code = 0;
    if (file_exists(path.c_str()) == 0) {
        if (!hold_folder(f, f.opening)) return false;
        code = folder_writable(f.held);
    } else {
        code = folder_writable(f.parent);
    }
    if (code != 0) {
        report_error(path, code);
        return false;
    }
    return true;
}

bool ready_directory(file_run& run) {
    output_folder& f = *run.out;
    if (run.options->dry_run || f.failed) return false;
    if (f.held >= 0) return true;
    if (!hold_folder(f, f.opening | FOLDER_MAKE)) {
        f.failed = run.error = true;
        return false;
    }
    return true;
}

std::string output_refusal(file_run& run, uint64_t size) {
    if (size > run.options->max_size)
        return "not written: " + std::to_string(size) + " bytes, over --max-size (" +
               std::to_string(run.options->max_size) + " bytes)";
    // Before the folder is made, its parent's file system is the one it will be on.
    const output_folder& f = *run.out;
    const int64_t free = free_space(f.held >= 0 ? f.held : f.parent);
    if (free >= 0 && size > static_cast<uint64_t>(free))
        return "not written: " + std::to_string(size) + " bytes, more than the " +
               std::to_string(free) + " bytes free";
    return "";
}

std::string ready_folders(file_run& run, const std::vector<std::string>& parts, size_t count,
                          int32_t* held) {
    std::string path = run.out->path;
    int32_t at = run.out->held;
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
        const int32_t next = open_folder(at, parts[i].c_str(), FOLDER_MAKE, nullptr);
        const int code = platform_error;
        if (at != run.out->held) close_folder(at);
        if (next < 0) {
            report_error(path, code);
            platform_error = code;
            return "";
        }
        at = next;
    }
    *held = at;
    return path;
}

void release_subfolder(file_run& run, int32_t folder) {
    if (folder != run.out->held) close_folder(folder);
}

int16_t create_watched(int32_t folder, int slot, const std::string& prefix, const char* suffix,
                       std::string* name) {
    for (int tries = 0; tries < 100; ++tries) {
        *name = prefix + std::to_string(monotonic_ns() % 1000000007u) + "-" +
                std::to_string(temporary_count++) + suffix;
        watch_temporary(slot, folder, name->c_str());
        int16_t handle = create_new_file(folder, name->c_str());
        if (handle > 0) return handle;
        watch_temporary(slot, FOLDER_CURRENT, nullptr);
        if (platform_error != PLATFORM_EXISTS) break;
    }
    name->clear();
    return -1;
}

void discard(file_run& run, attempt& a) {
    if (a.temporary.empty()) return;
    remove_entry(run.out->held, a.temporary.c_str());
    watch_temporary(a.slot, FOLDER_CURRENT, nullptr);
    a.temporary.clear();
}

bool place_output(file_run& run, attempt& a, int32_t held, const std::string& folder,
                  const std::string& name, uint64_t offset, const lzh_header& h,
                  std::string* placed, uint32_t* number) {
    // Numbering goes on from the last number this run gave the name, so that an image holding
    // the same name many times costs one attempt per copy, not one per earlier copy; past the
    // numbers tried, the candidate's offset makes a name of its own.
    uint32_t& last = numbers_given[folder + "/" + name];
    const uint32_t first = last;
    for (uint64_t n = first; n <= first + uint64_t{100000}; ++n) {
        const bool fallback = n == first + uint64_t{100000};
        const std::string file = fallback ? output_name(name + "~" + std::to_string(offset), 0)
                                          : output_name(name, static_cast<uint32_t>(n));
        const std::string path = folder + "/" + file;
        if (rename_new(run.out->held, a.temporary.c_str(), held, file.c_str()) == 0) {
            if (!fallback) last = static_cast<uint32_t>(n + 1);
            watch_temporary(a.slot, FOLDER_CURRENT, nullptr);
            a.temporary.clear();
            if (!run.options->no_dates) set_time(held, file, h);
            if (!run.options->dfxml.empty() && !digest_output(held, file, path, &a.digest))
                run.error = true;
            *placed = path;
            *number = fallback ? UINT32_MAX : static_cast<uint32_t>(n);
            return true;
        }
        if (platform_error != PLATFORM_EXISTS || fallback) {
            report_error(path, platform_error);
            a.reason = "not written: " + error_text(platform_error);
            break;
        }
    }
    discard(run, a);
    return false;
}

void forget_numbers() {
    numbers_given.clear();
}

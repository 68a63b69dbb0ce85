#include "rescue/rescue.hpp"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"
#include "lzh/header.hpp"
#include "lzh/scan.hpp"
#include "platform/platform.hpp"
#include "rescue/source.hpp"
#include "rescue/text.hpp"

namespace {

constexpr int SLOT_FIRST = 0; // the two data offsets of one candidate, decoded one after another
constexpr int SLOT_SECOND = 1;
constexpr int SLOT_REBUILD = 2;

// A score this high means that the position is a member header whatever its data holds, so a
// failure there is a damaged member rather than noise.
constexpr uint8_t MEMBER_SCORE = 8;
// A sound LZHUF expansion stops within its packed data; the bit input may look this far past.
// The block method's input is exact.
constexpr uint64_t PACKED_SLACK = 2;
// The most output that one byte of packed data can give: an LZHUF symbol takes at least one bit
// and yields at most 60 bytes, a block-method one at least one bit and at most 256 bytes.
constexpr uint64_t LZHUF_EXPANSION = 8 * 60;
constexpr uint64_t BLOCK_EXPANSION = 8 * 256;
constexpr uint64_t PROGRESS_INTERVAL_NS = 100000000;
// Decoding that starts inside the data of a candidate that failed is work that a sound file
// hardly ever needs and that a hostile one (headers all through, each claiming the rest of the
// file) needs for every header: all such decodings together may read and write this share of
// the file's size, plus a constant. Candidates outside failed ones read disjoint data, so the
// whole work stays within a small multiple of the file's size.
constexpr uint64_t OVERLAP_SHARE = 4;
constexpr uint64_t OVERLAP_CONSTANT = 4u << 20;
constexpr const char* OVERLAP_REASON = "inside the data of candidates that failed: not decoded";

// The scan's own buffer (the decoding uses io_buffer), the stored copy's and a whole header's.
// The first two are read into, and the system copies into a buffer aligned to less than 32
// bytes at less than half the speed.
alignas(64) uint8_t scan_window[SCAN_WINDOW_SIZE];
alignas(64) uint8_t copy_buffer[IO_BUFFER_SIZE];
uint8_t header_bytes[LZH_HEADER_MAX + 256];
block_state block_context;

enum verdict_kind : uint8_t {
    VERDICT_OK,
    VERDICT_DAMAGED,
    VERDICT_TRUNCATED,
    VERDICT_REJECTED,
    VERDICT_UNWRITTEN, // its output could not be written: reason says why
};

// How a candidate's data is decoded: the method that its header names, or that its sizes point
// to when the method bytes are damaged.
struct decoding {
    lzh_method_kind kind;
    int dicbit;
    uint8_t method[5];
};

// One decoding of a candidate from one data offset.
struct attempt {
    verdict_kind verdict = VERDICT_REJECTED;
    std::string reason;
    uint64_t data = 0;
    uint64_t produced = 0;
    uint64_t consumed = 0; // bytes of input that the decoding used
    int slot = -1;
    std::string temporary; // the file that holds the output, or empty
};

// The folder that members go into, checked before the scan and held from then on: one that
// exists is opened at once, a missing one is made inside its held parent at the first member, so
// that a run that finds nothing leaves nothing behind.
struct output_folder {
    std::string path; // as the user gave it, or the default
    int32_t parent = FOLDER_CURRENT;
    std::string leaf; // its name inside parent
    uint8_t opening = FOLDER_CHECK_OWNER;
    int32_t held = -1;
    bool failed = false; // members are verified, not written
};

struct file_run {
    const rescue_options* options;
    const char* file;
    int16_t input = -1; // the file's second handle, for decoding: the scan reads the first
    uint64_t length = 0;
    output_folder* out = nullptr;
    bool error = false; // something could not be read or written
    uint64_t claim_end = 0;
    uint64_t failed_end = 0;   // the end of the data that failed candidates declared
    uint64_t overlap_left = 0; // bytes that decodings inside failed ones may still read and write
    uint32_t ok = 0, damaged = 0, truncated = 0, unsupported = 0, links = 0, unwritten = 0,
             inside = 0, rejected = 0;
    uint64_t scanned = 0;
    uint64_t started = 0;
    bool progress = false;
    bool progress_shown = false;
    uint64_t progress_drawn = 0;
};

// What a report line shows of a candidate: its header's fields, and what became of it. The
// texts are made only for the lines that are shown, which a hostile file makes rare.
struct entry {
    uint64_t offset;
    uint64_t data;
    uint8_t score;
    const lzh_header* header;
    const char* status;
    std::string reason; // empty when there is none to tell
    uint64_t real_bytes;
    std::string output; // empty when nothing was written
};

int16_t rebuild_handle = -1;
std::string rebuild_name;
std::string rebuild_temporary;
bool rebuild_failed = false;
uint32_t rebuild_members = 0;
uint32_t temporary_count = 0;
// Per output path: the first number not yet tried for it (0 for the name itself).
std::unordered_map<std::string, uint32_t> numbers_given;
// The folder given with -o, held across the run's files.
output_folder named_folder;

// A message on standard error, out at once whatever standard error is: a run that is killed
// must not lose it. The report so far goes out first, so that the two stay in order.
void complain(const std::string& what, const std::string& text) {
    flush_output();
    print_error("dov-rescue: %s: %s\n", visible(what.c_str()).c_str(), text.c_str());
    flush_output();
}

void report_error(const std::string& path, int code) {
    complain(path, error_text(code));
}

void clear_progress(file_run& run) {
    if (!run.progress_shown) return;
    print_error("\r\033[K");
    run.progress_shown = false;
}

void draw_progress(file_run& run, uint64_t now) {
    uint64_t elapsed = now - run.started;
    double rate =
        elapsed == 0 ? 0.0 : static_cast<double>(run.scanned) * 1e3 / static_cast<double>(elapsed);
    unsigned percent =
        run.length == 0 ? 100u : static_cast<unsigned>(run.scanned * 100 / run.length);
    char text[128];
    std::snprintf(text, sizeof text, "%3u%%  %llu bytes  %.1f MB/s  %u found", percent,
                  static_cast<unsigned long long>(run.scanned), rate,
                  static_cast<unsigned>(run.ok + run.damaged + run.truncated));
    // One column short of the width: a line that fills the last column wraps on some terminals
    // (the Windows console) before the "\r" that redraws it comes.
    const int columns = error_columns();
    const std::string line =
        columns > 1 ? cut_to_width(text, static_cast<size_t>(columns - 1)) : text;
    print_error("\r%s\033[K", line.c_str());
    run.progress_shown = true;
    run.progress_drawn = now;
}

// The scan goes on past a read that failed, which makes the whole run's status an error.
void on_read_error(const read_failures& failure, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    run.error = true;
    clear_progress(run);
    complain(run.file,
             "read error at " + std::to_string(failure.offset) + ": " + error_text(failure.code));
}

void on_window(uint64_t scanned, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    run.scanned = scanned;
    if (!run.progress) return;
    uint64_t now = monotonic_ns();
    if (now - run.progress_drawn >= PROGRESS_INTERVAL_NS) draw_progress(run, now);
}

std::string nullable(const std::string& text) {
    return text.empty() ? "null" : json_string(text);
}

std::string date_text(const lzh_header& h);

void print_entry(file_run& run, const entry& e) {
    const rescue_options& o = *run.options;
    if (o.quiet) return;
    clear_progress(run);
    const lzh_header& h = *e.header;
    const std::string method(reinterpret_cast<const char*>(h.method + 1), 3);
    const std::string stored = header_path(h);
    if (o.json) {
        const std::string os = h.level == 0 ? "" : std::string(1, static_cast<char>(h.os));
        std::string line =
            "{\"type\": \"member\", \"file\": " + json_string(run.file) +
            ", \"offset\": " + std::to_string(e.offset) + ", \"data\": " + std::to_string(e.data) +
            ", \"method\": " + json_string(method) + ", \"level\": " + std::to_string(h.level) +
            ", \"os\": " + nullable(os) + ", \"score\": " + std::to_string(e.score) +
            ", \"name\": " + json_string(decode_name(h.name, o.encoding, h.os)) +
            ", \"name_hex\": " + json_string(hex_bytes(h.name)) +
            ", \"path\": " + json_string(decode_name(stored, o.encoding, h.os)) +
            ", \"size\": " + std::to_string(h.original) +
            ", \"packed\": " + std::to_string(h.packed) + ", \"date\": " + nullable(date_text(h)) +
            ", \"status\": " + json_string(e.status) +
            ", \"real_bytes\": " + std::to_string(e.real_bytes) +
            ", \"output\": " + nullable(e.output) + ", \"reason\": " + nullable(e.reason) + "}\n";
        print("%s", line.c_str());
        return;
    }
    std::string last = e.output.empty() ? "-" : shown_text(e.output);
    if (std::strcmp(e.status, "truncated") == 0)
        last += "  (" + e.reason + ": " + std::to_string(e.real_bytes) + " of " +
                std::to_string(h.original) + " bytes)";
    else if (!e.reason.empty())
        last += "  (" + shown_text(e.reason) + ")";
    // The columns are padded by their width on the terminal, and the name is shown as decoded.
    print("%12llu  %s %10llu  %-9s  %s  %s\n", static_cast<unsigned long long>(e.offset),
          padded(shown_text(method), 6).c_str(), static_cast<unsigned long long>(h.original),
          e.status, padded(shown_text(decode_name(stored, o.encoding, h.os)), 12).c_str(),
          last.c_str());
}

void release_folder(output_folder& f) {
    close_folder(f.held);
    close_folder(f.parent);
    f = output_folder{};
}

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

// The output folder's checks, before anything is read: its parent must exist and take new
// entries, and a folder already there must be one the user alone may write into.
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
    }
    if (!parent.empty()) {
        f.parent = open_folder(FOLDER_CURRENT, parent.c_str(), FOLDER_FOLLOW, nullptr);
        if (f.parent < 0) {
            report_error(path, platform_error);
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

// Whether members are written: the output folder is made at the first, and when it fails no
// member is written, while every later one is still verified and reported.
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

// The folders of a member's path below the output folder, made as needed, each opened inside
// the last, never through a symbolic link. The path of the last one, with its handle in *held
// (the output folder's own when count is 0), or empty when one could not be made.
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

// A new file in folder named prefix, a number of this run's own and suffix, so that what a run
// that was killed left behind never stands in the way; watched in slot so that an interrupt
// removes it. Its name goes to *name.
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

// The block decoder's input and output: the file's second handle and the member's output file.
struct block_files {
    int16_t input;
    int16_t output;
};

int32_t read_input(void* context, uint8_t* buffer, uint32_t count) {
    return read_file(static_cast<block_files*>(context)->input, buffer, count);
}

int write_output(void* context, const uint8_t* bytes, uint32_t count) {
    const int16_t output = static_cast<block_files*>(context)->output;
    return write_file(output, bytes, count) == static_cast<int32_t>(count) ? 0 : -1;
}

const char* block_failure(int result) {
    switch (result) {
    case BLOCK_BAD_CODE:
        return "invalid Huffman code";
    case BLOCK_BAD_MATCH:
        return "match before the start of the data";
    case BLOCK_READ_FAILED:
        return "read error";
    default:
        return "decoding runs past the packed data";
    }
}

// Decodes the data from the input's position on; true when a write failed.
bool decode_data(file_run& run, const lzh_header& h, const decoding& d, uint64_t limit,
                 int16_t output, attempt* a, bool* crc_ok) {
    if (d.kind == METHOD_STORED) {
        const uint64_t size = h.packed < limit ? h.packed : limit;
        int result = copy_stored_data(run.input, size, output, true, &a->produced);
        a->consumed = a->produced;
        *crc_ok = result == COPY_DONE && size == h.packed && crc_accum == h.data_crc;
        return result == COPY_WRITE_FAILED;
    }
    if (d.kind == METHOD_LZHUF) {
        clear_window();
        start_expansion(run.input, output, static_cast<uint32_t>(h.original));
        expand_report report;
        expand_bounded(limit, &report);
        out_handle = 0;
        a->produced = report.produced;
        a->consumed = report.consumed;
        *crc_ok = report.result == EXPAND_DONE && crc_accum == h.data_crc &&
                  report.consumed <= h.packed + PACKED_SLACK;
        if (report.result == EXPAND_INPUT_LIMIT) a->reason = "decoding runs past the packed data";
        return report.result == EXPAND_WRITE_FAILED;
    }
    block_files files{run.input, output};
    block_io io{read_input, output > 0 ? write_output : nullptr, &files};
    block_result r = block_decode(&block_context, d.dicbit, h.original, limit, io);
    a->produced = r.produced;
    a->consumed = r.consumed;
    *crc_ok = r.result == BLOCK_DONE && r.crc == h.data_crc;
    if (r.result != BLOCK_DONE) a->reason = block_failure(r.result);
    return r.result == BLOCK_WRITE_FAILED;
}

// Decodes the candidate's data from offset data, into a temporary file unless this is a dry run.
attempt try_data(file_run& run, uint8_t score, const lzh_header& h, const decoding& d,
                 uint64_t data, int slot, const std::string& shown, bool overlapping) {
    attempt a;
    a.data = data;
    a.slot = slot;
    if (data > run.length) {
        a.reason = "data begins past the end of the file";
        return a;
    }
    // Such a member can never be intact; only a header that looks like one is worth showing.
    const bool runs_past = data + h.packed > run.length;
    if (runs_past && score < MEMBER_SCORE) {
        a.reason = "data runs past the end of the file";
        return a;
    }
    const uint64_t room = run.length - data;
    uint64_t limit = h.packed + (d.kind == METHOD_LZHUF ? PACKED_SLACK : 0);
    if (limit > room) limit = room;
    // Inside a failed candidate, a decoding whose reads and writes may exceed what is left of the
    // share is not begun.
    if (overlapping && limit + h.original > run.overlap_left) {
        a.reason = OVERLAP_REASON;
        return a;
    }
    int16_t output = 0;
    if (ready_directory(run)) {
        output = create_watched(run.out->held, slot, ".dov-rescue-", ".tmp", &a.temporary);
        if (output < 0) {
            report_error(run.out->path, platform_error);
            run.out->failed = run.error = true;
            output = 0;
        }
    }
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    bool crc_ok;
    a.reason = "CRC mismatch";
    const uint64_t failures = failed_reads().count;
    const bool write_failed = decode_data(run, h, d, limit, output, &a, &crc_ok);
    // The data could not all be read: what was read is kept, and the member is damaged. A failure
    // past all that the decoding used (its input reads ahead) leaves the member whole.
    const bool any_failed = failed_reads().count != failures;
    const bool read_failed =
        any_failed && !(crc_ok && failed_reads().offset >= static_cast<int64_t>(data + a.consumed));
    if (any_failed) run.error = true;
    if (read_failed) crc_ok = false;
    if (overlapping) run.overlap_left -= a.consumed + a.produced;
    if (crc_ok) {
        a.verdict = VERDICT_OK;
        a.reason = "";
    } else if (read_failed) {
        a.verdict = VERDICT_DAMAGED;
        a.reason = "read error at " + std::to_string(failed_reads().offset);
    } else if (runs_past) {
        a.verdict = VERDICT_TRUNCATED;
        a.reason = "the file ends inside the data";
    } else {
        a.verdict = VERDICT_DAMAGED;
    }
    if (output > 0) close_file(output);
    if (write_failed) {
        // The member's own failure (a size limit, a full disk): the next one may still fit. The
        // temporary file's name would tell the user nothing.
        const int code = platform_error;
        report_error(shown, code);
        discard(run, a);
        a.verdict = VERDICT_UNWRITTEN;
        a.reason = "not written: " + error_text(code);
    }
    return a;
}

// Seconds since 1970 of the header's time, and whether it has one that exists.
bool unix_seconds(const lzh_header& h, int64_t* seconds) {
    if (h.time_kind == TIME_UNIX) {
        *seconds = h.unix_time;
        return true;
    }
    if (h.time_kind == TIME_WINDOWS) {
        // A FILETIME counts 100 ns from 1601; 1970 is 11644473600 s later.
        *seconds = static_cast<int64_t>(h.windows_time / 10000000u) - 11644473600LL;
        return true;
    }
    return false;
}

std::string date_text(const lzh_header& h) {
    int64_t seconds;
    if (unix_seconds(h, &seconds)) return utc_date_text(seconds);
    return h.time_kind == TIME_DOS ? dos_date_text(h.dos_date, h.dos_time) : "";
}

void set_time(int32_t folder, const std::string& name, const lzh_header& h) {
    int64_t seconds;
    if (unix_seconds(h, &seconds))
        set_unix_time(folder, name.c_str(), seconds);
    else if (h.time_kind == TIME_DOS && dos_date_valid(h.dos_date, h.dos_time))
        set_dos_time(folder, name.c_str(), h.dos_date, h.dos_time); // else as written
}

// Gives the temporary file its name in folder, numbered when the name is taken; the number
// goes to *number (0 for the name itself, UINT32_MAX for the fallback NAME~OFFSET). False, with
// the reason in a.reason, when no name would take it.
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

void write_rebuild(const void* bytes, uint32_t count) {
    if (rebuild_failed || count == 0) return;
    if (write_file(rebuild_handle, bytes, count) != static_cast<int32_t>(count)) {
        report_error(rebuild_name, platform_error);
        rebuild_failed = true;
    }
}

// The member's stored name with the number that its output got, before the last dot of its
// file part.
std::string numbered_stored(const std::string& stored, uint32_t number, uint64_t offset) {
    if (number == 0) return "";
    if (number == UINT32_MAX) return stored + "~" + std::to_string(offset);
    const size_t cut = stored.find_last_of("/\\");
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    return stored.substr(0, start) + numbered_name(stored.substr(start), number);
}

// The member's header and data in the rebuilt archive. The packed size covers every byte that
// the verification read, so that the copy holds all that the decoding needs (an LZHUF stream
// may end a byte or two past the size its header gives).
void add_to_rebuild(file_run& run, const lzh_header& h, const decoding& d, uint64_t at,
                    uint64_t data, uint64_t consumed, uint32_t number) {
    if (rebuild_handle < 0 || rebuild_failed) return;
    const uint64_t packed = consumed > h.packed ? consumed : h.packed;
    const std::string header =
        rebuild_header(header_bytes, h, static_cast<uint32_t>(data - at), d.method,
                       numbered_stored(h.name, number, at), packed);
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

// count bytes from the candidate's position into header_bytes: the scan's record, and the file
// beyond it when the record holds less and the file more; zeros past the file's end, and for
// 256 bytes after count, so that a level-0 header is read whole whatever its size says. Returns
// how many of them the file has.
uint32_t load_header_bytes(file_run& run, const scan_candidate& c, uint32_t count) {
    std::memcpy(header_bytes, c.bytes, SCAN_RECORD_SIZE);
    uint32_t held = c.held;
    if (count > c.held && c.held == SCAN_RECORD_SIZE) {
        seek_file(run.input, static_cast<int64_t>(c.position), SEEK_FROM_START);
        int32_t got = read_file(run.input, header_bytes, count);
        held = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    if (held < count + 256) std::memset(header_bytes + held, 0, count + 256 - held);
    return held;
}

// The whole header at the candidate, by the level its level byte gives.
// A header that the file ends inside is short, never completed with zeros.
int read_header(file_run& run, const scan_candidate& c, lzh_header* h) {
    uint32_t held = load_header_bytes(run, c, SCAN_RECORD_SIZE);
    for (;;) {
        uint32_t needed;
        int result = decode_header(header_bytes, held, h, &needed);
        if (result != LZH_HEADER_SHORT || needed <= held) return result;
        held = load_header_bytes(run, c, needed);
        if (held < needed) return LZH_HEADER_SHORT;
    }
}

// The method to decode with. A method byte hit leaves the sizes to tell: equal for stored data,
// else LZHUF at level 0, the one compressed method that level-0 archives of the time used, and
// -lh5- at the other levels, the method of nearly all of them. At level 0 a method that is not
// decoded here is guessed the same way, as a hit on its digit may have made it.
decoding decoding_of(const lzh_header& h, bool level0) {
    decoding d{h.kind, h.dicbit, {}};
    std::memcpy(d.method, h.method, 5);
    if (h.kind == METHOD_UNKNOWN || (level0 && h.kind == METHOD_UNSUPPORTED)) {
        const bool stored = h.packed == h.original;
        d.kind = stored ? METHOD_STORED : level0 ? METHOD_LZHUF : METHOD_BLOCK;
        d.dicbit = stored ? 0 : level0 ? 12 : 13;
        std::memcpy(d.method, stored ? "-lh0-" : level0 ? "-lh1-" : "-lh5-", 5);
    }
    return d;
}

// Whether the packed data that the scan's record holds, from offset data and for packed bytes,
// holds a method name ("-lh5-" and the like). Compressed data is close to random and never
// does; a file made of headers, each claiming the rest of the file as its data, always does, and
// each of its candidates would otherwise cost a decoding of the rest of the file.
bool holds_method_name(const scan_candidate& c, uint32_t data, uint64_t packed) {
    const uint64_t end = data + packed < c.held ? data + packed : c.held;
    for (uint64_t i = data; i + 5 <= end; ++i) {
        int dicbit;
        if (c.bytes[i] == '-' && c.bytes[i + 4] == '-' &&
            method_kind(c.bytes + i, &dicbit) != METHOD_UNKNOWN)
            return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

void on_candidate(const scan_candidate& c, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    const rescue_options& o = *run.options;

    // Levels 1 to 3 by their own rules; anything else that the scan scored as a level-0 header,
    // a hit on its level byte included.
    lzh_header h;
    uint8_t score = c.score;
    bool member_like = false;
    const bool other_level = c.bytes[20] >= 1 && c.bytes[20] <= 3;
    if (other_level && read_header(run, c, &h) == LZH_HEADER_OK) {
        const bool sizes =
            h.kind == METHOD_STORED ? h.packed == h.original : h.packed <= h.original;
        score = static_cast<uint8_t>((h.kind == METHOD_UNKNOWN ? 2 : 5) + 2 + h.check_ok + sizes);
        member_like = score >= MEMBER_SCORE || (h.kind != METHOD_UNKNOWN && h.check_ok);
    } else if (c.score >= SCAN_MIN_SCORE) {
        load_header_bytes(run, c, c.bytes[0] + 2u); // names past the scan's record too
        decode_level0(header_bytes, header_bytes[0], &h);
        h.level = 0;
        const uint8_t size = header_bytes[0], n = header_bytes[21];
        // The checksum is evidence, not a condition: a Unix extension after the CRC and a sum
        // gone wrong still leave a header that tells where its member is.
        member_like = c.score >= MEMBER_SCORE ||
                      (h.kind != METHOD_UNKNOWN && (h.check_ok || n + 22u <= size));
    } else {
        ++run.rejected;
        if (o.verbose) {
            // Only the method and the level are worth showing of what could not be read.
            h = lzh_header{};
            std::memcpy(h.method, c.bytes + 2, 5);
            h.level = c.bytes[20];
            print_entry(run, {c.position, c.position, c.score, &h, "rejected", "header implausible",
                              0, ""});
        }
        return;
    }

    const bool level0 = h.level == 0;
    const decoding d = decoding_of(h, level0);
    entry e{c.position, c.position + h.data, score, &h, "rejected", "", 0, ""};
    auto reject = [&run, &e](const std::string& reason) {
        ++run.rejected;
        e.status = "rejected";
        e.reason = reason;
        if (run.options->verbose) print_entry(run, e);
    };

    if (!member_like) return reject("header implausible");
    if (c.position < run.claim_end && !o.nested) {
        ++run.inside;
        e.status = "inside";
        print_entry(run, e);
        return;
    }

    // A Unix link is "name|target" with no data: reported, never made. A directory entry is
    // made, and claims its header.
    const bool is_directory = h.kind == METHOD_DIRECTORY;
    if (h.original == 0 || is_directory) {
        const std::string decoded = decode_name(header_path(h), o.encoding, h.os);
        if (h.original == 0 && decoded.find('|') != std::string::npos) {
            ++run.links;
            e.status = "link";
            e.reason = "link to " + decoded.substr(decoded.find('|') + 1);
            print_entry(run, e);
            return;
        }
        if (is_directory) {
            const std::vector<std::string> parts = output_path(decoded, c.position, true);
            // A directory is its name: without one, nothing says that a member is there.
            if (parts.empty()) return reject("a directory without a name");
            if (ready_directory(run)) {
                int32_t held;
                const std::string made = ready_folders(run, parts, parts.size(), &held);
                if (!made.empty()) release_subfolder(run, held);
                if (made.empty()) {
                    ++run.unwritten;
                    run.error = true;
                    e.status = "unwritten";
                    e.reason = "not made: " + error_text(platform_error);
                    print_entry(run, e);
                    return;
                }
                e.output = made + "/";
            }
            ++run.ok;
            e.status = "ok";
            if (c.position + h.data > run.claim_end) run.claim_end = c.position + h.data;
            add_to_rebuild(run, h, d, c.position, c.position + h.data, 0, 0);
            print_entry(run, e);
            return;
        }
    }

    // Inside a failed candidate, a decoding whose reads and writes may exceed what is left of
    // the share is not begun (try_data decides with the exact input limit).
    const bool overlapping = c.position < run.failed_end;
    const uint64_t reads = h.packed < run.length ? h.packed : run.length;
    if (overlapping && h.original + reads > run.overlap_left) return reject(OVERLAP_REASON);

    if (d.kind != METHOD_STORED && d.kind != METHOD_UNSUPPORTED &&
        holds_method_name(c, h.data, h.packed))
        return reject("its data begins with a member header");

    if (d.kind == METHOD_STORED && h.packed != h.original) return reject("stored sizes differ");
    const uint64_t expansion = d.kind == METHOD_LZHUF ? LZHUF_EXPANSION : BLOCK_EXPANSION;
    if (d.kind != METHOD_STORED && h.original > h.packed * expansion)
        return reject("original size too large");
    if (d.kind == METHOD_UNSUPPORTED) {
        ++run.unsupported;
        e.status = "unsupported";
        print_entry(run, e);
        return;
    }

    const std::vector<std::string> parts =
        output_path(decode_name(header_path(h), o.encoding, h.os), c.position, false);
    const std::string name = parts.back();
    const std::string shown = run.out->path + "/" + join(parts);
    attempt chosen =
        try_data(run, score, h, d, c.position + h.data, SLOT_FIRST, shown, overlapping);
    if (chosen.verdict != VERDICT_OK && chosen.verdict != VERDICT_UNWRITTEN && h.alternate != 0) {
        attempt second =
            try_data(run, score, h, d, c.position + h.alternate, SLOT_SECOND, shown, overlapping);
        if (second.verdict == VERDICT_OK ||
            (chosen.verdict == VERDICT_REJECTED && second.verdict != VERDICT_REJECTED)) {
            discard(run, chosen);
            chosen = second;
        } else {
            discard(run, second);
        }
    }
    e.data = chosen.data;
    e.real_bytes = chosen.produced;
    e.reason = chosen.reason;
    if (h.kind == METHOD_UNSUPPORTED && chosen.verdict != VERDICT_OK) {
        // Its data is not what the guess decodes: a method of its own, not damage.
        discard(run, chosen);
        e.data = c.position + h.data;
        e.real_bytes = 0;
        e.reason = "";
        ++run.unsupported;
        e.status = "unsupported";
        print_entry(run, e);
        return;
    }
    // The member's folders are made once there is an output to put in them.
    std::string folder = run.out->path;
    int32_t held = run.out->held;
    const bool kept =
        chosen.verdict == VERDICT_OK || (chosen.verdict != VERDICT_REJECTED &&
                                         score >= MEMBER_SCORE && !o.no_damaged && !overlapping);
    if (kept && !chosen.temporary.empty() && parts.size() > 1) {
        folder = ready_folders(run, parts, parts.size() - 1, &held);
        if (folder.empty()) {
            chosen.reason = "not written: " + error_text(platform_error);
            discard(run, chosen);
            chosen.verdict = VERDICT_UNWRITTEN;
        }
    }
    // A member whose output could not be written is reported so, and the next one is tried.
    auto unwritten = [&run, &e](const attempt& a) {
        ++run.unwritten;
        run.error = true;
        e.status = "unwritten";
        e.reason = a.reason;
        print_entry(run, e);
    };
    if (chosen.verdict == VERDICT_UNWRITTEN) return unwritten(chosen);
    uint32_t number = 0;
    if (chosen.verdict == VERDICT_OK) {
        const bool placed =
            chosen.temporary.empty() ||
            place_output(run, chosen, held, folder, name, c.position, h, &e.output, &number);
        release_subfolder(run, held);
        if (!placed) return unwritten(chosen);
        const uint64_t end = chosen.data + h.packed;
        if (end > run.claim_end) run.claim_end = end;
        add_to_rebuild(run, h, d, c.position, chosen.data, chosen.consumed, number);
        ++run.ok;
        e.status = "ok";
        print_entry(run, e);
        return;
    }
    if (chosen.verdict == VERDICT_REJECTED || score < MEMBER_SCORE) {
        release_subfolder(run, held);
        discard(run, chosen);
        return reject(chosen.reason);
    }
    const uint64_t declared = chosen.data + h.packed;
    if (declared > run.failed_end) run.failed_end = declared;
    if (chosen.verdict == VERDICT_TRUNCATED) {
        ++run.truncated;
        e.status = "truncated";
    } else {
        ++run.damaged;
        e.status = "damaged";
    }
    // Of failed candidates whose data overlaps, the first keeps its output.
    const bool placed = o.no_damaged || chosen.temporary.empty() || overlapping ||
                        place_output(run, chosen, held, folder, name + ".damaged", c.position, h,
                                     &e.output, &number);
    release_subfolder(run, held);
    discard(run, chosen);
    if (!placed) return unwritten(chosen);
    print_entry(run, e);
}

// compression: the format the input was decompressed from, or null.
void print_summary(file_run& run, const char* compression) {
    const rescue_options& o = *run.options;
    if (o.json) {
        print("{\"type\": \"summary\", \"file\": %s, \"compression\": %s, \"summary\": {\"ok\": "
              "%u, \"damaged\": %u, \"truncated\": %u, \"unsupported\": %u, \"links\": %u, "
              "\"unwritten\": %u, \"inside\": %u, \"rejected\": %u, \"scanned\": %llu}}\n",
              json_string(run.file).c_str(),
              compression == nullptr ? "null" : json_string(compression).c_str(), run.ok,
              run.damaged, run.truncated, run.unsupported, run.links, run.unwritten, run.inside,
              run.rejected, static_cast<unsigned long long>(run.scanned));
        return;
    }
    double seconds = static_cast<double>(monotonic_ns() - run.started) / 1e9;
    print("%s: %u recovered, %u damaged, %u truncated, %u unsupported, %u links, %u unwritten, %u "
          "inside, %u rejected; %llu bytes scanned in %.2f s\n",
          visible(run.file).c_str(), run.ok, run.damaged, run.truncated, run.unsupported, run.links,
          run.unwritten, run.inside, run.rejected, static_cast<unsigned long long>(run.scanned),
          seconds);
}

} // namespace

int rescue_file(const rescue_options& options, const rescue_input& input) {
    numbers_given.clear();
    file_run run;
    run.options = &options;
    run.file = input.path;
    run.started = monotonic_ns();
    // A folder given with -o serves every file of the run; each file's own default is checked
    // when its turn comes.
    output_folder own_folder;
    const bool named = !options.output_dir.empty();
    run.out = named ? &named_folder : &own_folder;
    const std::string own_name = source_base_name(input.path) + ".rescued";
    if (!options.dry_run && (!named || named_folder.path != options.output_dir) &&
        !check_folder(*run.out, named ? options.output_dir : own_name, named)) {
        release_folder(*run.out);
        return RESCUE_ERROR;
    }
    if (options.dry_run) run.out->path = own_name;
    // A stream or a compressed file is read through a temporary copy (source.cpp), whose progress
    // goes where the scan's will.
    run.progress = !options.quiet && error_is_terminal() != 0;
    rescue_source source;
    if (input.memory != nullptr) {
        source.scan = open_memory(input.memory, input.size);
        source.second = open_memory(input.memory, input.size);
        if (source.scan < 0 || source.second < 0) {
            report_error(input.path, platform_error);
            close_source(&source);
            release_folder(own_folder);
            return RESCUE_ERROR;
        }
    } else if (open_source(input.path, options.raw_input, run.progress, &source) != 0) {
        complain(input.path, source.problem);
        release_folder(own_folder);
        return RESCUE_ERROR;
    } else if (!source.problem.empty()) {
        complain(input.path, source.problem);
    }
    const int16_t scan_handle = source.scan;
    run.input = source.second;
    run.error = source.error;
    run.length = static_cast<uint64_t>(file_length(scan_handle));
    run.overlap_left = run.length / OVERLAP_SHARE + OVERLAP_CONSTANT;
    const char* compression = compression_name(source.kind);
    if (!options.quiet && !options.json) {
        print("\nRescuing %s\n", visible(input.path).c_str());
        if (compression != nullptr)
            print("%s: %s-compressed, %s decompressed\n", visible(input.path).c_str(), compression,
                  size_text(source.size).c_str());
        print("%12s  %-6s %10s  %-9s  %-12s  %s\n", "offset", "method", "size", "status", "name",
              "output");
    }
    scan_file(scan_handle, scan_window, {on_candidate, on_window, &run, true, on_read_error});
    clear_progress(run);
    close_source(&source);
    release_folder(own_folder);
    print_summary(run, compression);
    if (run.error) return RESCUE_ERROR;
    if (run.damaged + run.truncated + run.unsupported > 0) return RESCUE_SOME_DAMAGED;
    return run.ok + run.links == 0 ? RESCUE_NONE_FOUND : RESCUE_ALL_INTACT;
}

bool start_rebuild(const rescue_options& options) {
    rebuild_failed = false;
    rebuild_members = 0;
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

int rescue_main(int argc, char** argv) {
    platform_start("dov-rescue");
    rescue_options options;
    std::vector<std::string> files;
    int parsed = parse_command_line(argc, argv, &options, &files);
    if (parsed != 0) return parsed == 1 ? RESCUE_ALL_INTACT : RESCUE_ERROR;
    if (!start_rebuild(options)) return RESCUE_ERROR;

    bool error = false, damaged = false, found = false;
    for (const std::string& file : files) {
        int status = rescue_file(options, {file.c_str(), nullptr, 0});
        error = error || status == RESCUE_ERROR;
        damaged = damaged || status == RESCUE_SOME_DAMAGED;
        found = found || status == RESCUE_ALL_INTACT || status == RESCUE_SOME_DAMAGED;
    }

    error = !finish_rebuild() || error;
    flush_output();
    // A report that did not reach standard output is a failure of the run, whatever it found.
    if (error || output_failed() != 0) return RESCUE_ERROR;
    if (damaged) return RESCUE_SOME_DAMAGED;
    return found ? RESCUE_ALL_INTACT : RESCUE_NONE_FOUND;
}

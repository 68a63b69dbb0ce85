#include "rescue/report.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "rescue/candidate.hpp"
#include "rescue/decompress.hpp"
#include "rescue/salvage.hpp"
#include "rescue/source.hpp"
#include "rescue/text.hpp"
#include "rescue/transfer.hpp"

namespace {

constexpr uint64_t PROGRESS_INTERVAL_NS = 100000000;

dfxml_report dfxml;

void draw_progress(file_run& run, uint64_t now) {
    uint64_t elapsed = now - run.scan_started;
    double rate =
        elapsed == 0 ? 0.0 : static_cast<double>(run.scanned) * 1e3 / static_cast<double>(elapsed);
    unsigned percent =
        run.length == 0 ? 100u : static_cast<unsigned>(run.scanned * 100 / run.length);
    char text[128];
    std::snprintf(text, sizeof text, "%3u%%  %s  %.1f MB/s  %u found", percent,
                  size_text(run.scanned).c_str(), rate,
                  static_cast<unsigned>(run.ok + run.repaired + run.damaged + run.truncated));
    // One column short of the width: a line that fills the last column wraps on some terminals
    // (the Windows console) before the "\r" that redraws it comes.
    const int columns = error_columns();
    const std::string line =
        columns > 1 ? cut_to_width(text, static_cast<size_t>(columns - 1)) : text;
    print_error("\r%s\033[K", line.c_str());
    run.progress_shown = true;
    run.progress_drawn = now;
}

std::string nullable(const std::string& text) {
    return text.empty() ? "null" : json_string(text);
}

// The map as JSON: [[offset, length, state], ...], or null when there is none.
std::string map_json(const salvage_report* r) {
    if (r == nullptr || r->map.empty()) return "null";
    std::string text = "[";
    for (const byte_range& range : r->map)
        text += (text.size() == 1 ? "[" : ", [") + std::to_string(range.offset) + ", " +
                std::to_string(range.length) + ", \"" + byte_state_name(range.state) + "\"]";
    return text + "]";
}

// An offset as the user's file has it, whatever copy of it is read.
uint64_t shown_offset(const file_run& run, uint64_t at) {
    return run.undone == nullptr ? at : offset_before_undo(*run.undone, at);
}

// The member as the DFXML report records it. Its data's run is what the image holds of it (less
// the CRs that a repair put back, up to the image's end); its runs are those of the file as it
// is, a transfer's CRs within them included.
dfxml_fileobject fileobject_of(const file_run& run, const member& e) {
    const lzh_header& h = *e.header;
    const rescue_options& o = *run.options;
    dfxml_fileobject f{};
    f.directory = h.kind == METHOD_DIRECTORY;
    f.filename = e.output;
    if (f.directory && !f.filename.empty()) f.filename.pop_back(); // its "/"
    f.filesize = e.digest.taken ? e.digest.size : e.real_bytes;
    const uint64_t room = run.length > e.data ? run.length - e.data : 0;
    const uint64_t held = h.packed - e.shortfall; // what the image has of the data
    const uint64_t data_end = e.data + (f.directory ? 0 : held < room ? held : room);
    f.header_offset = shown_offset(run, e.offset);
    f.data_offset = shown_offset(run, e.data);
    f.header_length = f.data_offset - f.header_offset;
    f.data_length = shown_offset(run, data_end) - f.data_offset;
    f.original = h.original;
    f.stored = h.kind == METHOD_STORED;
    f.hashed = e.digest.taken;
    std::memcpy(f.md5, e.digest.md5, sizeof f.md5);
    std::memcpy(f.sha1, e.digest.sha1, sizeof f.sha1);
    f.time_kind = h.time_kind;
    f.dos_date = h.dos_date;
    f.dos_time = h.dos_time;
    f.unix_time = h.unix_time;
    f.windows_time = h.windows_time;
    f.status = e.status;
    f.method = std::string(reinterpret_cast<const char*>(h.method + 1), 3);
    f.level = h.level;
    f.has_os = h.level != 0;
    f.os = h.os;
    f.crc = h.data_crc;
    f.stored_name = header_path(h);
    f.name = decode_name(f.stored_name, o.encoding, h.os);
    f.reason = e.reason;
    if (e.salvage != nullptr && !e.salvage->map.empty()) f.map = e.salvage->map;
    f.loose = e.loose;
    return f;
}

bool recorded(const char* status) {
    return std::strcmp(status, "ok") == 0 || std::strcmp(status, "repaired") == 0 ||
           std::strcmp(status, "damaged") == 0 || std::strcmp(status, "truncated") == 0;
}

std::string compiler_text() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "unknown";
#endif
}

// Where on a D88 disk the header lies, as its sector's cylinder, head and record; nothing for
// other inputs.
std::string sector_field(const file_run& run, uint64_t offset) {
    const disk_sector* s = run.source == nullptr ? nullptr : source_sector(*run.source, offset);
    if (s == nullptr) return "";
    return ", \"sector\": [" + std::to_string(s->c) + ", " + std::to_string(s->h) + ", " +
           std::to_string(s->r) + "]";
}

std::string count_of(uint32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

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

// The scan goes on past a read that failed, which makes the whole run's status an error.
void on_read_error(const read_failures& failure, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    run.error = true;
    // A container's reason names its place (a missing piece, a bad sector or chunk): it is told
    // once, however many of the scan's windows that place spans.
    if (failure.code < 0) {
        for (int told : run.told)
            if (told == failure.code) return;
        run.told.push_back(failure.code);
    }
    clear_progress(run);
    complain(run.file,
             "read error at " + std::to_string(failure.offset) + ": " + error_text(failure.code));
}

void note_recovered_reads(file_run& run) {
    const read_failures r = recovered_reads();
    if (r.count == run.recovered_seen) return;
    const uint64_t count = r.count - run.recovered_seen;
    run.recovered_seen = r.count;
    clear_progress(run);
    const std::string at = std::to_string(shown_offset(run, static_cast<uint64_t>(r.offset)));
    complain(run.file, count == 1 ? "a read at " + at + " failed, and read whole again"
                                  : std::to_string(count) +
                                        " reads failed, and read whole "
                                        "again, the last at " +
                                        at);
}

void on_window(uint64_t scanned, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    note_recovered_reads(run);
    run.scanned = scanned;
    if (!run.progress) return;
    uint64_t now = monotonic_ns();
    if (now - run.progress_drawn >= PROGRESS_INTERVAL_NS) draw_progress(run, now);
}

void print_member(file_run& run, const member& e) {
    const rescue_options& o = *run.options;
    if (dfxml.handle >= 0 && !o.probe && recorded(e.status))
        dfxml_add_fileobject(&dfxml, fileobject_of(run, e));
    if (o.quiet) return;
    clear_progress(run);
    const lzh_header& h = *e.header;
    const std::string method(reinterpret_cast<const char*>(h.method + 1), 3);
    const std::string stored = header_path(h);
    if (o.json) {
        // An id that is no printable letter (0 from some archivers) is shown as its number.
        const bool letter = h.os >= 0x20 && h.os < 0x7F;
        const std::string os = h.level == 0 ? "null"
                               : letter     ? json_string(std::string(1, static_cast<char>(h.os)))
                                            : std::to_string(h.os);
        std::string line =
            "{\"type\": \"member\", \"file\": " + json_string(run.file) +
            ", \"offset\": " + std::to_string(shown_offset(run, e.offset)) +
            sector_field(run, shown_offset(run, e.offset)) +
            ", \"data\": " + std::to_string(shown_offset(run, e.data)) +
            ", \"method\": " + json_string(method) + ", \"level\": " + std::to_string(h.level) +
            ", \"os\": " + os + ", \"score\": " + std::to_string(e.score) +
            ", \"name\": " + json_string(decode_name(h.name, o.encoding, h.os)) +
            ", \"name_hex\": " + json_string(hex_bytes(h.name)) +
            ", \"path\": " + json_string(decode_name(stored, o.encoding, h.os)) +
            ", \"comment\": " + nullable(decode_name(h.comment, o.encoding, h.os)) +
            ", \"size\": " + std::to_string(h.original) +
            ", \"packed\": " + std::to_string(h.packed) + ", \"date\": " + nullable(date_text(h)) +
            ", \"status\": " + json_string(e.status) +
            ", \"real_bytes\": " + std::to_string(e.real_bytes) +
            ", \"output\": " + nullable(e.output) + ", \"reason\": " + nullable(e.reason) +
            ", \"map\": " + map_json(e.salvage) + ", \"loose_runs\": [";
        for (size_t i = 0; i < e.loose.size(); ++i)
            line += (i == 0 ? "" : ", ") + json_string(e.loose[i]);
        line += "]}\n";
        print("%s", line.c_str());
        return;
    }
    std::string last = e.output.empty() ? "-" : shown_text(e.output);
    // A failed member tells how much of it is good, and where the runs that have no place went.
    const bool mapped = e.salvage != nullptr && !e.salvage->map.empty();
    const std::string good = mapped ? std::to_string(e.salvage->good) : "";
    std::string note = e.reason;
    if (std::strcmp(e.status, "truncated") == 0)
        note += ": " + std::to_string(e.real_bytes) + " of " + std::to_string(h.original) +
                " bytes" + (mapped ? ", " + good + " good" : "");
    else if (mapped)
        note += "; " + good + " of " + std::to_string(h.original) + " bytes good";
    for (size_t i = 0; i < e.loose.size(); ++i)
        note += (i == 0 ? "; runs without a place in " : ", ") + e.loose[i];
    if (!note.empty()) last += "  (" + shown_text(note) + ")";
    // The columns are padded by their width on the terminal, and the name is shown as decoded.
    print("%12llu  %s %10llu  %-9s  %s  %s\n",
          static_cast<unsigned long long>(shown_offset(run, e.offset)),
          padded(shown_text(method), 6).c_str(), static_cast<unsigned long long>(h.original),
          e.status, padded(shown_text(decode_name(stored, o.encoding, h.os)), 12).c_str(),
          last.c_str());
}

void print_headline(file_run& run) {
    const rescue_options& o = *run.options;
    if (o.quiet || o.json) return;
    print("\nRescuing %s\n", visible(run.file).c_str());
    const std::string shown = visible(run.file);
    const container& media = run.source->media;
    const char* compression = compression_name(run.source->kind);
    // What the file is comes first: a disk that is compressed, or a compressed image on a disk.
    auto print_compression = [&] {
        if (compression != nullptr)
            print("%s: %s-compressed, %s decompressed\n", shown.c_str(), compression,
                  size_text(run.source->size).c_str());
    };
    if (run.source->disk_in_copy) print_compression();
    if (media.kind == CONTAINER_EWF)
        print("%s: EWF image in %s, %s of media\n", shown.c_str(),
              count_of(media.parts, "segment file", "segment files").c_str(),
              size_text(media.size).c_str());
    else if (media.kind == CONTAINER_SPLIT)
        print("%s: split image of %s, %s\n", shown.c_str(),
              count_of(media.parts, "piece", "pieces").c_str(), size_text(media.size).c_str());
    else if (media.kind == CONTAINER_D88)
        print("%s: D88 disk of %s, %s of sector data\n", shown.c_str(),
              count_of(media.parts, "track", "tracks").c_str(), size_text(media.size).c_str());
    if (!run.source->disk_in_copy) print_compression();
    print("%12s  %-6s %10s  %-9s  %-12s  %s\n", "offset", "method", "size", "status", "name",
          "output");
}

void print_summary(file_run& run) {
    const rescue_options& o = *run.options;
    if (o.json) {
        const char* compression =
            run.source == nullptr ? nullptr : compression_name(run.source->kind);
        const char* media =
            run.source == nullptr ? nullptr : container_name(run.source->media.kind);
        print("{\"type\": \"summary\", \"file\": %s, \"compression\": %s, \"container\": %s, "
              "\"summary\": {\"ok\": %u, \"repaired\": %u, \"directories\": %u, \"damaged\": %u, "
              "\"truncated\": %u, \"unsupported\": %u, \"links\": %u, \"unwritten\": %u, "
              "\"inside\": %u, \"skipped\": %u, \"rejected\": %u, \"scanned\": %llu}}\n",
              json_string(run.file).c_str(),
              compression == nullptr ? "null" : json_string(compression).c_str(),
              media == nullptr ? "null" : json_string(media).c_str(), run.ok, run.repaired,
              run.directories, run.damaged, run.truncated, run.unsupported, run.links,
              run.unwritten, run.inside, run.skipped, run.rejected,
              static_cast<unsigned long long>(run.scanned));
        return;
    }
    double seconds = static_cast<double>(monotonic_ns() - run.started) / 1e9;
    print(
        "%s: %u recovered, %u repaired, %u directories, %u damaged, %u truncated, %u unsupported, "
        "%u links, %u unwritten, %u inside, %u skipped, %u rejected; %llu bytes scanned in %.2f "
        "s\n",
        visible(run.file).c_str(), run.ok, run.repaired, run.directories, run.damaged,
        run.truncated, run.unsupported, run.links, run.unwritten, run.inside, run.skipped,
        run.rejected, static_cast<unsigned long long>(run.scanned), seconds);
}

bool start_dfxml(const rescue_options& options, int argc, char** argv,
                 const std::vector<std::string>& files) {
    if (options.dfxml.empty()) return true;
    dfxml_creator creator{"dov-rescue",           DOV_VERSION,
                          compiler_text(),        {},
                          shell_line(argc, argv), static_cast<int64_t>(std::time(nullptr))};
    for (compression kind : {COMPRESSION_GZIP, COMPRESSION_BZIP2, COMPRESSION_XZ, COMPRESSION_ZSTD})
        if (compression_library(kind) != nullptr)
            creator.libraries.push_back(
                {compression_library(kind), compression_library_version(kind)});
    return dfxml_open(&dfxml, options.dfxml, creator, files);
}

void start_dfxml_image(const dfxml_image& image) {
    dfxml_begin_image(&dfxml, image);
}

void finish_dfxml_image(const std::string& error) {
    dfxml_end_image(&dfxml, error);
}

bool finish_dfxml(bool keep) {
    return dfxml_close(&dfxml, keep);
}

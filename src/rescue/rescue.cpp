#include "rescue/rescue.hpp"

#include <cstring>
#include <unordered_map>

#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "dov/header.hpp"
#include "dov/member.hpp"
#include "dov/messages.hpp"
#include "dov/scan.hpp"
#include "platform/platform.hpp"
#include "rescue/text.hpp"

namespace {

constexpr int SLOT_FIRST = 0; // the two data offsets of one candidate, decoded one after another
constexpr int SLOT_SECOND = 1;
constexpr int SLOT_REBUILD = 2;

// A score this high means that the position is a member header whatever its data holds, so a
// failure there is a damaged member rather than noise.
constexpr uint8_t MEMBER_SCORE = 8;
// A sound member's expansion stops within its packed data; the bit input may look this far past.
constexpr uint64_t PACKED_SLACK = 2;
// An LZHUF symbol takes at least one bit and yields at most 60 bytes.
constexpr uint64_t MAX_EXPANSION = 8 * 60;
constexpr uint64_t PROGRESS_INTERVAL_NS = 100000000;

// The scan's own buffer (the decoding uses io_buffer) and the stored copy's. Both are read into,
// and the system copies into a buffer aligned to less than 32 bytes at less than half the speed.
alignas(64) uint8_t scan_window[IO_BUFFER_SIZE];
alignas(64) uint8_t copy_buffer[IO_BUFFER_SIZE];

enum verdict_kind : uint8_t { VERDICT_OK, VERDICT_DAMAGED, VERDICT_TRUNCATED, VERDICT_REJECTED };

// One decoding of a candidate from one data offset.
struct attempt {
    verdict_kind verdict = VERDICT_REJECTED;
    const char* reason = "";
    uint64_t data = 0;
    uint64_t produced = 0;
    int slot = -1;
    std::string temporary; // the file that holds the output, or empty
};

struct file_run {
    const rescue_options* options;
    const char* file;
    int16_t input = -1; // the file's second handle, for decoding: the scan reads the first
    uint64_t length = 0;
    std::string directory;
    bool directory_ready = false;
    bool failed = false; // an output could not be written: nothing more is decoded
    uint64_t claim_end = 0;
    uint32_t ok = 0, damaged = 0, truncated = 0, inside = 0, rejected = 0;
    uint64_t scanned = 0;
    uint64_t started = 0;
    bool progress = false;
    bool progress_shown = false;
    uint64_t progress_drawn = 0;
};

// What a report line shows of a candidate.
struct entry {
    uint64_t offset;
    uint64_t data;
    const char* method;
    uint8_t score;
    std::string stored;
    uint32_t size;
    uint32_t packed;
    uint16_t date;
    uint16_t time;
    const char* status;
    const char* reason; // empty when there is none to tell
    uint64_t real_bytes;
    std::string output; // empty when nothing was written
};

int16_t rebuild_handle = -1;
std::string rebuild_name;
std::string rebuild_temporary;
bool rebuild_failed = false;
uint32_t temporary_count = 0;
// Per output path: the first number not yet tried for it (0 for the name itself).
std::unordered_map<std::string, uint32_t> numbers_given;

void report_error(const std::string& path, int code) {
    flush_output();
    print_error("dov-rescue: %s: %s\n", visible(path.c_str()).c_str(), error_text(code).c_str());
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
    print_error("\r%3u%%  %llu bytes  %.1f MB/s  %u found\033[K", percent,
                static_cast<unsigned long long>(run.scanned), rate,
                static_cast<unsigned>(run.ok + run.damaged + run.truncated));
    run.progress_shown = true;
    run.progress_drawn = now;
}

void on_window(uint64_t scanned, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    run.scanned = scanned;
    if (!run.progress) return;
    uint64_t now = monotonic_ns();
    if (now - run.progress_drawn >= PROGRESS_INTERVAL_NS) draw_progress(run, now);
}

void print_entry(file_run& run, const entry& e) {
    const rescue_options& o = *run.options;
    if (o.quiet) return;
    clear_progress(run);
    if (o.json) {
        std::string date = dos_date_text(e.date, e.time);
        std::string line =
            "{\"file\": " + json_string(run.file) + ", \"offset\": " + std::to_string(e.offset) +
            ", \"data\": " + std::to_string(e.data) + ", \"method\": " + json_string(e.method) +
            ", \"score\": " + std::to_string(e.score) +
            ", \"name\": " + json_string(decode_name(e.stored, o.encoding)) +
            ", \"name_hex\": " + json_string(hex_bytes(e.stored)) +
            ", \"size\": " + std::to_string(e.size) + ", \"packed\": " + std::to_string(e.packed) +
            ", \"date\": " + (date.empty() ? "null" : json_string(date)) +
            ", \"status\": " + json_string(e.status) +
            ", \"real_bytes\": " + std::to_string(e.real_bytes) +
            ", \"output\": " + (e.output.empty() ? "null" : json_string(e.output)) +
            ", \"reason\": " + (*e.reason == '\0' ? "null" : json_string(e.reason)) + "}\n";
        print("%s", line.c_str());
        return;
    }
    std::string last = e.output.empty() ? "-" : visible(e.output.c_str());
    if (std::strcmp(e.status, "truncated") == 0)
        last += "  (" + std::string(e.reason) + ": " + std::to_string(e.real_bytes) + " of " +
                std::to_string(e.size) + " bytes)";
    else if (*e.reason != '\0')
        last += std::string("  (") + e.reason + ")";
    print("%12llu  %-6s %10lu  %-9s  %-12s  %s\n", static_cast<unsigned long long>(e.offset),
          e.method, static_cast<unsigned long>(e.size), e.status, visible(e.stored.c_str()).c_str(),
          last.c_str());
}

bool ready_directory(file_run& run) {
    if (run.directory_ready) return true;
    if (make_directory(run.directory.c_str(), !run.options->output_dir.empty()) != 0) {
        report_error(run.directory, platform_error);
        run.failed = true;
        return false;
    }
    run.directory_ready = true;
    return true;
}

// A new file in the output directory, watched so that an interrupt removes it.
int16_t open_temporary(const std::string& directory, int slot, std::string* path) {
    for (int tries = 0; tries < 100; ++tries) {
        *path = directory + "/.dov-rescue-" + std::to_string(monotonic_ns() % 1000000007u) + "-" +
                std::to_string(temporary_count++) + ".tmp";
        watch_temporary(slot, path->c_str());
        int16_t handle = create_new_file(path->c_str());
        if (handle > 0) return handle;
        watch_temporary(slot, nullptr);
        if (platform_error != PLATFORM_EXISTS) break;
    }
    path->clear();
    return -1;
}

void discard(attempt& a) {
    if (a.temporary.empty()) return;
    remove_entry(a.temporary.c_str());
    watch_temporary(a.slot, nullptr);
    a.temporary.clear();
}

// Decodes the candidate's data from offset data, into a temporary file unless this is a dry run.
attempt try_data(file_run& run, const scan_candidate& c, const member_header& m, bool lzhuf,
                 uint64_t data, int slot, const std::string& name) {
    attempt a;
    a.data = data;
    a.slot = slot;
    const auto packed = static_cast<uint32_t>(m.packed_size);
    if (data > run.length) {
        a.reason = "data begins past the end of the file";
        return a;
    }
    // Such a member can never be intact; only a header that looks like one is worth showing.
    const bool runs_past = data + packed > run.length;
    if (runs_past && c.score < MEMBER_SCORE) {
        a.reason = "data runs past the end of the file";
        return a;
    }
    int16_t output = 0;
    if (!run.options->dry_run) {
        if (!ready_directory(run)) return a;
        output = open_temporary(run.directory, slot, &a.temporary);
        if (output < 0) {
            report_error(run.directory, platform_error);
            run.failed = true;
            return a;
        }
    }
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    bool write_failed;
    if (!lzhuf) {
        int result = copy_stored_data(run.input, packed, output, true, &a.produced);
        write_failed = result == COPY_WRITE_FAILED;
        if (result == COPY_SHORT_READ) {
            a.verdict = VERDICT_TRUNCATED;
        } else {
            a.verdict = crc_accum == m.data_crc ? VERDICT_OK : VERDICT_DAMAGED;
            a.reason = "CRC mismatch";
        }
    } else {
        start_expansion(run.input, output, static_cast<uint32_t>(m.original_size));
        expand_report report;
        const uint64_t room = run.length - data;
        expand_bounded(packed + PACKED_SLACK < room ? packed + PACKED_SLACK : room, &report);
        out_handle = 0;
        a.produced = report.produced;
        write_failed = report.result == EXPAND_WRITE_FAILED;
        if (runs_past) {
            a.verdict = VERDICT_TRUNCATED;
        } else if (report.result == EXPAND_INPUT_LIMIT) {
            a.verdict = VERDICT_DAMAGED;
            a.reason = "decoding runs past the packed data";
        } else {
            a.verdict = crc_accum == m.data_crc && report.consumed <= packed + PACKED_SLACK
                            ? VERDICT_OK
                            : VERDICT_DAMAGED;
            a.reason = "CRC mismatch";
        }
    }
    if (a.verdict == VERDICT_OK) a.reason = "";
    if (a.verdict == VERDICT_TRUNCATED) a.reason = "the file ends inside the data";
    if (output > 0) close_file(output);
    if (write_failed) {
        // The temporary file's name would tell the user nothing.
        flush_output();
        print_error("dov-rescue: %s: write failed\n",
                    visible((run.directory + "/" + name).c_str()).c_str());
        run.failed = true;
        discard(a);
        a.verdict = VERDICT_REJECTED;
    }
    return a;
}

// Gives the temporary file its name in the output directory, numbered when the name is taken.
bool place_output(file_run& run, attempt& a, const std::string& name, const member_header& m,
                  std::string* placed) {
    // Numbering goes on from the last number this run gave the name, so that an image holding
    // the same name many times costs one attempt per copy, not one per earlier copy.
    uint32_t& last = numbers_given[run.directory + "/" + name];
    for (uint32_t n = last; n < last + 100000; ++n) {
        std::string path = run.directory + "/" + (n == 0 ? name : numbered_name(name, n));
        if (rename_new(a.temporary.c_str(), path.c_str()) == 0) {
            last = n + 1;
            watch_temporary(a.slot, nullptr);
            a.temporary.clear();
            // An impossible date leaves the file's time as it is.
            if (!run.options->no_dates && dos_date_valid(m.file_date, m.file_time))
                set_dos_time(path.c_str(), m.file_date, m.file_time);
            *placed = path;
            return true;
        }
        if (platform_error != PLATFORM_EXISTS) {
            report_error(path, platform_error);
            break;
        }
    }
    run.failed = true;
    discard(a);
    return false;
}

// The member's header as a reader expects it: the method the data was decoded with, the header
// size that leads to where its data was found, and the checksum over it.
std::string rebuilt_header(const scan_candidate& c, const member_header& m, bool lzhuf,
                           uint64_t data) {
    const uint8_t h = c.bytes[0];
    const uint8_t n = c.bytes[21];
    const bool by_size = data == c.position + h + 2u;
    std::string name, extra;
    const int room = h > MAX_HEADER_SIZE ? STORED_NAME_MAX : h - 22;
    if (by_size && room >= 0 && n <= room) {
        name.assign(reinterpret_cast<const char*>(c.bytes + 22), n);
        if (h <= MAX_HEADER_SIZE)
            extra.assign(reinterpret_cast<const char*>(c.bytes + 24 + n), h - 22u - n);
    } else {
        int length = by_size ? (room < 0 ? 0 : room) : (n < STORED_NAME_MAX ? n : STORED_NAME_MAX);
        name.assign(reinterpret_cast<const char*>(c.bytes + 22), static_cast<size_t>(length));
    }
    std::string header(reinterpret_cast<const char*>(c.bytes), 22);
    header[0] = static_cast<char>(22 + name.size() + extra.size());
    std::memcpy(header.data() + 2, lzhuf ? "-lh1-" : "-lh0-", 5);
    header[21] = static_cast<char>(name.size());
    header += name;
    header += static_cast<char>(m.data_crc & 0xFF);
    header += static_cast<char>(m.data_crc >> 8);
    header += extra;
    uint8_t sum = 0;
    for (size_t i = 2; i < header.size(); ++i) sum = static_cast<uint8_t>(sum + header[i]);
    header[1] = static_cast<char>(sum);
    return header;
}

void write_rebuild(const void* bytes, uint32_t count) {
    if (rebuild_failed || count == 0) return;
    if (write_file(rebuild_handle, bytes, count) != static_cast<int32_t>(count)) {
        flush_output();
        print_error("dov-rescue: %s: write failed\n", visible(rebuild_name.c_str()).c_str());
        rebuild_failed = true;
    }
}

void add_to_rebuild(file_run& run, const scan_candidate& c, const member_header& m, bool lzhuf,
                    uint64_t data) {
    if (rebuild_handle < 0 || rebuild_failed) return;
    std::string header = rebuilt_header(c, m, lzhuf, data);
    write_rebuild(header.data(), static_cast<uint32_t>(header.size()));
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    for (auto left = static_cast<uint32_t>(m.packed_size); left > 0 && !rebuild_failed;) {
        uint32_t chunk = left < sizeof copy_buffer ? left : sizeof copy_buffer;
        int32_t got = read_file(run.input, copy_buffer, chunk);
        if (got <= 0) break;
        write_rebuild(copy_buffer, static_cast<uint32_t>(got));
        left -= static_cast<uint32_t>(got);
    }
}

void on_candidate(const scan_candidate& c, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    if (run.failed) return;
    const rescue_options& o = *run.options;
    const uint8_t h = c.bytes[0];
    const uint8_t n = c.bytes[21];
    const member_header m =
        decode_member_header(c.bytes, h > MAX_HEADER_SIZE ? MAX_HEADER_SIZE : h);
    const auto packed = static_cast<uint32_t>(m.packed_size);
    const auto original = static_cast<uint32_t>(m.original_size);
    const bool lzhuf = c.method == '1' || (c.method == '?' && packed < original);

    entry e{c.position,
            c.position + h + 2u,
            lzhuf ? "lh1" : "lh0",
            c.score,
            m.stored_name,
            original,
            packed,
            m.file_date,
            m.file_time,
            "rejected",
            "",
            0,
            ""};
    auto reject = [&run, &e](const char* reason) {
        ++run.rejected;
        e.status = "rejected";
        e.reason = reason;
        if (run.options->verbose) print_entry(run, e);
    };

    // Only a candidate that may be a member the report shows is decoded: a high score, or a
    // header whose method and checksum are sound (an empty name or extra bytes lower the score).
    // Below 99 the header was decoded with its own size, so sum_ok is the checksum over it.
    const bool sound =
        h <= MAX_HEADER_SIZE &&
        (std::memcmp(m.method, "-lh0-", 5) == 0 || std::memcmp(m.method, "-lh1-", 5) == 0) &&
        m.sum_ok;
    if (c.score < MEMBER_SCORE && !sound) return reject("header implausible");
    if (c.position < run.claim_end && !o.nested) {
        ++run.inside;
        e.status = "inside";
        print_entry(run, e);
        return;
    }
    if (!lzhuf && packed != original) return reject("stored sizes differ");
    if (lzhuf && original > packed * MAX_EXPANSION) return reject("original size too large");

    const std::string name = output_name(decode_name(m.stored_name, o.encoding), c.position);
    attempt chosen = try_data(run, c, m, lzhuf, e.data, SLOT_FIRST, name);
    const uint64_t other = c.position + n + 24u;
    if (chosen.verdict != VERDICT_OK && other != e.data && !run.failed) {
        attempt second = try_data(run, c, m, lzhuf, other, SLOT_SECOND, name);
        if (second.verdict == VERDICT_OK ||
            (chosen.verdict == VERDICT_REJECTED && second.verdict != VERDICT_REJECTED)) {
            discard(chosen);
            chosen = second;
        } else {
            discard(second);
        }
    }
    if (run.failed) {
        discard(chosen);
        return;
    }
    e.data = chosen.data;
    e.real_bytes = chosen.produced;
    e.reason = chosen.reason;
    if (chosen.verdict == VERDICT_OK) {
        if (!o.dry_run && !place_output(run, chosen, name, m, &e.output)) return;
        const uint64_t end = chosen.data + packed;
        if (end > run.claim_end) run.claim_end = end;
        add_to_rebuild(run, c, m, lzhuf, chosen.data);
        ++run.ok;
        e.status = "ok";
        print_entry(run, e);
        return;
    }
    if (chosen.verdict == VERDICT_REJECTED || c.score < MEMBER_SCORE) {
        discard(chosen);
        return reject(chosen.reason);
    }
    if (chosen.verdict == VERDICT_TRUNCATED) {
        ++run.truncated;
        e.status = "truncated";
    } else {
        ++run.damaged;
        e.status = "damaged";
    }
    if (o.no_damaged || o.dry_run)
        discard(chosen);
    else if (!place_output(run, chosen, name + ".damaged", m, &e.output))
        return;
    print_entry(run, e);
}

void print_summary(file_run& run) {
    const rescue_options& o = *run.options;
    if (o.json) {
        print("{\"file\": %s, \"summary\": {\"ok\": %u, \"damaged\": %u, \"truncated\": %u, "
              "\"inside\": %u, \"rejected\": %u, \"scanned\": %llu}}\n",
              json_string(run.file).c_str(), run.ok, run.damaged, run.truncated, run.inside,
              run.rejected, static_cast<unsigned long long>(run.scanned));
        return;
    }
    double seconds = static_cast<double>(monotonic_ns() - run.started) / 1e9;
    print("%s: %u recovered, %u damaged, %u truncated, %u inside, %u rejected; %llu bytes scanned "
          "in %.2f s\n",
          visible(run.file).c_str(), run.ok, run.damaged, run.truncated, run.inside, run.rejected,
          static_cast<unsigned long long>(run.scanned), seconds);
}

} // namespace

int rescue_file(const rescue_options& options, const rescue_input& input) {
    numbers_given.clear();
    file_run run;
    run.options = &options;
    run.file = input.path;
    run.started = monotonic_ns();
    int16_t scan_handle;
    if (input.memory != nullptr) {
        scan_handle = open_memory(input.memory, input.size);
        run.input = open_memory(input.memory, input.size);
    } else {
        int reason = readable_file(input.path);
        if (reason != 0) {
            report_error(input.path, reason);
            return RESCUE_ERROR;
        }
        scan_handle = open_archive(input.path);
        run.input = scan_handle < 0 ? -1 : open_archive(input.path);
    }
    if (scan_handle < 0 || run.input < 0) {
        report_error(input.path, platform_error);
        close_file(scan_handle);
        return RESCUE_ERROR;
    }
    run.length = static_cast<uint64_t>(file_length(scan_handle));
    run.directory =
        options.output_dir.empty() ? path_file_part(input.path) + ".rescued" : options.output_dir;
    run.progress = !options.quiet && error_is_terminal() != 0;
    if (!options.quiet && !options.json) {
        print("\nRescuing %s\n", visible(input.path).c_str());
        print("%12s  %-6s %10s  %-9s  %-12s  %s\n", "offset", "method", "size", "status", "name",
              "output");
    }
    scan_file(scan_handle, scan_window, {on_candidate, on_window, &run, false});
    clear_progress(run);
    close_file(scan_handle);
    close_file(run.input);
    print_summary(run);
    if (run.failed) return RESCUE_ERROR;
    if (run.damaged + run.truncated > 0) return RESCUE_SOME_DAMAGED;
    return run.ok == 0 ? RESCUE_NONE_FOUND : RESCUE_ALL_INTACT;
}

int rescue_main(int argc, char** argv) {
    platform_start("dov-rescue");
    rescue_options options;
    std::vector<std::string> files;
    int parsed = parse_command_line(argc, argv, &options, &files);
    if (parsed != 0) return parsed == 1 ? RESCUE_ALL_INTACT : RESCUE_ERROR;

    if (!options.rebuild.empty()) {
        if (file_exists(options.rebuild.c_str()) == 0) {
            report_error(options.rebuild, PLATFORM_EXISTS);
            return RESCUE_ERROR;
        }
        rebuild_name = options.rebuild;
        rebuild_temporary = options.rebuild + ".part";
        watch_temporary(SLOT_REBUILD, rebuild_temporary.c_str());
        rebuild_handle = create_new_file(rebuild_temporary.c_str());
        if (rebuild_handle < 0) {
            watch_temporary(SLOT_REBUILD, nullptr);
            report_error(rebuild_temporary, platform_error);
            return RESCUE_ERROR;
        }
    }

    bool error = false, damaged = false, found = false;
    for (const std::string& file : files) {
        int status = rescue_file(options, {file.c_str(), nullptr, 0});
        error = error || status == RESCUE_ERROR;
        damaged = damaged || status == RESCUE_SOME_DAMAGED;
        found = found || status == RESCUE_ALL_INTACT || status == RESCUE_SOME_DAMAGED;
    }

    if (rebuild_handle > 0) {
        const uint8_t end = 0; // the byte that ends an archive
        write_rebuild(&end, 1);
        close_file(rebuild_handle);
        if (!rebuild_failed &&
            rename_new(rebuild_temporary.c_str(), options.rebuild.c_str()) != 0) {
            report_error(options.rebuild, platform_error);
            rebuild_failed = true;
        }
        if (rebuild_failed) remove_entry(rebuild_temporary.c_str());
        watch_temporary(SLOT_REBUILD, nullptr);
        error = error || rebuild_failed;
    }
    flush_output();
    if (error) return RESCUE_ERROR;
    if (damaged) return RESCUE_SOME_DAMAGED;
    return found ? RESCUE_ALL_INTACT : RESCUE_NONE_FOUND;
}

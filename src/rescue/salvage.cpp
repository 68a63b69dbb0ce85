#include "rescue/salvage.hpp"

#include <cstdio>
#include <cstring>

#include "block/salvage.hpp"
#include "platform/platform.hpp"
#include "rescue/output.hpp"
#include "rescue/report.hpp"

namespace {

block_salvage_state salvage_state;

// Where the salvage's bytes and ranges go: the member's output (null in a dry run), its map, and
// the runs that could not be placed.
struct salvage_sink {
    std::vector<uint8_t>* output;
    salvage_report* report;
};

loose_run& loose_of(salvage_sink& s, uint32_t run) {
    if (s.report->loose.size() < run) s.report->loose.resize(run);
    return s.report->loose[run - 1];
}

int take_bytes(void* context, uint32_t run, uint64_t offset, const uint8_t* bytes, uint32_t count) {
    salvage_sink& s = *static_cast<salvage_sink*>(context);
    std::vector<uint8_t>& into = run == 0 ? *s.output : loose_of(s, run).bytes;
    if (run == 0 && offset + count > into.size()) return -1;
    if (offset + count > into.size()) into.resize(offset + count);
    std::memcpy(into.data() + offset, bytes, count);
    return 0;
}

int take_range(void* context, uint32_t run, uint64_t offset, uint64_t length, int state) {
    salvage_sink& s = *static_cast<salvage_sink*>(context);
    const byte_range range{offset, length, static_cast<uint8_t>(state)};
    if (run == 0)
        s.report->map.push_back(range);
    else
        loose_of(s, run).map.push_back(range);
    return 0;
}

// The output made anew from the salvage: false after a message when it cannot be written.
bool rewrite(file_run& run, attempt& a, const std::vector<uint8_t>& output) {
    discard(run, a);
    const int16_t handle =
        create_watched(run.out->held, a.slot, ".dov-rescue-", ".tmp", &a.temporary);
    bool written = handle > 0;
    for (uint64_t at = 0; written && at < output.size();) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(output.size() - at, 1u << 20));
        written = write_file(handle, output.data() + at, count) == static_cast<int32_t>(count);
        at += count;
    }
    const int code = platform_error;
    if (handle > 0) close_file(handle);
    if (!written) {
        report_error(run.out->path, code);
        discard(run, a);
        a.unwritten = true;
        a.reason += "; not written: " + error_text(code);
    }
    return written;
}

} // namespace

bool salvage_rewrites(const lzh_header& h, const decoding& d) {
    return d.kind == METHOD_BLOCK && h.original <= SALVAGE_MAX && h.packed <= SALVAGE_MAX;
}

void salvage_member(file_run& run, const lzh_header& h, const decoding& d, attempt& a,
                    salvage_report* r) {
    *r = salvage_report{};
    if (h.original > SALVAGE_MAX) return;
    if (salvage_rewrites(h, d)) {
        const std::vector<uint8_t> packed = read_data(run, a.data, h.packed);
        std::vector<uint8_t> output;
        const bool writing = !a.temporary.empty();
        if (writing) output.assign(h.original, 0);
        salvage_sink sink{&output, r};
        const block_salvage_io io{writing ? take_bytes : nullptr, take_range, &sink};
        const block_salvage_result s = block_salvage(&salvage_state, packed.data(), packed.size(),
                                                     d.dicbit, h.original, h.data_crc, io);
        r->good = s.good;
        if (s.result != BLOCK_DONE) {
            *r = salvage_report{};
            return;
        }
        if (writing) rewrite(run, a, output);
        return;
    }
    // What the decoding gave before it failed: whole when only the file's end stopped a method
    // whose every step is checked against the data it reads, else where the damage may be.
    const uint64_t decoded = std::min(a.produced, h.original);
    const bool cut = a.verdict == VERDICT_TRUNCATED && d.kind != METHOD_BLOCK;
    if (decoded > 0) r->map.push_back({0, decoded, cut ? BYTES_GOOD : BYTES_SUSPECT});
    if (decoded < h.original) r->map.push_back({decoded, h.original - decoded, BYTES_LOST});
    r->good = cut ? decoded : 0;
}

std::vector<std::string> write_beside(file_run& run, int32_t folder, const std::string& shown,
                                      const salvage_report& r) {
    std::vector<std::string> paths;
    const std::string file = shown.substr(shown.rfind('/') + 1);
    auto put = [&](const std::string& name, const uint8_t* bytes, size_t count) {
        const int16_t handle = create_new_file(folder, name.c_str());
        bool written = handle > 0;
        if (written && count > 0)
            written = write_file(handle, bytes, static_cast<uint32_t>(count)) ==
                      static_cast<int32_t>(count);
        const int code = platform_error;
        if (handle > 0) close_file(handle);
        if (!written) {
            run.error = true;
            report_error(shown.substr(0, shown.size() - file.size()) + name, code);
        }
        return written;
    };
    if (r.map.empty()) return paths;
    const std::string map = mapfile_text(r.map);
    put(file + ".map", reinterpret_cast<const uint8_t*>(map.data()), map.size());
    for (size_t i = 0; i < r.loose.size(); ++i) {
        const std::string name = file + "." + std::to_string(i + 1);
        const std::vector<uint8_t>& bytes = r.loose[i].bytes;
        if (put(name, bytes.data(), bytes.size()))
            paths.push_back(shown + "." + std::to_string(i + 1));
    }
    return paths;
}

std::vector<uint8_t> read_data(file_run& run, uint64_t data, uint64_t packed) {
    const uint64_t held = data < run.length ? std::min(packed, run.length - data) : 0;
    std::vector<uint8_t> bytes(held);
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    for (uint64_t got = 0; got < held;) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(held - got, 1u << 20));
        const int32_t n = read_file(run.input, bytes.data() + got, want);
        if (n <= 0) {
            // A sector that failed: its bytes stay zeros, and the reading goes on after it.
            got = (got / 512 + 1) * 512;
            seek_file(run.input, static_cast<int64_t>(data + got), SEEK_FROM_START);
            continue;
        }
        got += static_cast<uint32_t>(n);
    }
    return bytes;
}

const char* byte_state_name(uint8_t state) {
    return state == BYTES_GOOD ? "good" : state == BYTES_SUSPECT ? "suspect" : "lost";
}

char byte_state_mark(uint8_t state) {
    return state == BYTES_GOOD ? '+' : state == BYTES_SUSPECT ? '/' : '-';
}

std::string mapfile_text(const std::vector<byte_range>& map) {
    std::string text = "# Mapfile. Created by dov-rescue\n"
                       "# current_pos  current_status  current_pass\n"
                       "0x00000000     +               1\n"
                       "#      pos        size  status\n";
    char line[64];
    for (const byte_range& r : map) {
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                      static_cast<unsigned long long>(r.offset),
                      static_cast<unsigned long long>(r.length), byte_state_mark(r.state));
        text += line;
    }
    return text;
}

#include "rescue/verify.hpp"

#include <algorithm>

#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "block/block.hpp"
#include "rescue/output.hpp"
#include "rescue/report.hpp"
#include "rescue/salvage.hpp"

namespace {

// A sound LZHUF expansion stops within its packed data; the bit input may look this far past.
// The block method's input is exact.
constexpr uint64_t PACKED_SLACK = 2;

block_state block_context;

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
                  report.consumed <= saturating_add(h.packed, PACKED_SLACK);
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

bool pad_with_zeros(int16_t output, uint64_t count) {
    static const uint8_t zeros[1u << 16] = {};
    for (uint64_t left = count; left > 0;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof zeros));
        if (write_file(output, zeros, n) != static_cast<int32_t>(n)) return false;
        left -= n;
    }
    return true;
}

// Decodes the data at offset data into output (0: none) and gives the verdict; true when a
// write failed.
bool judge(file_run& run, const lzh_header& h, const decoding& d, uint64_t data, uint64_t limit,
           bool runs_past, int16_t output, attempt* a) {
    seek_file(run.input, static_cast<int64_t>(data), SEEK_FROM_START);
    bool crc_ok;
    a->reason = "CRC mismatch";
    const uint64_t failures = failed_reads().count;
    const bool write_failed = decode_data(run, h, d, limit, output, a, &crc_ok);
    // The data could not all be read: what was read is kept, and the member is damaged. A failure
    // past all that the decoding used (its input reads ahead) leaves the member whole.
    const bool any_failed = failed_reads().count != failures;
    const bool read_failed =
        any_failed &&
        !(crc_ok && failed_reads().offset >= static_cast<int64_t>(data + a->consumed));
    if (any_failed) run.error = true;
    if (read_failed) crc_ok = false;
    if (crc_ok) {
        a->verdict = VERDICT_OK;
        a->reason = "";
    } else if (read_failed) {
        a->verdict = VERDICT_DAMAGED;
        a->reason = "read error at " + std::to_string(failed_reads().offset);
    } else if (runs_past) {
        a->verdict = VERDICT_TRUNCATED;
        a->reason = "the file ends inside the data";
    } else {
        a->verdict = VERDICT_DAMAGED;
    }
    return write_failed;
}

} // namespace

attempt try_data(file_run& run, bool sure, const lzh_header& h, const decoding& d, uint64_t data,
                 int slot, const std::string& shown, bool overlapping) {
    attempt a;
    a.data = data;
    a.slot = slot;
    if (data > run.length) {
        a.reason = "data begins past the end of the file";
        return a;
    }
    // Such a member can never be intact; only a header that looks like one is worth showing. The
    // block methods' data tells by itself, as noise hardly ever holds a block header whose three
    // codes fill their space, but its decoding is then work taken from the share of failures.
    const bool runs_past = saturating_add(data, h.packed) > run.length;
    if (runs_past && !sure && d.kind != METHOD_BLOCK) {
        a.reason = "data runs past the end of the file";
        return a;
    }
    if (runs_past && !sure) overlapping = true;
    const uint64_t room = run.length - data;
    uint64_t limit = saturating_add(h.packed, d.kind == METHOD_LZHUF ? PACKED_SLACK : 0);
    if (limit > room) limit = room;
    // Inside a failed candidate, a decoding whose reads and writes may exceed what is left of the
    // share is not begun.
    if (overlapping && saturating_add(limit, h.original) > run.overlap_left) {
        a.reason = OVERLAP_REASON;
        return a;
    }
    // The LZHUF expansion counts its output in 32 bits.
    if (d.kind == METHOD_LZHUF && h.original > UINT32_MAX) {
        a.reason = "an -lh1- size past 4 GB";
        return a;
    }
    // A member that may not be written is still verified, without output, so that a chance hit
    // with a huge size is told from a member that did not fit.
    if (!run.options->dry_run && !run.out->failed) a.withheld = output_refusal(run, h.original);
    int16_t output = 0;
    if (a.withheld.empty() && ready_directory(run)) {
        output = create_watched(run.out->held, slot, ".dov-rescue-", ".tmp", &a.temporary);
        if (output < 0) {
            report_error(run.out->path, platform_error);
            run.out->failed = run.error = true;
            output = 0;
        }
    }
    bool write_failed = judge(run, h, d, data, limit, runs_past, output, &a);
    if (overlapping)
        run.overlap_left = less_size(run.overlap_left, saturating_add(a.consumed, a.produced));
    // A damaged member's output has its whole size, zeros where its bytes are not to be had; the
    // salvage writes a block-method member's anew.
    if (output > 0 && !write_failed && sure && a.verdict != VERDICT_OK &&
        h.original <= SALVAGE_MAX && a.produced < h.original && !salvage_rewrites(h, d))
        write_failed = !pad_with_zeros(output, h.original - a.produced);
    if (output > 0) close_file(output);
    if (write_failed) {
        // The member's own failure (a size limit, a full disk): the next one may still fit. The
        // temporary file's name would tell the user nothing. The decoding stopped at the write,
        // so its verdict comes from a second one that writes nothing.
        const int code = platform_error;
        report_error(shown, code);
        discard(run, a);
        judge(run, h, d, data, limit, runs_past, 0, &a);
        if (a.verdict == VERDICT_OK) {
            a.verdict = VERDICT_UNWRITTEN;
            a.reason = "not written: " + error_text(code);
        } else {
            a.unwritten = true;
            a.reason += "; not written: " + error_text(code);
        }
    }
    return a;
}

attempt verify_member(file_run& run, bool sure, const lzh_header& h, const decoding& d, uint64_t at,
                      const std::string& shown, bool overlapping) {
    attempt chosen =
        try_data(run, sure, h, d, saturating_add(at, h.data), SLOT_FIRST, shown, overlapping);
    if (chosen.verdict == VERDICT_OK || chosen.verdict == VERDICT_UNWRITTEN || h.alternate == 0)
        return chosen;
    attempt second =
        try_data(run, sure, h, d, saturating_add(at, h.alternate), SLOT_SECOND, shown, overlapping);
    if (second.verdict == VERDICT_OK ||
        (chosen.verdict == VERDICT_REJECTED && second.verdict != VERDICT_REJECTED)) {
        discard(run, chosen);
        return second;
    }
    discard(run, second);
    return chosen;
}

#include "rescue/rescue.hpp"

#include <algorithm>
#include <cstring>

#include "lzh/header.hpp"
#include "lzh/scan.hpp"
#include "platform/platform.hpp"
#include "rescue/candidate.hpp"
#include "rescue/member.hpp"
#include "rescue/merge.hpp"
#include "rescue/output.hpp"
#include "rescue/rebuild.hpp"
#include "rescue/report.hpp"
#include "rescue/salvage.hpp"
#include "rescue/source.hpp"
#include "rescue/transfer.hpp"
#include "rescue/verify.hpp"

namespace {

// The most output that one byte of packed data can give: an LZHUF symbol takes at least one bit
// and yields at most 60 bytes; a block-method one of noise at least one bit and at most 256.
constexpr uint64_t LZHUF_EXPANSION = 8 * 60;
constexpr uint64_t BLOCK_EXPANSION = 8 * 256;

// The scan reads in blocks of 1 MB, read ahead while it works on the last: a disk then goes at
// its own speed, where dov's 8 KB reads cost a system call for every few microseconds of work.
constexpr uint32_t SCAN_BLOCK = 1u << 20;
// A block of the scan's own, for a handle that cannot read ahead and for a block that a read
// failed in (the decoding uses io_buffer): the system copies into a buffer aligned to less than
// 32 bytes at less than half the speed. Pages that are never used take no memory.
alignas(4096) uint8_t scan_window[SCAN_BLOCK];
// The folder given with -o, held across the run's files.
output_folder named_folder;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// A directory entry is made, and claims its header.
void make_directory(file_run& run, member& e, const lzh_header& h, const decoding& d,
                    const std::string& decoded) {
    const std::vector<std::string> parts = output_path(decoded, e.offset, true);
    // A directory is its name: without one, nothing says that a member is there.
    if (parts.empty()) {
        ++run.rejected;
        e.status = "rejected";
        e.reason = "a directory without a name";
        if (run.options->verbose) print_member(run, e);
        return;
    }
    if (ready_directory(run)) {
        int32_t held;
        const std::string made = ready_folders(run, parts, parts.size(), &held);
        if (made.empty()) {
            ++run.unwritten;
            run.error = true;
            e.status = "unwritten";
            e.reason = "not made: " + error_text(platform_error);
            print_member(run, e);
            return;
        }
        release_subfolder(run, held);
        e.output = made + "/";
    }
    ++run.directories;
    e.status = "ok";
    if (e.data > run.claim_end) run.claim_end = e.data;
    add_to_rebuild(run, h, d, e.offset, e.data, 0, parts, 0);
    print_member(run, e);
}

// A damaged copy of a member that the run met damaged before may make it whole with the others
// (merge.cpp): it is then reported repaired, written under the member's own name in place of its
// damaged output, and claims its span as an intact member does. True when it was.
bool repair(file_run& run, member& e, const lzh_header& h, const decoding& d, attempt& chosen,
            const std::vector<std::string>& parts, int32_t held) {
    const int slot = chosen.slot == SLOT_FIRST ? SLOT_SECOND : SLOT_FIRST;
    attempt merged = merge_copies(run, h, d, e.offset, chosen.data, slot, chosen.withheld.empty());
    if (merged.verdict == VERDICT_REJECTED) return false;
    // A member over the limits is verified, not written, as one that verified by itself.
    if (merged.verdict == VERDICT_OK && !chosen.withheld.empty()) {
        merged.verdict = VERDICT_UNWRITTEN;
        merged.reason += "; " + chosen.withheld;
    }
    release_subfolder(run, held);
    discard(run, chosen);
    e.data = merged.data;
    e.real_bytes = merged.produced;
    e.reason = merged.reason;
    if (merged.verdict == VERDICT_OK && !merged.temporary.empty()) {
        std::string folder = run.out->path;
        held = run.out->held;
        if (parts.size() > 1) folder = ready_folders(run, parts, parts.size() - 1, &held);
        uint32_t number;
        if (folder.empty()) {
            merged.verdict = VERDICT_UNWRITTEN;
            merged.reason = "not written: " + error_text(platform_error);
            discard(run, merged);
        } else {
            if (!place_output(run, merged, held, folder, parts.back(), e.offset, h, &e.output,
                              &number))
                merged.verdict = VERDICT_UNWRITTEN;
            release_subfolder(run, held);
            e.digest = merged.digest;
        }
    }
    if (merged.data + h.packed > run.claim_end) run.claim_end = merged.data + h.packed;
    if (merged.verdict == VERDICT_UNWRITTEN) {
        ++run.unwritten;
        run.error = true;
        e.status = "unwritten";
        e.reason = merged.reason;
    } else {
        ++run.repaired;
        e.status = "repaired";
    }
    print_member(run, e);
    return true;
}

void on_candidate(const scan_candidate& c, void* context) {
    file_run& run = *static_cast<file_run*>(context);
    const rescue_options& o = *run.options;

    lzh_header h;
    uint8_t score;
    bool member_like, sure;
    if (!read_candidate(run, c, &h, &score, &member_like, &sure)) {
        ++run.rejected;
        if (o.verbose)
            print_member(run, {c.position,
                               c.position,
                               c.score,
                               &h,
                               "rejected",
                               "header implausible",
                               0,
                               "",
                               nullptr,
                               {}});
        return;
    }

    const bool level0 = h.level == 0;
    const decoding d = decoding_of(h, level0);
    member e{
        c.position, saturating_add(c.position, h.data), score, &h, "rejected", "", 0, "", nullptr,
        {}};
    auto reject = [&run, &e](const std::string& reason) {
        ++run.rejected;
        e.status = "rejected";
        e.reason = reason;
        if (run.options->verbose) print_member(run, e);
    };

    // A header one field short of a member's, or one of another level whose chain of extended
    // headers holds, is worth a decoding: only data that verifies makes it one.
    if (!member_like && score + 1 < MEMBER_SCORE && h.level == 0)
        return reject("header implausible");
    const bool nested = c.position < run.claim_end;
    if (nested && !o.nested) {
        ++run.inside;
        e.status = "inside";
        print_member(run, e);
        return;
    }

    // A Unix link is "name|target" with no data: reported, never made. A directory entry (an
    // Amiga archiver's "-lh0-" of size 0 named with a separator at its end too) is made, and
    // claims its header.
    const bool directory = is_directory_entry(h);
    if (h.original == 0 || directory) {
        const std::string decoded = decode_name(header_path(h), o.encoding, h.os);
        if (h.original == 0 && decoded.find('|') != std::string::npos) {
            ++run.links;
            e.status = "link";
            e.reason = "link to " + decoded.substr(decoded.find('|') + 1);
            print_member(run, e);
            return;
        }
        if (directory) return make_directory(run, e, h, d, decoded);
    }

    // A stored member's header with one of its sizes hit: the data of the smaller is tried, and
    // its CRC tells whether it is the member's.
    const bool sizes_differ = d.kind == METHOD_STORED && h.packed != h.original;
    if (sizes_differ) h.packed = h.original = std::min(h.packed, h.original);

    // Inside a failed candidate, a decoding whose reads and writes may exceed what is left of
    // the share is not begun (try_data decides with the exact input limit).
    // A header that only its data can make a member's takes its decoding from the same share.
    const bool overlapping = c.position < run.failed_end;
    const bool charged = overlapping || !member_like;
    const uint64_t reads = h.packed < run.length ? h.packed : run.length;
    if (charged && saturating_add(h.original, reads) > run.overlap_left)
        return reject(member_like ? OVERLAP_REASON : "header implausible");

    if (d.kind != METHOD_STORED && d.kind != METHOD_UNSUPPORTED &&
        holds_method_name(c, h.data, h.packed))
        return reject("its data begins with a member header");

    // An LZHUF symbol costs a bit at least, so its data can give no more than that; the block
    // methods' bound holds only a header that may be noise to it, since a member's block of
    // one-symbol codes costs no bits at all.
    const uint64_t expansion = d.kind == METHOD_LZHUF ? LZHUF_EXPANSION : BLOCK_EXPANSION;
    if ((!sure || d.kind == METHOD_LZHUF) && d.kind != METHOD_STORED &&
        h.original > saturating_mul(h.packed, expansion))
        return reject("original size too large");
    if (d.kind == METHOD_UNSUPPORTED) {
        ++run.unsupported;
        e.status = "unsupported";
        print_member(run, e);
        return;
    }

    if (nested && h.original > run.nested_left) {
        ++run.skipped;
        e.status = "skipped";
        e.reason = "nested output past its budget: the member around it holds it";
        print_member(run, e);
        return;
    }

    const std::vector<std::string> parts =
        output_path(decode_name(header_path(h), o.encoding, h.os), c.position, false);
    const std::string name = parts.back();
    const std::string shown = run.out->path + "/" + join(parts);
    attempt chosen = verify_member(run, sure, h, d, c.position, shown, charged);
    if (nested) run.nested_left = less_size(run.nested_left, chosen.produced);
    // A block-method decoding that got past its first block header found a member.
    if (d.kind == METHOD_BLOCK && chosen.produced > 0) sure = true;
    if (sure && !o.probe &&
        (chosen.verdict == VERDICT_DAMAGED || chosen.verdict == VERDICT_TRUNCATED))
        restore_dropped_crs(run, h, d, shown, &chosen);
    // A level-1 header read by the level-0 layout is one whose extended headers broke off, so
    // that where its data begins is not known.
    if (h.level == 0 && c.bytes[20] == 1 && chosen.verdict != VERDICT_OK)
        chosen.reason = "its extended headers cannot be read";
    e.data = chosen.data;
    e.real_bytes = chosen.produced;
    e.reason = chosen.reason;
    if (h.kind == METHOD_UNSUPPORTED && chosen.verdict != VERDICT_OK) {
        // Its data is not what the guess decodes: a method of its own, not damage.
        discard(run, chosen);
        e.data = saturating_add(c.position, h.data);
        e.real_bytes = 0;
        e.reason = "";
        ++run.unsupported;
        e.status = "unsupported";
        print_member(run, e);
        return;
    }
    // The member's folders are made once there is an output to put in them.
    std::string folder = run.out->path;
    int32_t held = run.out->held;
    const bool kept = chosen.verdict == VERDICT_OK ||
                      (chosen.verdict != VERDICT_REJECTED && sure && !o.no_damaged && !overlapping);
    if (kept && !chosen.temporary.empty() && parts.size() > 1) {
        folder = ready_folders(run, parts, parts.size() - 1, &held);
        if (folder.empty()) {
            const std::string why = "not written: " + error_text(platform_error);
            discard(run, chosen);
            if (chosen.verdict == VERDICT_OK) {
                chosen.verdict = VERDICT_UNWRITTEN;
                chosen.reason = why;
            } else {
                chosen.unwritten = true;
                chosen.reason += "; " + why;
            }
        }
    }
    // A member whose output could not be written is reported so, and the next one is tried.
    auto unwritten = [&run, &e](const attempt& a) {
        ++run.unwritten;
        run.error = true;
        e.status = "unwritten";
        e.reason = a.reason;
        print_member(run, e);
    };
    if (chosen.verdict == VERDICT_UNWRITTEN) return unwritten(chosen);
    uint32_t number = 0;
    // A member that verifies claims the bytes that its decoding read, never a declared size past
    // them, which could hide every member behind it.
    // The bytes that a repair put back are not in the file.
    const uint64_t read_end = saturating_add(
        chosen.data, less_size(std::min(chosen.consumed, h.packed), chosen.shortfall));
    if (chosen.verdict == VERDICT_OK && !chosen.withheld.empty()) {
        release_subfolder(run, held);
        if (read_end > run.claim_end) run.claim_end = read_end;
        chosen.reason = chosen.withheld;
        return unwritten(chosen);
    }
    if (chosen.verdict == VERDICT_OK) {
        const bool placed =
            chosen.temporary.empty() ||
            place_output(run, chosen, held, folder, name, c.position, h, &e.output, &number);
        release_subfolder(run, held);
        if (!placed) return unwritten(chosen);
        e.digest = chosen.digest;
        e.shortfall = chosen.shortfall;
        if (read_end > run.claim_end) run.claim_end = read_end;
        // The rebuilt archive holds the members as the file holds them: a repaired one is not,
        // as every repair changed its bytes or its header.
        const bool undone =
            run.undone != nullptr && undone_within(*run.undone, c.position, read_end);
        if (chosen.shortfall == 0 && !undone && !sizes_differ)
            add_to_rebuild(run, h, d, c.position, chosen.data, chosen.consumed, parts, number);
        if (chosen.shortfall > 0) {
            ++run.repaired;
            e.status = "repaired";
        } else if (sizes_differ) {
            ++run.repaired;
            e.status = "repaired";
            e.reason = "its header's sizes differ: the data of the smaller verifies";
        } else if (undone) {
            ++run.repaired;
            e.status = "repaired";
            e.reason = "LF had become CR LF";
        } else {
            ++run.ok;
            e.status = "ok";
        }
        print_member(run, e);
        return;
    }
    if (chosen.verdict == VERDICT_REJECTED || !sure) {
        release_subfolder(run, held);
        discard(run, chosen);
        return reject(member_like ? chosen.reason : "header implausible");
    }
    // A probe pass has no registry: what it counts is what verifies by itself.
    if (!overlapping && run.merges != nullptr && repair(run, e, h, d, chosen, parts, held)) return;
    const uint64_t declared = std::min(saturating_add(chosen.data, h.packed), run.length);
    if (declared > run.failed_end) run.failed_end = declared;
    if (chosen.verdict == VERDICT_TRUNCATED) {
        ++run.truncated;
        e.status = "truncated";
    } else {
        ++run.damaged;
        e.status = "damaged";
    }
    // What the data still gives past the damage, and the map of it; of failed candidates whose
    // data overlaps, only the first has its output and map.
    salvage_report salvaged;
    if (!o.no_damaged && !overlapping && !o.probe) {
        salvage_member(run, h, d, chosen, &salvaged);
        e.salvage = &salvaged;
    }
    // A damaged member that cannot be written either is both, with both reasons.
    const std::string damage = chosen.reason;
    const bool placed = o.no_damaged || chosen.temporary.empty() || overlapping ||
                        place_output(run, chosen, held, folder, name + ".damaged", c.position, h,
                                     &e.output, &number);
    if (placed && !e.output.empty()) e.loose = write_beside(run, held, e.output, salvaged);
    release_subfolder(run, held);
    e.digest = chosen.digest;
    discard(run, chosen);
    if (!placed) {
        chosen.unwritten = true;
        chosen.reason = damage + "; " + chosen.reason;
    }
    if (!chosen.withheld.empty() && !o.no_damaged && !overlapping) {
        chosen.unwritten = true;
        chosen.reason += "; " + chosen.withheld;
    }
    if (chosen.unwritten) {
        ++run.unwritten;
        run.error = true;
    }
    e.reason = chosen.reason;
    print_member(run, e);
}

// The state of a file that the run reads through handles of its own (a container's).
int state_of_path(const std::string& path, file_state* state) {
    const int16_t handle = open_archive(path.c_str());
    if (handle < 0) return -1;
    const int result = state_of_file(handle, state);
    close_file(handle);
    return result;
}

// The members that verify when the scan reads scan and the decoding second: a pass that writes
// and reports nothing.
uint32_t verified_members(const rescue_options& options, int16_t scan, int16_t second) {
    rescue_options probe = options;
    probe.dry_run = probe.quiet = probe.probe = true;
    probe.json = probe.verbose = false;
    output_folder none;
    file_run run;
    run.options = &probe;
    run.file = "";
    run.input = second;
    run.out = &none;
    run.length = static_cast<uint64_t>(file_length(scan));
    run.overlap_left = run.length / OVERLAP_SHARE + OVERLAP_CONSTANT;
    run.nested_left = saturating_add(saturating_mul(run.length, NESTED_SHARE), NESTED_CONSTANT);
    run.repair_left = saturating_add(saturating_mul(run.length, REPAIR_SHARE), REPAIR_CONSTANT);
    seek_file(scan, 0, SEEK_FROM_START);
    scan_file(scan, scan_window, {on_candidate, nullptr, &run, true, nullptr});
    seek_file(scan, 0, SEEK_FROM_START);
    return run.ok + run.directories + run.links;
}

} // namespace

int rescue_file(const rescue_options& options, const rescue_input& input, merge_registry& merges) {
    forget_numbers();
    file_run run;
    run.options = &options;
    run.file = input.path;
    merge_start_file(merges, run);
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
    } else if (open_source(input.path, {options.raw_input, options.split, run.progress}, &source) !=
               0) {
        complain(input.path, source.problem);
        release_folder(own_folder);
        return RESCUE_ERROR;
    } else if (!source.problem.empty()) {
        complain(input.path, source.problem);
    }
    run.source = &source;
    int16_t scan_handle = source.scan;
    run.input = source.second;
    run.error = source.error;
    run.length = static_cast<uint64_t>(file_length(scan_handle));
    run.overlap_left = run.length / OVERLAP_SHARE + OVERLAP_CONSTANT;
    const uint64_t image_size = run.length; // the file's as it is, whatever copy is read
    run.nested_left = saturating_add(saturating_mul(run.length, NESTED_SHARE), NESTED_CONSTANT);
    run.repair_left = saturating_add(saturating_mul(run.length, REPAIR_SHARE), REPAIR_CONSTANT);
    // A file read in place may be written meanwhile (a disk still mounted, a log, an image still
    // being acquired): a scan of bytes that changed under it is no complete pass, whatever it
    // found. A container's image is its files', each watched.
    const std::vector<std::string>& pieces = source.media.files;
    std::vector<file_state> before_pieces(pieces.size());
    bool pieces_watched = true;
    for (size_t i = 0; i < pieces.size(); ++i)
        pieces_watched = pieces_watched && state_of_path(pieces[i], &before_pieces[i]) == 0;
    file_state before{}, after{};
    const bool watched =
        source.temporary.empty() && pieces.empty() && state_of_file(source.scan, &before) == 0;
    bool changed = false, compared = false;
    auto compare_state = [&](int16_t handle) {
        changed = state_of_file(handle, &after) != 0 || after.size != before.size ||
                  after.modified != before.modified;
        compared = true;
    };
    const char* compression = compression_name(source.kind);
    print_headline(run);
    // A file whose every LF has a CR before it may have gone through a text-mode transfer: it is
    // read without those CRs when that makes more members verify.
    std::string undone_copy;
    std::vector<uint64_t> removed;
    if (!options.probe && lf_became_crlf(scan_handle)) {
        const uint32_t as_it_is = verified_members(options, scan_handle, run.input);
        int16_t scan_copy = -1, second_copy = -1;
        if (undo_crlf(scan_handle, SLOT_UNDONE, &undone_copy, &removed) == 0) {
            scan_copy = open_archive(undone_copy.c_str());
            second_copy = open_archive(undone_copy.c_str());
        } else {
            complain(input.path,
                     "no copy without the CRs could be made: " + error_text(platform_error));
        }
        if (scan_copy > 0 && second_copy > 0 &&
            verified_members(options, scan_copy, second_copy) > as_it_is) {
            std::swap(scan_handle, scan_copy);
            std::swap(run.input, second_copy);
            run.undone = &removed;
            run.length = static_cast<uint64_t>(file_length(scan_handle));
            // The file itself is read no more: the copy holds all that the run reads.
            if (watched) compare_state(scan_copy);
        }
        close_file(scan_copy);
        close_file(second_copy);
    }
    run.recovered_seen = recovered_reads().count;
    run.scan_started = monotonic_ns();
    // A container's image is read from its own files; any other file is the one piece of its image.
    const std::vector<std::string>& files = source.media.files;
    start_dfxml_image({input.path, image_size, compression == nullptr ? "" : compression,
                       files.empty() ? std::vector<std::string>{input.path} : files});
    // The decoding takes the bytes of the blocks that the scan has read, most members' data.
    share_blocks(run.input, scan_handle);
    scan_file(scan_handle, scan_window, {on_candidate, on_window, &run, true, on_read_error},
              SCAN_BLOCK);
    finish_dfxml_image(source.problem);
    note_recovered_reads(run);
    clear_progress(run);
    if (watched && !compared) compare_state(source.scan);
    auto tell_changed = [&run](const std::string& path, const file_state& was,
                               const file_state& is) {
        complain(path, "changed while it was read: " + std::to_string(was.size) +
                           " bytes at the start, " + std::to_string(is.size) + " bytes at the end");
        run.error = true;
    };
    if (watched && changed) tell_changed(input.path, before, after);
    for (size_t i = 0; pieces_watched && i < pieces.size(); ++i) {
        file_state now{-1, 0};
        if (state_of_path(pieces[i], &now) != 0 || now.size != before_pieces[i].size ||
            now.modified != before_pieces[i].modified) {
            tell_changed(pieces[i], before_pieces[i], now);
            break;
        }
    }
    // A copy made of the input is gone with it, and so are the copies of members that it held;
    // offsets in a copy without CRs are not the file's.
    const bool readable =
        input.memory == nullptr && source.temporary.empty() && run.undone == nullptr;
    if (run.undone != nullptr) {
        run.scanned = offset_before_undo(removed, run.scanned);
        close_file(scan_handle);
        close_file(run.input);
    }
    if (!undone_copy.empty()) {
        remove_entry(FOLDER_CURRENT, undone_copy.c_str());
        watch_temporary(SLOT_UNDONE, FOLDER_CURRENT, nullptr);
    }
    // The summary names what the file was read as, which outlasts the closing.
    close_source(&source);
    release_folder(own_folder);
    print_summary(run);
    const uint32_t failures = run.damaged + run.truncated + run.unsupported;
    merge_end_file(merges, run, failures, readable);
    if (run.error) return RESCUE_ERROR;
    if (failures > merges.files[run.file_index].absolved) return RESCUE_SOME_DAMAGED;
    return run.ok + run.repaired + run.directories + run.links == 0 ? RESCUE_NONE_FOUND
                                                                    : RESCUE_ALL_INTACT;
}

int rescue_main(int argc, char** argv) {
    platform_start("dov-rescue");
    rescue_options options;
    std::vector<std::string> files;
    int parsed = parse_command_line(argc, argv, &options, &files);
    if (parsed != 0) return parsed == 1 ? RESCUE_ALL_INTACT : RESCUE_ERROR;
    if (!start_dfxml(options, argc, argv, files)) return RESCUE_ERROR;
    if (!start_rebuild(options)) {
        finish_dfxml(false);
        return RESCUE_ERROR;
    }

    bool error = false, found = false;
    merge_registry merges;
    for (const std::string& file : files) {
        int status = rescue_file(options, {file.c_str(), nullptr, 0}, merges);
        error = error || status == RESCUE_ERROR;
        found = found || status == RESCUE_ALL_INTACT || status == RESCUE_SOME_DAMAGED;
    }
    // A later file may have repaired what an earlier one held damaged.
    const bool damaged = merge_damage_left(merges);

    error = !finish_rebuild() || error;
    error = !finish_dfxml(true) || error;
    flush_output();
    // A report that did not reach standard output is a failure of the run, whatever it found.
    if (error || output_failed() != 0) return RESCUE_ERROR;
    if (damaged) return RESCUE_SOME_DAMAGED;
    return found ? RESCUE_ALL_INTACT : RESCUE_NONE_FOUND;
}

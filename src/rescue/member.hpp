// The records that dov-rescue's stages pass along: one file's run, and one candidate member from
// its header (candidate.cpp) through its verification (verify.cpp) to its output (output.cpp),
// its report (report.cpp) and the rebuilt archive (rebuild.cpp); rescue.cpp leads it through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzh/header.hpp"
#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

// The temporary files of a run: the two data offsets of one candidate, decoded one after
// another, the rebuilt archive and the DFXML report (source.cpp's copy takes slot 3).
constexpr int SLOT_FIRST = 0;
constexpr int SLOT_SECOND = 1;
constexpr int SLOT_REBUILD = 2;
constexpr int SLOT_UNDONE = 4; // the copy without a transfer's CRs
constexpr int SLOT_REPORT = 5;

// A score this high means that the position is a member header whatever its data holds, so a
// failure there is a damaged member rather than noise.
constexpr uint8_t MEMBER_SCORE = 8;

// Decoding that starts inside the data of a candidate that failed is work that a sound file
// hardly ever needs and that a hostile one (headers all through, each claiming the rest of the
// file) needs for every header: all such decodings together may read and write this share of
// the file's size, plus a constant. Candidates outside failed ones read disjoint data, so the
// whole work stays within a small multiple of the file's size.
constexpr uint64_t OVERLAP_SHARE = 4;
constexpr uint64_t OVERLAP_CONSTANT = 4u << 20;
constexpr const char* OVERLAP_REASON = "inside the data of candidates that failed: not decoded";

// Members inside recovered ones (--nested) are already in their output: all of them together
// may write this multiple of the file's size, plus a constant, so that archives stored in one
// another to any depth cannot fill the disk.
constexpr uint64_t NESTED_SHARE = 4;
constexpr uint64_t NESTED_CONSTANT = 4u << 20;

// The trials that put dropped CRs back into a block-method member (each a decoding of it, up to
// where it fails) may read and write this multiple of the file's size in all, plus a constant:
// a member of 100 KB with 400 LFs takes 90 MB, since each trial decodes up to its choice, and a
// hostile file may ask for trials at every member. Other methods decode on to the CRC at every
// trial and take their trials from the share of failed candidates.
constexpr uint64_t REPAIR_SHARE = 64;
constexpr uint64_t REPAIR_CONSTANT = 128u << 20;

// A budget stops at zero: what a decoding took from it may be more than is left.
constexpr uint64_t less_size(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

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

// A member's output as read back once it had its name, for the DFXML report: its size and
// digests.
struct output_digest {
    bool taken = false;
    uint64_t size = 0;
    uint8_t md5[16] = {};
    uint8_t sha1[20] = {};
};

// One decoding of a candidate from one data offset.
struct attempt {
    verdict_kind verdict = VERDICT_REJECTED;
    std::string reason;
    uint64_t data = 0;
    uint64_t produced = 0;
    uint64_t consumed = 0; // bytes of input that the decoding used
    int slot = -1;
    std::string temporary;  // the file that holds the output, or empty
    bool unwritten = false; // a failure whose output could not be written either
    uint64_t shortfall = 0; // bytes of its data that the file lacks (a repair put them back)
    output_digest digest;   // of the output once placed, with --dfxml
    // Why the output is not to be written (too large), though the data is decoded.
    std::string withheld;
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

struct merge_registry;
struct rescue_source;

struct file_run {
    const rescue_options* options;
    const rescue_source* source = nullptr; // what the file is read as
    const char* file;
    merge_registry* merges = nullptr; // the run's, across its files (merge.cpp)
    uint32_t file_index = 0;          // this file's in it
    int16_t input = -1; // the file's second handle, for decoding: the scan reads the first
    uint64_t length = 0;
    output_folder* out = nullptr;
    bool error = false; // something could not be read or written
    uint64_t claim_end = 0;
    uint64_t failed_end = 0;   // the end of the data that failed candidates declared
    uint64_t overlap_left = 0; // bytes that decodings inside failed ones may still read and write
    uint64_t nested_left = 0;  // bytes that members inside recovered ones may still write
    uint64_t repair_left = 0;  // bytes that the trials of dropped CRs may still read and write
    uint32_t ok = 0, repaired = 0, directories = 0, damaged = 0, truncated = 0, unsupported = 0,
             links = 0, unwritten = 0, inside = 0, skipped = 0, rejected = 0;
    // The LFs whose CR the copy that is read has lost (transfer.hpp); null: the file as it is.
    const std::vector<uint64_t>* undone = nullptr;
    uint64_t scanned = 0;
    uint64_t recovered_seen = 0; // the reads read whole again that have been told
    uint64_t started = 0;        // the run's, for the summary's time
    uint64_t scan_started = 0;   // the scan's, once a copy or decompression is done
    std::vector<int> told;       // the reasons of a container's read errors reported so far
    bool progress = false;
    bool progress_shown = false;
    uint64_t progress_drawn = 0;
};

// One candidate on its way through the stages, and what a report line shows of it: its header's
// fields, and what became of it. The texts are made only for the lines that are shown, which a
// hostile file makes rare.
struct member {
    uint64_t offset;
    uint64_t data;
    uint8_t score;
    const lzh_header* header;
    const char* status;
    std::string reason; // empty when there is none to tell
    uint64_t real_bytes;
    std::string output;                             // empty when nothing was written
    const struct salvage_report* salvage = nullptr; // a failed member's map, when it has one
    std::vector<std::string> loose;                 // the files of its runs that have no place
    output_digest digest = {};
    uint64_t shortfall = 0; // bytes of its data that the file lacks (a repair put them back)
};

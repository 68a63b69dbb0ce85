// The DFXML report (Digital Forensics XML 2.0): who made it, the images that the run read, and
// one fileobject per member recovered, with where its bytes lie in its image, the digests of its
// output and, in a namespace of dov-rescue's own, what the rescue found of it. The report is
// written under a temporary name and given its own at the end, as the rebuilt archive is.
//
// Its shape: metadata, creator, a source that names every FILE as given, then per FILE a
// diskimageobject whose first element (rescue:image) tells its size and the pieces it is read
// from, followed by the fileobjects of its members, whose offsets are in that image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lzh/header.hpp"
#include "rescue/salvage.hpp"

// The namespace of the report's own elements and attributes.
constexpr const char* DFXML_RESCUE_NAMESPACE = "urn:dov:rescue:1";

struct dfxml_library {
    std::string name;
    std::string version;
};

struct dfxml_creator {
    std::string program;
    std::string version;
    std::string compiler;
    std::vector<dfxml_library> libraries; // those the build reads compressed images with
    std::string command_line;
    int64_t start_time; // seconds since 1970 (UTC)
};

// One FILE of the run.
struct dfxml_image {
    std::string name;        // as given
    uint64_t size;           // the bytes rescued: decompressed, when it was compressed
    std::string compression; // "gzip" and the like; empty when read as it is
    std::vector<std::string>
        pieces; // the files it is read from, in order: name alone for a plain file
};

struct dfxml_fileobject {
    std::string filename; // the output's path; empty when nothing was written (a dry run)
    bool directory;
    uint64_t filesize;      // the output's bytes: as read back when hashed, else as decoded
    uint64_t header_offset; // the member's header in the image
    uint64_t header_length;
    uint64_t data_offset; // its packed data in the image, as far as the image holds it
    uint64_t data_length;
    uint64_t original; // the size that the header gives
    bool stored;       // the data is the output byte for byte
    bool hashed;       // md5 and sha1 are the output's, read back once it had its name
    uint8_t md5[16];
    uint8_t sha1[20];
    lzh_time_kind time_kind; // the header's time, given by the fields of its kind
    uint16_t dos_date;
    uint16_t dos_time;
    int64_t unix_time;
    uint64_t windows_time;
    std::string status; // ok, repaired, damaged, truncated
    std::string method; // as stored: "lh5"
    uint8_t level;
    bool has_os; // the header has an OS id (not at level 0)
    uint8_t os;
    uint16_t crc;                               // the CRC-16 that the header gives the data
    std::string stored_name;                    // the stored path's bytes
    std::string name;                           // and as the report decodes them
    std::string reason;                         // why it is damaged; empty for none
    std::optional<std::vector<byte_range>> map; // of a damaged output, when one was made
    std::vector<std::string> loose;             // the files of its runs that have no place in it
};

// The report being written: the caller's, passed to every procedure.
struct dfxml_report {
    int16_t handle = -1;   // the temporary file; -1 when no report is being written
    std::string name;      // the name it gets at the end, which messages name
    std::string temporary; // the name it is written under
    std::string pending;   // text not yet written
    bool failed = false;   // a write failed: the report is removed at the end
};

// Makes the report's temporary file beside path and writes its beginning, the creator and a
// source naming images; false after a message when it cannot be made (also when path exists).
bool dfxml_open(dfxml_report* r, const std::string& path, const dfxml_creator& creator,
                const std::vector<std::string>& images);
// The fileobjects added after begin_image and before end_image are the image's.
void dfxml_begin_image(dfxml_report* r, const dfxml_image& image);
void dfxml_add_fileobject(dfxml_report* r, const dfxml_fileobject& f);
// error: what went wrong with the image as a whole (its compressed data damaged), or empty.
void dfxml_end_image(dfxml_report* r, const std::string& error);
// Ends the report and gives it its name when keep, else removes it, as when a write failed;
// false when one failed (after a message). Nothing happens when no report is open.
bool dfxml_close(dfxml_report* r, bool keep);

// The header's time as a DFXML mtime element: a DOS time as stored (local, so without a zone, to
// 2 s), a Unix time in UTC, a Windows time in UTC to 100 ns; empty when it has none that exists.
std::string dfxml_mtime_text(const dfxml_fileobject& f);

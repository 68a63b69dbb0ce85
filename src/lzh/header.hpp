// Member headers of every level as real archivers wrote them, decoded from their bytes, and the
// table of methods. No messages and no policy: a reader decides what to make of a header whose
// check fails or whose fields disagree.
//
// Every level has the method at offset 2 and the level byte at offset 20; the rest differs:
//   level 0  h, sum, method, packed, original, DOS time, attributes, level, n, name, CRC
//            [, an extension up to h + 2: "U", 0, Unix mtime, mode, uid, gid]
//   level 1  as level 0, then the OS id and the size of the first extended header; the packed
//            size counts the extended headers, which follow the h + 2 bytes of the base
//   level 2  total size (16), method, packed, original, Unix time, 0x20, level, CRC, OS id, size
//            of the first extended header (16); the name is in an extended header
//   level 3  4 (16), method, ..., as level 2, then the total size (32) and the first extended
//            header's size (32); each extended header ends with the next one's size in 32 bits
// An extended header is its type byte, its data, and the size of the next one (0: none), its
// size counting all three.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

enum lzh_method_kind : uint8_t {
    METHOD_STORED,      // -lh0-, -lz4-, -pm0-
    METHOD_LZHUF,       // -lh1-
    METHOD_BLOCK,       // -lh4- to -lh7-
    METHOD_DIRECTORY,   // -lhd-: no data
    METHOD_UNSUPPORTED, // a method that archivers wrote but that is not decoded here
    METHOD_UNKNOWN,     // not a method name at all
};

// The kind of the five method bytes at p, and for a block method its window bits (12 to 16).
lzh_method_kind method_kind(const uint8_t* p, int* dicbit);

enum lzh_time_kind : uint8_t { TIME_NONE, TIME_DOS, TIME_UNIX, TIME_WINDOWS };

// The header's largest size that a reader takes: a level-2 header's total is 16 bits, and no
// archiver writes a chain of extended headers anywhere near this long at the other levels.
constexpr uint32_t LZH_HEADER_MAX = 65536;
constexpr uint32_t LZH_BASE_MIN = 22; // the bytes up to the level byte and one beyond

struct lzh_header {
    uint8_t level;
    uint8_t method[5];
    lzh_method_kind kind;
    int dicbit; // the block method's window bits, else 0
    uint8_t os; // the OS id ('M', 'U', ...); 0 at level 0, which has none
    uint8_t attributes;
    uint64_t packed;   // the data's own size (level 1: less the extended headers)
    uint64_t original; // the member's size
    uint16_t data_crc;
    lzh_time_kind time_kind; // the most precise time that the header holds
    uint16_t dos_time;       // levels 0 and 1
    uint16_t dos_date;
    int64_t unix_time;     // seconds since 1970 (UTC): levels 2 and 3, extension 0x54, "U"
    uint64_t windows_time; // extension 0x41's modification time, a FILETIME
    bool has_mode;
    uint16_t unix_mode;
    // The stored name's bytes (extension 0x01 over the base's) up to its first zero byte: Amiga
    // archivers keep the file's comment after it, which goes to comment.
    std::string name;
    std::string directory; // extension 0x02's bytes up to a zero byte, each 0xFF separator as "/"
    std::string comment;   // what followed the name's zero byte, else extension 0x3F's bytes
    bool wide_sizes;       // extension 0x42 gave the sizes, which then stand for the 32-bit fields
    uint32_t data;         // offset of the data from the header's first byte, by the chain
    uint32_t alternate;    // another data offset that the header allows, 0 for none
    uint32_t extensions;   // level 1: the bytes of the extended headers that packed counted
    bool check_present;    // a checksum (levels 0 and 1) or an extension 0x00 (levels 2, 3)
    bool check_ok;         // level 1: its sum, and its extension 0x00 where it has one
};

constexpr int LZH_HEADER_OK = 0;
constexpr int LZH_HEADER_SHORT = 1;   // more bytes are needed: *needed tells how many in all
constexpr int LZH_HEADER_INVALID = 2; // no header of its level can be read there

// Decodes the header whose first byte is bytes[0], held bytes being there. Fields that disagree
// (a checksum, a pad after the chain) are reported, not refused; a chain that breaks off, sizes
// that cannot hold the fields, or a level over 3 make the header invalid.
//
// Level 0 as damaged archives show it: a name longer than the header's room is cut to the room
// (and the CRC then taken from the header's last two bytes), the name ends at a 0 byte, and
// alternate is where the name length puts the data when the header size puts it elsewhere.
int decode_header(const uint8_t* bytes, uint32_t held, lzh_header* h, uint32_t* needed);
// The level-0 layout of the h + 2 bytes at bytes, whatever the level byte says: the fields, the
// name and CRC by the rules above, and the checksum. Never fails.
void decode_level0(const uint8_t* bytes, uint8_t size, lzh_header* h);

// The 8-bit sum that levels 0 and 1 keep at offset 1: the count bytes from offset 2.
uint8_t header_sum(const uint8_t* bytes, uint32_t count);

// What one rebuilt archive holds so far: the caller keeps it for the archive's whole life and
// passes it to every rebuild_header of the archive, so that no path is stored twice.
struct lzh_rebuild {
    std::unordered_set<std::string> paths;             // every path stored, joined with "/"
    std::unordered_map<std::string, uint32_t> numbers; // a taken path: the next number to try
};

constexpr int LZH_REBUILD_OK = 0;
constexpr int LZH_REBUILD_NO_NAME = 1;   // nothing of the path may be stored
constexpr int LZH_REBUILD_TOO_LARGE = 2; // the sizes or the path do not fit the header's level

// The header of a member for a clean archive, into *out: bytes, the header as found and decoded
// into h, with the member's data at offset data from its first byte (h.data or h.alternate), its
// method as method, packed bytes of data after it, its level byte as h's level.
//
// It stores path, the relative path that the caller's output got (empty: the header's own),
// split at "/" and "\\" as at every level the format has it: a drive, empty, "." and ".."
// components never, a "|" (a Unix link's mark) as "_". A path already in the archive gets "~N"
// before the extension of its file part. A header that its level cannot hold with that path is
// written without comments and the extended headers of other systems, then with the file part's
// stem cut, its "~N" kept (cut_name), then with the header's own folders for longer ones, and at
// last with no folders; sizes that the level cannot hold, and a directory entry that does not
// fit even so, give LZH_REBUILD_TOO_LARGE. A Unix mode (extension 0x50, the level-0 "U" extension)
// keeps its permission bits only, with the type of a regular file or, for a directory entry, of a
// directory; a directory entry is written as -lhd-. Every check is recomputed: the sum of levels 0
// and 1 and the header CRC (extension 0x00, one of them where an archiver wrote several) of levels
// 1 to 3, and the total of levels 2 and 3 is where the data starts (a pad before the data stays).
// The other extended headers and a comment after the name's zero byte stay as found; where
// nothing needs mending the header is the one found, byte for byte.
int rebuild_header(lzh_rebuild* archive, const uint8_t* bytes, const lzh_header& h, uint32_t data,
                   const uint8_t* method, const std::string& path, uint64_t packed,
                   std::string* out);
// name with "~n" before its last "." (at its end when it has none).
std::string numbered_name(const std::string& name, uint32_t n);
// name in at most limit bytes: the end of its stem goes, never inside a UTF-8 sequence, while a
// "~N" before its extension, and the extension, stay (the extension too goes when both do not
// fit). Empty when not even "~N" and one byte of the stem fit.
std::string cut_name(const std::string& name, size_t limit);

// The stored path: the directory and the name joined with "/", a Unix link's "|target" left in.
std::string header_path(const lzh_header& h);
// A directory entry: -lhd-, or as Amiga archivers write one, a stored member of size 0 whose
// path ends in a separator.
bool is_directory_entry(const lzh_header& h);

// Sums and products of sizes and offsets that a header gives, which any of them may bring to
// 2^64 - 1: they stop at 2^64 - 1 instead of wrapping, so that a span that ends past every file
// is never taken for one that ends early.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);

// File and console services: the only part of the program that calls the operating system.
//
// Handles are small positive integers (never 0, which callers use to mean "no output file").
// Positions are the logical positions of the program's own reads: archive reads are buffered
// here, so a caller asking for one byte at a time costs no system call per byte.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int PLATFORM_EACCES = 13; // access denied, a sharing or a lock violation
constexpr int PLATFORM_EXISTS = 17; // the name is taken

enum seek_origin : uint8_t { SEEK_FROM_START, SEEK_FROM_CURRENT };

constexpr uint16_t FIND_READ_ONLY = 0x01; // ordinary and read-only files, nothing else

struct find_record {
    std::string name;                 // bare name of the file found, without its directory
    std::vector<std::string> matches; // every name that find_first found, in the order returned
    size_t next = 0;                  // index of the name that find_next returns
    bool strip = false;               // the pattern's name part holds "\\" or ":"
};

// Error code of the last failed open_archive, create_output or replace_output (PLATFORM_EACCES,
// PLATFORM_EXISTS or another).
extern int platform_error;

// The program's arguments, replacing argc and argv: on Windows from the wide command line, as
// UTF-8 (the C runtime's are in the ANSI code page, which lacks most names); elsewhere as given.
void take_arguments(int* argc, char*** argv);

// Called first, before anything is opened. Standard descriptors that are closed are opened on the
// null device, so that no file of the run can take their place (an archive read as keys, a member
// written into by a flush of standard output); a file-size limit makes writes fail instead of
// ending the program. program names the platform's own messages.
void platform_start(const char* program);

// 0 and record->name set while a file is found; -1 when there is none (left).
int find_first(const char* pattern, uint16_t attributes, find_record* record);
int find_next(find_record* record);

// Read only; the archive's identity is remembered so that replace_output refuses it while it is
// open. -1 and platform_error on failure. On Windows others may read the archive
// meanwhile, but one that another program is writing is refused (PLATFORM_EACCES), unless
// share_archives_with_writers was called.
int16_t open_archive(const char* path);
// dov-rescue's rule, called before any open: an image that another program holds open for
// writing is read all the same (POSIX has no sharing modes: nothing changes there).
void share_archives_with_writers();
// An archive held in memory (the caller keeps the bytes alive until close_file).
int16_t open_memory(const uint8_t* data, uint32_t size);
// A file that is a part of an image presented by open_image (a piece of a split image, the file
// of a disk image in memory): read as open_archive's, except that the test seam of failing reads
// leaves it alone, as it applies to the offsets of the image.
int16_t open_image_part(const char* path);
// How open_image reads its image: count bytes at offset into buffer, all of them unless a part
// of the image cannot be read; then those before it, with *reason set to a code for error_text
// (the system's, or one of read_failure_reason).
using image_reader = uint32_t (*)(void* context, uint8_t* buffer, uint32_t count, uint64_t offset,
                                  int* reason);
// An image of size bytes that read gives (a container's media read in place). Its failures are
// counted as a device's, and the seam of failing reads applies to its offsets. The caller keeps
// the context alive until close_file.
int16_t open_image(image_reader read, void* context, uint64_t size);
// A code for error_text that stands for text, for reasons that no system gives (a piece of a
// split image that is missing, a sector whose status marks an error); the same text gives the
// same code. These codes are negative, as no system's are.
int read_failure_reason(const std::string& text);
// Write only, created new: whatever is at the name already is never opened (PLATFORM_EXISTS for
// any entry, a dangling link included), so that a file that someone else makes there between a
// caller's look and this create is never written into. -1 and platform_error on failure.
int16_t create_output(const char* path);
// As create_output once the user has agreed that what is at the name goes: a file or a symbolic
// link (never its target) is removed first, a device or a FIFO is written into as it stands.
// Refused with PLATFORM_EACCES: a file without its owner-write bit, any archive that is open, an
// entry that cannot be removed, and in a folder with the sticky bit (as /tmp) any entry that is
// not the user's own, even for root; a directory with another code. PLATFORM_EXISTS when the
// name has been taken again before the create: the user is asked once more.
int16_t replace_output(const char* path);
void close_file(int16_t handle);

// Bytes read: fewer than asked at the end of the file or before a sector (512 bytes) that could
// not be read, 0 at the end, -1 on error. Every failed read is counted, with the offset of that
// sector and the reason, so that a reader that must tell a failure from the end can.
int32_t read_file(int16_t handle, void* buffer, uint32_t count);
struct read_failures {
    uint64_t count; // reads that failed since the program started
    int64_t offset; // the file offset where the last one failed
    int code;       // its reason, for error_text
};
read_failures failed_reads();
// The test seam: reads of archives (in memory too) that touch one of these ranges of offsets
// fail as a failing device's would. Set from the environment variable DOV_FAIL_READS
// ("START+LENGTH,...") at the first read, so that tests reach it through the programs; a range
// written "START+LENGTH~" is transient: it fails reads of more than a sector, and a read again a
// sector at a time gives its bytes.
void fail_reads(int64_t start, int64_t length, bool transient = false);
// Reads that failed and then gave every byte when read again a sector at a time, and the offset
// of the last one: a device that fails now and then, whose data are still whole.
read_failures recovered_reads();
// Every range set so far ends: a fuzz target sets its own for each input.
void stop_failing_reads();
// Work on a block's bytes alone that the reading threads do as they read it, in parallel and
// while the bytes are in their cache: examine writes what it finds to notes, notes_size bytes of
// the block's own. It must touch nothing else that the program uses.
struct block_examiner {
    void (*examine)(const uint8_t* bytes, uint32_t count, void* notes);
    uint32_t notes_size;
};
// dov-rescue's reading of a whole image: from the handle's position on, in blocks of block_size
// bytes (a multiple of 4096, so that a disk reads whole sectors at aligned offsets), which
// threads read up to three blocks ahead of the caller, the system told that the file is read in
// order; an examiner, if given, runs on every whole block that was read without error. dov reads
// in its own 8192-byte blocks and never calls this. false, and nothing changes, for a stream or a
// handle that is not an archive. read_file and seek_file go on meanwhile at the handle's own
// position.
bool read_ahead(int16_t handle, uint32_t block_size, const block_examiner* examiner = nullptr);
// The next block of a handle that reads ahead, in place: *bytes points at the platform's copy,
// which stays until the next call or close_file. As read_file: fewer than block_size bytes at the
// end or before a sector that could not be read (counted, with its offset), 0 at the end, -1 when
// the block's first sector fails; the next call gives the block after it whatever this one gave.
// *notes, when asked for, is the examiner's of this block, or null where it did not run (an image
// in memory or of a container, a short block, a failed read).
int32_t read_block(int16_t handle, const uint8_t** bytes, const void** notes = nullptr);
// Reads of handle take the bytes that reader (the same file, opened twice) holds in the blocks
// that it read ahead, so that a member found by the scan is decoded from memory, not the disk.
void share_blocks(int16_t handle, int16_t reader);
// Bytes written: fewer than asked when the disk is full, -1 when none could be written (and
// platform_error then says why).
int32_t write_file(int16_t handle, const void* buffer, uint32_t count);
// A negative target is refused and the position kept; a target past the end is allowed.
void seek_file(int16_t handle, int64_t offset, seek_origin origin);
// The low 32 bits of the position, as the archive format counts it; -1 for a handle not open.
int32_t tell_file(int16_t handle);
// The whole position, for files past 4 GB; -1 for a handle not open.
int64_t tell_position(int16_t handle);
// The file's length now; -1 on error.
int64_t file_length(int16_t handle);
// What tells that a file changed while it was read: its length and its modification time (in
// the system's own units, only compared), as the system gives them through the handle now.
struct file_state {
    int64_t size;
    int64_t modified;
};
// 0 with *state set, -1 on error. An archive in memory never changes.
int state_of_file(int16_t handle, file_state* state);
// 1 when the position equals the file's length, 0 otherwise, -1 on error.
int at_eof(int16_t handle);

// 0 when an entry of that name exists (a directory or a symbolic link, even dangling), else -1.
int file_exists(const char* path);

// One key, echoed to standard output: without waiting for Enter on a terminal, else one byte.
// -1 when no key can be read (end of input or an error).
int read_key();

// Formatted output. On a terminal each call's text is out before it returns; otherwise it goes
// out in blocks of 512 bytes and at exit.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void flush_output();
// dov-rescue's rule, called before any output: its text is UTF-8, as it decodes every name for the
// report. dov's is in the DOS code page of its stored names. On Windows a console is given the
// text converted from that code page, whatever its own; elsewhere, and to a file or a pipe, the
// text goes out as bytes.
void text_is_utf8();
// The beginning of what carry held and text, up to a UTF-8 sequence that the end of text cuts
// off, which carry then holds for the next call (so that a character split between two blocks
// is converted whole).
struct utf8_carry {
    char bytes[4];
    size_t length = 0;
};
std::string whole_utf8(utf8_carry* carry, const char* text, size_t length);
// vsnprintf, with the commonest conversions (d, i, u, c, s and % without flags, width or
// precision) written at a small part of the C library's cost: a scan reports thousands of lines.
int format_text(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// 1 once a write to standard output has failed (reported once on standard error), else 0. A
// broken pipe is not counted: it ends the program as it always does.
int output_failed();
// Flushes all output; the process sees the low 8 bits of the status.
[[noreturn]] void exit_program(int status);

// A name or path as shown: each byte below 0x20 and the byte 0x7F becomes "?", so that no
// archive can send escape sequences to the user's terminal.
std::string visible(const char* text);

// ---- Stored names: member names as DOS wrote them, bytes of its code page ----

// The part of a stored name that names the file, behind its last "/" or "\\". On Windows a ":"
// ends a directory too (there it names a drive, or a stream of the file before it), and under a
// double-byte OEM code page a trail byte is never taken for a separator.
const char* stored_file_part(const char* name);
// A pattern typed by the user in the code page of stored names, for matching them: on Windows
// converted from UTF-8 to the OEM code page once (a character that it lacks matches no name);
// elsewhere typed itself. The text lives as long as the program.
const char* stored_form(const char* typed);
// dov's rule once a recovery argument names the output: its names are then as typed, UTF-8 on
// Windows, no longer stored names (nothing changes elsewhere).
void output_names_typed();
// Bytes of the character at text: 2 for a lead byte of a double-byte OEM code page on Windows
// and the byte behind it, else 1 (always 1 on POSIX, and at the terminator).
size_t stored_char_length(const char* text);

// ---- Services of dov-rescue ----
// Names are looked up inside a folder that the program holds open (FOLDER_CURRENT: the current
// directory), so that a folder moved or swapped for a link meanwhile cannot send the run's files
// elsewhere. None of these follows a symbolic link at the last component.

// What an open input is: a file, or a device (a disk, a volume) whose length comes from the
// system and which reads at any offset; or a stream (a pipe, a FIFO, a terminal, a socket, a
// character device), which gives its bytes once, in order, through read_stream alone.
enum input_kind : uint8_t { INPUT_FILE, INPUT_DEVICE, INPUT_STREAM };
input_kind kind_of_input(int16_t handle);
// Standard input as an archive handle of its own; -1 and platform_error on failure.
int16_t open_standard_input();
// The next bytes of a stream: bytes read, 0 at its end, -1 on error (platform_error says why).
int32_t read_stream(int16_t handle, void* buffer, uint32_t count);
// A new file that its owner alone may read, in $TMPDIR or /tmp (on Windows the folder that
// GetTempPath gives), for write_file; its path goes to *path. -1 and platform_error on failure.
int16_t create_temporary(std::string* path);

constexpr int32_t FOLDER_CURRENT = -1;

enum folder_opening : uint8_t {
    FOLDER_MAKE = 1, // made when missing, with the modes that the umask leaves
    // name may be a path, walked as below, and a symbolic link on it (its last component too)
    // is followed when it belongs to the user or to root
    FOLDER_FOLLOW = 2,
    FOLDER_CHECK_OWNER = 4, // an existing folder must be the user's, and no one else's to write
};
// The folder name inside at, held until close_folder (on Windows it cannot be moved or deleted
// meanwhile, and a reparse point is refused unless FOLDER_FOLLOW). -1 and platform_error on
// failure; when a rule refuses a folder, *refusal says why, naming the component.
//
// On POSIX, with FOLDER_FOLLOW, each component is opened inside the last with O_NOFOLLOW and held
// until the next is open, so that nothing renamed on the way can send the walk elsewhere; a link
// is read and its target walked the same way (40 links at most); and every folder reached, and
// the current folder or the root where the walk starts, must be one that others (anyone but the
// user and root) may not write into, unless it is sticky, as ssh and sudo require of the paths
// they trust: in such a folder another user could rename a link of root's into the path. On
// Windows the system resolves the path, links and junctions included, and the folders' ACLs are
// theirs.
int32_t open_folder(int32_t at, const char* name, uint8_t opening, std::string* refusal);
void close_folder(int32_t folder);
// 0 when files can be made in the folder, else the reason's code.
int folder_writable(int32_t folder);
// The bytes that the user may still write on the folder's file system (FOLDER_CURRENT: the
// current folder's); -1 when the system does not tell.
int64_t free_space(int32_t folder);
// Write only, created new: -1 and platform_error (EEXIST for any entry of that name, a dangling
// link included).
int16_t create_new_file(int32_t folder, const char* name);
// A file of the folder opened for read_file, never through a symbolic link: -1 and platform_error.
int16_t open_entry(int32_t folder, const char* name);
// Gives the file from one name to another; never replaces anything: -1 and platform_error
// (EEXIST when the name is taken).
int rename_new(int32_t from_folder, const char* from, int32_t to_folder, const char* to);
// 0 when removed, else -1 (a directory is never removed).
int remove_entry(int32_t folder, const char* name);
// Sets the modification time of the entry (not of a link's target) to a DOS date and time that
// exist, read as local time; -1 when the change fails.
int set_dos_time(int32_t folder, const char* name, uint16_t date, uint16_t time);
// The same from seconds since 1970 (UTC), the time of Unix headers.
int set_unix_time(int32_t folder, const char* name, int64_t seconds);
// 0 when path can be read as a file, else the reason's code (EISDIR for a directory).
int readable_file(const char* path);
// The text of an error code from platform_error or readable_file.
std::string error_text(int code);
// 1 when standard error is a terminal that takes the usual escape sequences (on Windows, a
// console with virtual-terminal processing, which this turns on).
int error_is_terminal();
// The width in columns of the terminal on standard error (on POSIX, COLUMNS when the terminal
// does not tell); 0 when it is unknown.
int error_columns();
// The names that a FILE argument stands for: on Windows, where no shell expands wildcards, those
// that "*" and "?" in its last component match, in name order, with the argument's folder in
// front; the argument itself when it has no wildcard, matches nothing (so that the error names
// it) or on other systems.
std::vector<std::string> expand_file_argument(const char* argument);
// The part of path behind its last directory separator: "/" on POSIX, where "\\" is part of a
// name; "/", "\\" and a drive's ":" on Windows.
std::string path_file_part(const std::string& path);
// Nanoseconds from an arbitrary start, never going back.
uint64_t monotonic_ns();
// Up to TEMPORARY_SLOTS files removed if a signal ends the program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPIPE; on Windows Ctrl-C and the
// console's other events), which then ends by that signal; null clears a slot. The first call
// installs the handlers, leaving alone a signal that was ignored when the program started.
constexpr int TEMPORARY_SLOTS = 6;
void watch_temporary(int slot, int32_t folder, const char* name);
// The text in charset (an iconv name) as UTF-8; each byte that does not convert becomes "_".
std::string convert_to_utf8(const char* charset, const std::string& text);

// Transfer damage: a file sent through a text-mode transfer that turned every LF (0x0A) into
// CR LF. Undoing it (every CR LF back to LF) is exact, so such a file is rescued from a copy
// with the CRs taken out, its offsets told as those of the file as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether the file at handle, read from its start, has CR LF pairs and no LF without a CR before
// it, as only such a transfer (or text of DOS lines) leaves. Compressed data holds a lone LF
// within a few hundred bytes, so an archive that was not transferred is read no further.
bool lf_became_crlf(int16_t handle);
// A temporary copy of the file at handle with every CR LF made LF again, its path in *path, watched
// in slot; removed: the offset in the copy of each LF whose CR was taken out, in order. -1 and
// platform_error when it cannot be made.
int undo_crlf(int16_t handle, int slot, std::string* path, std::vector<uint64_t>* removed);
// The offset in the file as it is of offset at in the copy.
uint64_t offset_before_undo(const std::vector<uint64_t>& removed, uint64_t at);
// Whether a CR was taken out of the copy's bytes from start up to end.
bool undone_within(const std::vector<uint64_t>& removed, uint64_t start, uint64_t end);

struct file_run;
struct lzh_header;
struct decoding;
struct attempt;
// The opposite damage, a transfer that dropped the CR of every CR LF: a member that failed and
// whose data holds LFs but no CR LF is tried with a CR put back before each choice of as many of
// its LFs as bytes are missing before the next header (or the file's end), a bounded number of
// choices, the CRC deciding. True, with a replaced by the attempt that verified (its output
// decoded from the repaired data, shortfall the bytes the file lacks), when one did.
bool restore_dropped_crs(file_run& run, const lzh_header& h, const decoding& d,
                         const std::string& shown, attempt* a);

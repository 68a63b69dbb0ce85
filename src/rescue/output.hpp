// The output: the folder that members go into (checked before the scan, held from then on), the
// folders of a member's path inside it, and the temporary file that a member is decoded into
// until it is given its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzh/header.hpp"
#include "rescue/member.hpp"

// The output folder's checks, before anything is read: its parent must exist and take new
// entries, and a folder already there must be one the user alone may write into. False after a
// message. named: given with -o, and so followed when it is a link.
bool check_folder(output_folder& f, const std::string& path, bool named);
void release_folder(output_folder& f);
// Whether members are written: the output folder is made at the first, and when it fails no
// member is written, while every later one is still verified and reported.
bool ready_directory(file_run& run);
// Why a member of size bytes is not to be written (larger than --max-size, or than the free
// space of the output folder's file system), or empty when it may be.
std::string output_refusal(file_run& run, uint64_t size);
// The folders of a member's path below the output folder, made as needed, each opened inside
// the last, never through a symbolic link. The path of the last one, with its handle in *held
// (the output folder's own when count is 0), or empty when one could not be made.
std::string ready_folders(file_run& run, const std::vector<std::string>& parts, size_t count,
                          int32_t* held);
void release_subfolder(file_run& run, int32_t folder);
// A new file in folder named prefix, a number of this run's own and suffix, so that what a run
// that was killed left behind never stands in the way; watched in slot so that an interrupt
// removes it. Its name goes to *name.
int16_t create_watched(int32_t folder, int slot, const std::string& prefix, const char* suffix,
                       std::string* name);
// Removes the attempt's temporary file, if it has one.
void discard(file_run& run, attempt& a);
// Gives the temporary file its name in folder, numbered when the name is taken; the number
// goes to *number (0 for the name itself, UINT32_MAX for the fallback NAME~OFFSET). False, with
// the reason in a.reason, when no name would take it.
bool place_output(file_run& run, attempt& a, int32_t held, const std::string& folder,
                  const std::string& name, uint64_t offset, const lzh_header& h,
                  std::string* placed, uint32_t* number);
// Each file's names are numbered afresh.
void forget_numbers();

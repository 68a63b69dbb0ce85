// The report: the table or the JSON lines of the candidates, the summary of a file, the progress
// line on a terminal, and the messages on standard error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.hpp"
#include "rescue/member.hpp"

// A message on standard error, out at once whatever standard error is: a run that is killed
// must not lose it. The report so far goes out first, so that the two stay in order.
void complain(const std::string& what, const std::string& text);
void report_error(const std::string& path, int code);
// The progress line goes before anything else is printed.
void clear_progress(file_run& run);
// The scan's callbacks (context: the file_run).
void on_read_error(const read_failures& failure, void* context);
void on_window(uint64_t scanned, void* context);
void print_member(file_run& run, const member& e);
// compression: the format the input was decompressed from, or null.
void print_summary(file_run& run, const char* compression);

// The report: the table or the JSON lines of the candidates, the summary of a file, the progress
// line on a terminal, the messages on standard error, and the DFXML report of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "rescue/dfxml.hpp"
#include "rescue/member.hpp"

// A message on standard error, out at once whatever standard error is: a run that is killed
// must not lose it. The report so far goes out first, so that the two stay in order.
void complain(const std::string& what, const std::string& text);
void report_error(const std::string& path, int code);
// The progress line goes before anything else is printed.
void clear_progress(file_run& run);
// A read that failed and gave its bytes when read again is told on standard error, with its
// offset: the data are whole, but the device may be failing. The status stays as it is.
void note_recovered_reads(file_run& run);
// The scan's callbacks (context: the file_run).
void on_read_error(const read_failures& failure, void* context);
void on_window(uint64_t scanned, void* context);
// A member's line; and its fileobject in the DFXML report when it is ok, repaired, damaged or
// truncated.
void print_member(file_run& run, const member& e);
// The headline of a file, and what it is read as (a container, a compressed image).
void print_headline(file_run& run);
void print_summary(file_run& run);

// The DFXML report that --dfxml names, opened before the first file (false after a message when
// it cannot be), with an image for each file and closed at the end: false when it failed; keep
// false removes it, for a run that ends before it begins.
bool start_dfxml(const rescue_options& options, int argc, char** argv,
                 const std::vector<std::string>& files);
void start_dfxml_image(const dfxml_image& image);
void finish_dfxml_image(const std::string& error);
bool finish_dfxml(bool keep);

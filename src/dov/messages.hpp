// Every text the program shows, together and spelled exactly (the "dav:" of two is the system's
// own).
#pragma once

#include <string>

#define MSG_USAGE                                                                                  \
    "\n"                                                                                           \
    "usage: dov [-elst] [@hdr,data,size,type,name] arcname [filename ...]\n\n"                     \
    "           E => extract files\n"                                                              \
    " (default) L => list archive contents\n"                                                      \
    "           S => scan damaged archive\n"                                                       \
    "           T => test archive\n\n"                                                             \
    "           @hdr,data,size,type,name => where to start in a damaged archive.\n"
#define MSG_OFFSETS_IGNORED "dov:  WARNING -- offsets ignored.\n"
#define MSG_FILENAMES_IGNORED "dov:  WARNING -- filenames ignored.\n"
#define MSG_NO_ARCHIVE "dov:  ERROR -- could not find any archive files matching '%s'.\n"
#define MSG_ARCHIVE_LOCKED "dav: ERROR -- archive file '%s' is currently locked.\n"
#define MSG_ARCHIVE_NOT_OPENED "dav:  ERROR -- could not open archive file '%s'.\n"

#define MSG_EXTRACTING "\nExtracting archive %s\n"
#define MSG_LISTING "\nListing archive %s\n"
#define MSG_TESTING "\nTesting archive %s\n"
#define MSG_SCANNING "\nScanning file %s\n"
// Ends the walk of this archive only; further archives that match the name are still processed.
#define MSG_INVALID_HEADER "  invalid file header -- skipping remainder of file\n"
// Indented because it stands on a line of its own, unlike MSG_DATA_EOF, which completes a member's
// line.
#define MSG_HEADER_EOF "  unexpected eof\n"
// The second argument is the plural ending, empty for exactly one error.
#define MSG_SUMMARY "%d error%s detected\n"
// The first column is '?' for a header whose checksum fails. The next five show attributes, where
// "r" is fixed text. The original size comes before the packed size.
#define MSG_LISTING_LINE "%c %c%cr%c%c%8ld /%8ld  %2d %3s %.2d  %.2d:%.2d:%.2d   %s\n"
// Positions are printed in 64 bits on every system (a long has 32 on Windows).
#define MSG_SCAN_LINE "  @%lld,{%lld | %lld},%lld,%c  %s\n"

// Leaves the line open; a verdict or failure message ends it.
#define MSG_MEMBER "  %s -- "
// Ends in a comma because the data is still tested and its verdict follows on the same line.
#define MSG_BAD_HEADER "bad file header, "
// Starts with a newline because the member's line is still open at this point.
#define MSG_OVERWRITE "\nfile exists; overwrite (y/n)? \a"
#define MSG_FILE_LOCKED "file '%s' is currently locked\n"
#define MSG_NOT_CREATED "could not create file '%s'\n"
#define MSG_UNKNOWN_METHOD "unknown compression method -- file skipped\n"
#define MSG_DATA_EOF "unexpected eof\n"
#define MSG_WRITE_ERROR "write error; disk full?\n"
// Takes "data" when testing and "extracted" when extracting, giving "data OK" or "extracted OK".
#define MSG_OK "%s OK\n"
// Here extraction passes "extracted with", which gives "extracted with CRC error".
#define MSG_CRC_ERROR "%s CRC error\n"

// visible(), the rule that keeps archive bytes from reaching the terminal as control codes.
#include "platform/platform.hpp"

// The libFuzzer entry points of both targets, and the set-up they share with the replay driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The system's own part of the targets, in silence.cpp.
//
// Sends the program's standard output to the null device: the targets print every member line.
void silence_output();
// Sends it to a temporary file of the target's own instead, which clear_output empties and
// captured_output reads whole (after the program's flush_output).
void capture_output();
void clear_output();
std::string captured_output();
// Standard input becomes a pipe that holds these bytes and then ends.
void input_from(const uint8_t* bytes, size_t count);
// A directory made new under parent, its name starting with prefix; empty when none was made.
std::string fresh_directory(const std::string& parent, const std::string& prefix);

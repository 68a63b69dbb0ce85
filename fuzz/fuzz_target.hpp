// The libFuzzer entry points of both targets, and the set-up they share with the replay driver.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Sends the program's standard output to /dev/null: the targets print every member line.
void silence_output();

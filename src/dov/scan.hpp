// dov's report of the scan: each candidate position printed in the form of a recovery argument,
// with both candidate data offsets.
#pragma once

#include <cstdint>

#include "dov/header.hpp"
#include "lzh/scan.hpp"

constexpr int SCAN_NAME_MAX = 39;

// Reads the archive once from offset 0; prints the headline and the candidate lines in order.
void scan_archive(int16_t handle);

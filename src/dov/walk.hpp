// The archive walk: headline, one header after another, listing or testing/extracting each
// selected member, then the error summary.
#pragma once

#include <cstdint>

#include "dov/header.hpp"
#include "dov/run.hpp"

// Processes one open archive in list, test or extract mode; returns its error count.
int16_t walk_archive(int16_t handle, const pattern_node* patterns);
void print_listing_line(const member_header& m);

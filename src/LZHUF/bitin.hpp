// Bit input of an LZHUF stream: bits from each byte most significant first, bytes in file order.
//
// The stream is defined by a refill that reads one byte whenever 8 bits or fewer are held, so
// after every request 8 to 15 bits stay buffered: when an expansion ends, one byte beyond the
// byte holding its last used bit has been read (the archive walk relies on that position). Past
// the end of the file, and for a read that fails, the input supplies zero bits. The member's
// packed size does not bound it.
//
// Here the bytes are taken from the archive in chunks, and bit_input_finish puts the archive
// where that one-byte refill would have left it.
#pragma once

#include <cstdint>

extern int16_t in_handle;

void bit_input_reset(); // starts a member at the archive's current position
uint16_t input_bit();   // the next bit, 0 or 1
uint16_t input_byte();  // the next eight bits, the first one as the most significant
// The next 32 bits, the very next one as the most significant, without using them; and the use
// of n of them (n at most 32). For readers that take a variable number of bits at a time.
uint32_t peek_bits();
void skip_bits(int n);
// Bits that the requests of this member have used so far.
uint64_t input_bits_used();
// Leaves the archive where the one-byte refill would stand, for a stream whose last request was
// a single bit (every symbol and every match offset ends with one).
void bit_input_finish();

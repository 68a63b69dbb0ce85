// Bit input of an LZHUF stream: bits from each byte most significant first, bytes in file order.
//
// A refill reads whole bytes until more than 8 bits are held, so after every request 8 to 15
// bits stay buffered: when an expansion ends, one byte beyond the byte holding its last used bit
// has been read (the archive walk relies on that position). Past the end of the file, and for a
// read that fails, the input supplies zero bits. The member's packed size does not bound it.
#pragma once

#include <cstdint>

extern int16_t in_handle;

void bit_input_reset(); // drops whatever the previous member left
uint16_t input_bit();   // the next bit, 0 or 1
uint16_t input_byte();  // the next eight bits, the first one as the most significant

// Adaptive Huffman model of the LZHUF stream: 314 symbols (256 literals, 58 match lengths).
//
// Encoder and decoder start from the same tree and, after every symbol, count it and reorder the
// tree identically; every tie-break below decides the codes of later symbols. The nodes are kept
// in non-decreasing order of weight by index; the root is the last node. The two children of a
// node stand side by side, the first (taken on a 0 bit) at an even index.
#pragma once

#include <cstdint>

constexpr int16_t SYMBOL_COUNT = 314;
constexpr int16_t NODE_COUNT = 627; // 314 leaves and 313 internal nodes
constexpr int16_t ROOT_NODE = 626;
constexpr uint16_t WEIGHT_LIMIT = 0x8000; // root weight at which all weights are halved

void model_init();
uint16_t model_read_symbol(); // the next symbol from the bit input, then counted
void model_count_symbol(uint16_t symbol);
// As model_read_symbol, on bits already taken from the input: the code starts at bit 63 of bits,
// which hold at least the longest code. Its length goes to *length.
uint16_t model_decode(uint64_t bits, uint32_t* length);
void model_rebuild();

// The symbol's code in the current tree, first bit in the most significant place of the
// returned length; lets an encoder drive the same model.
int model_code(uint16_t symbol, uint32_t* bits);

#include "LZHUF/model.hpp"

#include <cstring>

#include "LZHUF/bitin.hpp"

namespace {

// Entry 627 is a sentinel weight that no node reaches; it ends the upward search of a count.
uint16_t node_weight[NODE_COUNT + 1];
// First child of an internal node; NODE_COUNT + symbol for a leaf.
int16_t node_child[NODE_COUNT];
// 0..626: parent of a node (0 for the root); 627..940: leaf holding symbol (index - 627).
int16_t node_parent[NODE_COUNT + SYMBOL_COUNT];

void set_parents(int16_t child, int16_t parent) {
    node_parent[child] = parent;
    if (child < NODE_COUNT) node_parent[child + 1] = parent;
}

} // namespace

void model_init() {
    for (int16_t s = 0; s < SYMBOL_COUNT; ++s) {
        node_weight[s] = 1;
        node_child[s] = static_cast<int16_t>(NODE_COUNT + s);
        node_parent[NODE_COUNT + s] = s;
    }
    for (int16_t i = 0, j = SYMBOL_COUNT; j < NODE_COUNT; i = static_cast<int16_t>(i + 2), ++j) {
        node_weight[j] = static_cast<uint16_t>(node_weight[i] + node_weight[i + 1]);
        node_child[j] = i;
        node_parent[i] = node_parent[i + 1] = j;
    }
    node_weight[NODE_COUNT] = 0xFFFF;
    node_parent[ROOT_NODE] = 0;
}

uint16_t model_read_symbol() {
    // One bit per level, taken from a peeked word so that the walk does no bookkeeping per bit.
    int c = node_child[ROOT_NODE];
    while (c < NODE_COUNT) {
        uint32_t bits = peek_bits();
        int used = 0;
        do {
            c = node_child[c + (bits >> 31)];
            bits <<= 1;
            ++used;
        } while (c < NODE_COUNT && used < 32);
        skip_bits(used);
    }
    auto symbol = static_cast<uint16_t>(c - NODE_COUNT);
    model_count_symbol(symbol);
    return symbol;
}

void model_count_symbol(uint16_t symbol) {
    if (node_weight[ROOT_NODE] == WEIGHT_LIMIT) model_rebuild();
    int c = node_parent[NODE_COUNT + symbol];
    do {
        unsigned w = ++node_weight[c];
        if (node_weight[c + 1] < w) {
            // c moves to the highest node still lighter than w, taking its subtree along.
            int l = c + 1;
            while (node_weight[l] < w) ++l;
            --l;
            node_weight[c] = node_weight[l];
            node_weight[l] = static_cast<uint16_t>(w);
            int16_t a = node_child[c];
            int16_t b = node_child[l];
            set_parents(a, static_cast<int16_t>(l));
            node_child[l] = a;
            set_parents(b, static_cast<int16_t>(c));
            node_child[c] = b;
            c = l;
        }
        c = node_parent[c];
    } while (c != 0);
}

void model_rebuild() {
    int16_t j = 0;
    for (int16_t i = 0; i < NODE_COUNT; ++i) {
        if (node_child[i] >= NODE_COUNT) {
            node_weight[j] = static_cast<uint16_t>((node_weight[i] + 1) / 2);
            node_child[j] = node_child[i];
            ++j;
        }
    }
    for (int16_t i = 0; j < NODE_COUNT; i = static_cast<int16_t>(i + 2), ++j) {
        auto f = static_cast<uint16_t>(node_weight[i] + node_weight[i + 1]);
        // A new node goes after every node of equal weight.
        int16_t k = static_cast<int16_t>(j - 1);
        while (node_weight[k] > f) --k;
        ++k;
        size_t moved = static_cast<size_t>(j - k);
        std::memmove(&node_weight[k + 1], &node_weight[k], moved * sizeof node_weight[0]);
        std::memmove(&node_child[k + 1], &node_child[k], moved * sizeof node_child[0]);
        node_weight[k] = f;
        node_child[k] = i;
    }
    for (int16_t i = 0; i < NODE_COUNT; ++i) set_parents(node_child[i], i);
}

int model_code(uint16_t symbol, uint32_t* bits) {
    uint32_t code = 0;
    int length = 0;
    for (int16_t c = node_parent[NODE_COUNT + symbol]; c != ROOT_NODE; c = node_parent[c]) {
        code |= static_cast<uint32_t>(c & 1) << length; // odd index: the second child, a 1 bit
        ++length;
    }
    *bits = code;
    return length;
}

#include "LZHUF/model.hpp"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "LZHUF/bitin.hpp"

namespace {

// A leaf is named by an even number from LEAF_BASE on, two per symbol, so that a leaf's pair of
// slots looks like a node's pair of children: the walk can take a step from a leaf (it stays
// there) and a node's parent is set in both slots of its pair without asking which kind it is.
constexpr uint16_t LEAF_BASE = NODE_COUNT + 1;
constexpr uint16_t NAME_COUNT = LEAF_BASE + 2 * SYMBOL_COUNT;

constexpr uint16_t leaf_of(uint16_t symbol) {
    return static_cast<uint16_t>(LEAF_BASE + 2 * symbol);
}

// Entries 627 on weigh more than any node (627 is the slot above the root, the others sentinels);
// they end the upward search of a count, which reads four at a time.
uint16_t node_weight[NODE_COUNT + 8];
// By node: the first child of an internal node, the name of a leaf. From LEAF_BASE on, by leaf
// name, the name itself.
uint16_t node_child[NAME_COUNT];
// By node: its parent (ABOVE_ROOT for the root). By leaf name: the node holding the leaf.
uint16_t node_parent[NAME_COUNT];
// The parent's parent, so that a count climbs two levels per look-up.
uint16_t node_grandparent[NAME_COUNT];

void set_parents(uint16_t child, uint16_t parent) {
    node_parent[child] = parent;
    node_parent[child + 1] = parent;
}

// The first TABLE_BITS levels of the walk in one look-up. Entry p, for the next TABLE_BITS bits
// p, holds where the walk stands once it has taken them, or at the leaf that it meets before: the
// node's node_child value in the low 12 bits, the number of bits taken above them, and the node
// itself in the upper half, from which a count starts.
constexpr int TABLE_BITS = 7;
static_assert(TABLE_BITS <= 8, "a code and its length share 16 bits in table_code");
static_assert(NAME_COUNT <= 1 << 12, "a name fits the low 12 bits of a table entry");
uint32_t walk_table[1 << TABLE_BITS];
// For a node whose code is at most TABLE_BITS long, that code (depth << 8 | bits); -1 for the
// others. A node that moves changes the entries below its own code, when it has one here.
int16_t table_code[NODE_COUNT];

// Entries from prefix (depth bits) on, for the node n reached with them.
void fill_table(unsigned n, int depth, unsigned prefix) {
    unsigned c = node_child[n];
    if (c >= NODE_COUNT || depth == TABLE_BITS) {
        unsigned first = prefix << (TABLE_BITS - depth);
        uint32_t e = c | static_cast<unsigned>(depth) << 12 | n << 16;
        for (unsigned k = 0; k < 1u << (TABLE_BITS - depth); ++k) walk_table[first + k] = e;
        return;
    }
    for (unsigned b = 0; b < 2; ++b) {
        unsigned code = prefix * 2 + b;
        table_code[c + b] = static_cast<int16_t>((depth + 1) << 8 | static_cast<int>(code));
        fill_table(c + b, depth + 1, code);
    }
}

// The nodes of content c, which stood at the given depth and now stand elsewhere, lose their codes.
void clear_codes(unsigned c, int depth) {
    if (c >= NODE_COUNT || depth == TABLE_BITS) return;
    for (unsigned b = 0; b < 2; ++b) {
        table_code[c + b] = -1;
        clear_codes(node_child[c + b], depth + 1);
    }
}

// Grandparents from the parents, once every node has its parent.
void set_all_grandparents() {
    for (uint16_t n = 0; n < NAME_COUNT; ++n) node_grandparent[n] = node_parent[node_parent[n]];
}

// Above the root: a count takes two levels at a time and may end with one step beyond the root,
// to this slot, which is its own parent. Its weight starts above every node's at each rebuild and
// stays below the sentinels' until the next, so it never moves and still ends the search for the
// last node of a weight: it is counted at most once per symbol, and the root, which weighs at least
// one per symbol after a rebuild, reaches WEIGHT_LIMIT within WEIGHT_LIMIT - SYMBOL_COUNT symbols.
constexpr uint16_t ABOVE_ROOT = NODE_COUNT;
constexpr uint16_t ABOVE_ROOT_WEIGHT = WEIGHT_LIMIT + 1;
static_assert(ABOVE_ROOT_WEIGHT + (WEIGHT_LIMIT - SYMBOL_COUNT) < 0xFFFF);

void reset_above_root() {
    node_weight[ABOVE_ROOT] = ABOVE_ROOT_WEIGHT;
    node_parent[ABOVE_ROOT] = ABOVE_ROOT;
    node_parent[ROOT_NODE] = ABOVE_ROOT;
}

void fill_whole_table() {
    std::memset(table_code, 0xFF, sizeof table_code);
    fill_table(ROOT_NODE, 0, 0);
}

// After nodes c and l have exchanged their contents, one of them at least within the table.
[[gnu::noinline]] void table_exchanged(size_t c, size_t l) {
    int code_c = table_code[c];
    int code_l = table_code[l];
    if (code_c >= 0) clear_codes(node_child[l], code_c >> 8);
    if (code_l >= 0) clear_codes(node_child[c], code_l >> 8);
    if (code_c >= 0) fill_table(static_cast<unsigned>(c), code_c >> 8, code_c & 0xFFu);
    if (code_l >= 0) fill_table(static_cast<unsigned>(l), code_l >> 8, code_l & 0xFFu);
}

// The last node from c on (c included) that weighs w, the weights after c four at a time.
size_t last_of_weight(size_t c, unsigned w) {
    constexpr uint64_t LANES = 0x0001000100010001;
    constexpr uint64_t LOW = 0x7FFF7FFF7FFF7FFF;
    for (;; c += 4) {
        uint64_t x;
        std::memcpy(&x, &node_weight[c + 1], sizeof x);
        x ^= w * LANES; // a lane is nonzero where the weight differs from w
        // The top bit of each lane marks it nonzero; the addition never carries out of a lane.
        uint64_t differs = (x | ((x & LOW) + LOW)) & ~LOW;
        if (differs != 0) {
            int lane = std::endian::native == std::endian::little ? __builtin_ctzll(differs) / 16
                                                                  : __builtin_clzll(differs) / 16;
            return c + static_cast<size_t>(lane);
        }
    }
}

void count_leaf(size_t leaf, size_t c);

} // namespace

void model_init() {
    for (uint16_t s = 0; s < SYMBOL_COUNT; ++s) {
        node_weight[s] = 1;
        node_child[s] = leaf_of(s);
        node_parent[leaf_of(s)] = s;
    }
    for (uint16_t n = LEAF_BASE; n < NAME_COUNT; ++n) node_child[n] = n & ~1u;
    for (uint16_t i = 0, j = SYMBOL_COUNT; j < NODE_COUNT; i = static_cast<uint16_t>(i + 2), ++j) {
        node_weight[j] = static_cast<uint16_t>(node_weight[i] + node_weight[i + 1]);
        node_child[j] = i;
        set_parents(i, j);
    }
    for (int i = NODE_COUNT; i < NODE_COUNT + 8; ++i) node_weight[i] = 0xFFFF;
    reset_above_root();
    set_all_grandparents();
    fill_whole_table();
}

uint16_t model_decode(uint64_t bits, uint32_t* length) {
    uint32_t e = walk_table[bits >> (64 - TABLE_BITS)];
    size_t n = e >> 16;
    size_t c = e & 0xFFF;
    uint32_t used = (e >> 12) & 0xF;
    if (c < NODE_COUNT) {
        uint64_t rest = bits << used;
        do {
            n = c + (rest >> 63);
            c = node_child[n];
            rest <<= 1;
            ++used;
        } while (c < NODE_COUNT);
    }
    *length = used;
    count_leaf(c, n);
    return static_cast<uint16_t>((c - LEAF_BASE) / 2);
}

uint16_t model_read_symbol() {
    // No code is longer than 21 bits: a leaf 22 levels deep would need a root weight of at least
    // the 24th Fibonacci number, 46368, beyond WEIGHT_LIMIT.
    uint64_t bits = peek_bits();
    uint32_t length;
    uint16_t symbol = model_decode(bits << 32, &length);
    skip_bits(static_cast<int>(length));
    return symbol;
}

void model_count_symbol(uint16_t symbol) {
    count_leaf(leaf_of(symbol), node_parent[leaf_of(symbol)]);
}

namespace {

// Moves the node at c, which weighs w + 1 now, to the last node of its old weight (taking its
// subtree along): that node comes to c with the same weight. The node's new place.
[[gnu::noinline]] size_t exchange(size_t c, unsigned w) {
    size_t l = last_of_weight(c + 1, w);
    node_weight[l] = static_cast<uint16_t>(w + 1);
    node_weight[c] = static_cast<uint16_t>(w);
    uint16_t a = node_child[c];
    uint16_t b = node_child[l];
    // The grandchildren first: for a leaf, whose pair names itself, the line after puts it right.
    for (uint16_t g : {node_child[a], node_child[a + 1]}) {
        node_grandparent[g] = static_cast<uint16_t>(l);
        node_grandparent[g + 1] = static_cast<uint16_t>(l);
    }
    for (uint16_t g : {node_child[b], node_child[b + 1]}) {
        node_grandparent[g] = static_cast<uint16_t>(c);
        node_grandparent[g + 1] = static_cast<uint16_t>(c);
    }
    set_parents(a, static_cast<uint16_t>(l));
    node_grandparent[a] = node_grandparent[a + 1] = node_parent[l];
    node_child[l] = a;
    set_parents(b, static_cast<uint16_t>(c));
    node_grandparent[b] = node_grandparent[b + 1] = node_parent[c];
    node_child[c] = b;
    if ((table_code[c] & table_code[l]) >= 0) table_exchanged(c, l); // not both below the table
    return l;
}

// Counts the node at c once more; where the count goes on from there, at the node's new place.
[[gnu::always_inline]] inline size_t bump(size_t c) {
    unsigned w = node_weight[c];
    node_weight[c] = static_cast<uint16_t>(w + 1);
    if (node_weight[c + 1] != w) return c;
    return exchange(c, w);
}

// Counts the leaf, which node c holds.
void count_leaf(size_t leaf, size_t c) {
    if (node_weight[ROOT_NODE] == WEIGHT_LIMIT) {
        model_rebuild();
        c = node_parent[leaf];
    }
    for (;;) {
        c = bump(c);
        size_t p = node_parent[c];
        size_t g = node_grandparent[c];
        size_t q = bump(p);
        if (q != p) g = node_parent[q];
        if (g == ABOVE_ROOT) return;
        c = g;
    }
}

} // namespace

void model_rebuild() {
    uint16_t j = 0;
    for (uint16_t i = 0; i < NODE_COUNT; ++i) {
        if (node_child[i] >= NODE_COUNT) {
            node_weight[j] = static_cast<uint16_t>((node_weight[i] + 1) / 2);
            node_child[j] = node_child[i];
            ++j;
        }
    }
    for (uint16_t i = 0; j < NODE_COUNT; i = static_cast<uint16_t>(i + 2), ++j) {
        auto f = static_cast<uint16_t>(node_weight[i] + node_weight[i + 1]);
        // A new node goes after every node of equal weight.
        int k = j - 1;
        while (node_weight[k] > f) --k;
        ++k;
        size_t moved = static_cast<size_t>(j - k);
        std::memmove(&node_weight[k + 1], &node_weight[k], moved * sizeof node_weight[0]);
        std::memmove(&node_child[k + 1], &node_child[k], moved * sizeof node_child[0]);
        node_weight[k] = f;
        node_child[k] = i;
    }
    for (uint16_t i = 0; i < NODE_COUNT; ++i) set_parents(node_child[i], i);
    reset_above_root();
    set_all_grandparents();
    fill_whole_table();
}

int model_code(uint16_t symbol, uint32_t* bits) {
    uint32_t code = 0;
    int length = 0;
    for (size_t c = node_parent[leaf_of(symbol)]; c != ROOT_NODE; c = node_parent[c]) {
        code |= static_cast<uint32_t>(c & 1) << length; // odd index: the second child, a 1 bit
        ++length;
    }
    *bits = code;
    return length;
}

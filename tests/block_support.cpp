// The block tests' shared builders: random streams and lha's archives.
#include "block_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "block/block.hpp"

namespace fs = std::filesystem;

namespace blocktest {
// ---- Streams built from random codes and symbols
// -------------------------------------------------

namespace {

// A code as an encoder holds it: a length and a canonical code value for every symbol, or the
// one symbol of a code that takes no bits.
struct code {
    int nn = 0;
    int single = -1;
    uint8_t lengths[BLOCK_NC] = {};
    uint32_t values[BLOCK_NC] = {};
};

// Code values in order of length, then of symbol, each length's first value the one after the
// previous length's last, doubled.
void assign_values(code* c) {
    uint32_t next = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int s = 0; s < c->nn; ++s)
            if (c->lengths[s] == len) c->values[s] = next++;
        next <<= 1;
    }
}

// A complete code over the symbols in used and maybe a few more; one symbol may get the form
// that takes no bits. Leaves split at random, often the deepest, so some codes reach 16 bits.
code random_code(std::mt19937_64& g, int nn, std::vector<uint32_t> used) {
    code c;
    c.nn = nn;
    if (used.empty()) used.push_back(static_cast<uint32_t>(g() % nn));
    if (used.size() == 1 && g() % 2 == 0) {
        c.single = static_cast<int>(used[0]);
        return c;
    }
    for (int extra = static_cast<int>(g() % 4); extra > 0 || used.size() < 2; --extra) {
        uint32_t s = static_cast<uint32_t>(g() % nn);
        if (std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
    }
    std::vector<uint8_t> leaves{0};
    bool deep = g() % 3 == 0;
    while (leaves.size() < used.size()) {
        size_t pick = g() % leaves.size();
        if (deep) {
            for (size_t i = 0; i < leaves.size(); ++i)
                if (leaves[i] < 16 && (leaves[pick] >= 16 || leaves[i] > leaves[pick])) pick = i;
        }
        if (leaves[pick] >= 16) continue;
        ++leaves[pick];
        leaves.push_back(leaves[pick]);
    }
    std::shuffle(leaves.begin(), leaves.end(), g);
    for (size_t i = 0; i < used.size(); ++i) c.lengths[used[i]] = leaves[i];
    assign_values(&c);
    return c;
}

void put_symbol(bit_writer* w, const code& c, uint32_t s) {
    if (c.single < 0) w->put(c.values[s], c.lengths[s]);
}

// The count, then how many symbols have their lengths written; past the last nonzero length,
// sometimes more of them as zeros.
int written_count(std::mt19937_64& g, const code& c) {
    int n = c.nn;
    while (c.lengths[n - 1] == 0) --n;
    if (g() % 4 == 0) n += static_cast<int>(g() % (c.nn - n + 1));
    return n;
}

} // namespace

void put_length(bit_writer* w, uint32_t len) {
    if (len < 7) {
        w->put(len, 3);
        return;
    }
    w->put(7, 3);
    for (uint32_t k = 7; k < len; ++k) w->put(1, 1);
    w->put(0, 1);
}

namespace {

// The NT or NP code's lengths: count, 3-bit lengths, and 2 bits of zeros after the special one.
void put_lengths(std::mt19937_64& g, bit_writer* w, const code& c, int nbit, int special) {
    if (c.single >= 0) {
        w->put(0, nbit);
        w->put(static_cast<uint32_t>(c.single), nbit);
        return;
    }
    int n = written_count(g, c);
    w->put(static_cast<uint32_t>(n), nbit);
    for (int i = 0; i < n;) {
        put_length(w, c.lengths[i++]);
        if (i == special) {
            int zeros = 0;
            while (zeros < 3 && i + zeros < n && c.lengths[i + zeros] == 0) ++zeros;
            zeros = static_cast<int>(g() % (zeros + 1));
            w->put(static_cast<uint32_t>(zeros), 2);
            i += zeros;
        }
    }
}

struct token {
    uint32_t symbol; // of the NT code
    uint32_t extra;
    int extra_bits;
};

// The NC code's lengths, as NT symbols, and the NT code that codes them.
void put_nc_lengths(std::mt19937_64& g, bit_writer* w, const code& nc) {
    if (nc.single >= 0) {
        put_lengths(g, w, random_code(g, BLOCK_NT, {}), 5, 3);
        w->put(0, 9);
        w->put(static_cast<uint32_t>(nc.single), 9);
        return;
    }
    int n = written_count(g, nc);
    std::vector<token> tokens;
    for (int i = 0; i < n;) {
        if (nc.lengths[i] != 0) {
            tokens.push_back({nc.lengths[i++] + 2u, 0, 0});
            continue;
        }
        int run = 0;
        while (i + run < n && nc.lengths[i + run] == 0) ++run;
        while (run > 0) {
            int k = 1;
            if (run >= 20 && g() % 3 != 0) {
                k = 20 + static_cast<int>(g() % (std::min(run, 531) - 19));
                tokens.push_back({2, static_cast<uint32_t>(k - 20), 9});
            } else if (run >= 3 && g() % 3 != 0) {
                k = 3 + static_cast<int>(g() % (std::min(run, 18) - 2));
                tokens.push_back({1, static_cast<uint32_t>(k - 3), 4});
            } else {
                tokens.push_back({0, 0, 0});
            }
            run -= k;
            i += k;
        }
    }
    std::vector<uint32_t> used;
    for (const token& t : tokens)
        if (std::find(used.begin(), used.end(), t.symbol) == used.end()) used.push_back(t.symbol);
    code nt = random_code(g, BLOCK_NT, used);
    put_lengths(g, w, nt, 5, 3);
    w->put(static_cast<uint32_t>(n), 9);
    for (const token& t : tokens) {
        put_symbol(w, nt, t.symbol);
        w->put(t.extra, t.extra_bits);
    }
}

int np_of(int dicbit) {
    return dicbit <= 13 ? 14 : dicbit + 1;
}
int pbit_of(int dicbit) {
    return dicbit <= 13 ? 4 : 5;
}

struct symbol {
    uint32_t length; // 0 for a literal
    uint32_t value;  // the literal, or the distance
};

// A block of count symbols of one of a few kinds: mostly literals, mostly matches, one literal,
// one match form, long matches close by.
std::vector<symbol> random_symbols(std::mt19937_64& g, int dicbit, uint32_t count) {
    std::vector<symbol> out;
    uint32_t kind = static_cast<uint32_t>(g() % 5);
    uint32_t literal = static_cast<uint32_t>(g() % 256);
    uint32_t fixed_length = 3 + static_cast<uint32_t>(g() % 254);
    uint32_t fixed_distance = 1 + static_cast<uint32_t>(g() % (uint32_t{1} << dicbit));
    uint64_t made = 0; // bytes: a block stops short of its count past 300 KB
    for (uint32_t k = 0; k < count && made < 300000; ++k) {
        bool is_literal = kind == 2 || (kind == 0   ? g() % 8 != 0
                                        : kind == 1 ? g() % 4 == 0
                                                    : false);
        if (kind == 3 && k % 2 == 0) is_literal = true;
        if (is_literal) {
            out.push_back({0, kind == 2 || kind == 3 ? literal : static_cast<uint32_t>(g() % 256)});
        } else if (kind == 3) {
            out.push_back({fixed_length, fixed_distance});
        } else if (kind == 4) {
            out.push_back(
                {200 + static_cast<uint32_t>(g() % 57), 1 + static_cast<uint32_t>(g() % 12)});
        } else {
            uint32_t length = g() % 4 == 0 ? 3 + static_cast<uint32_t>(g() % 254)
                                           : 3 + static_cast<uint32_t>(g() % 12);
            uint32_t cls = static_cast<uint32_t>(g() % (dicbit + 1)); // offsets up to 2^dicbit - 1
            uint32_t offset = cls <= 1
                                  ? cls
                                  : (uint32_t{1} << (cls - 1)) +
                                        static_cast<uint32_t>(g() % (uint32_t{1} << (cls - 1)));
            out.push_back({length, offset + 1});
        }
        made += std::max<uint32_t>(out.back().length, 1);
    }
    return out;
}

uint32_t offset_class(uint32_t offset) {
    uint32_t j = 0;
    while ((uint32_t{1} << j) <= offset) ++j;
    return j; // 0 for 0, 1 for 1, j for 2^(j-1) to 2^j - 1
}

} // namespace

generated generate(uint64_t seed, int dicbit, int blocks) {
    std::mt19937_64 g(seed);
    generated gen;
    gen.dicbit = dicbit;
    for (int b = 0; b < blocks; ++b) {
        uint32_t count = g() % 8 == 0 ? 1 + static_cast<uint32_t>(g() % 65535)
                                      : 1 + static_cast<uint32_t>(g() % 3000);
        if (g() % 4 == 0) count = 1 + static_cast<uint32_t>(g() % 4);
        std::vector<symbol> symbols = random_symbols(g, dicbit, count);
        count = static_cast<uint32_t>(symbols.size());
        std::vector<uint32_t> nc_used, np_used;
        for (const symbol& s : symbols) {
            uint32_t c = s.length == 0 ? s.value : s.length + 253;
            if (std::find(nc_used.begin(), nc_used.end(), c) == nc_used.end()) nc_used.push_back(c);
            if (s.length == 0) continue;
            uint32_t j = offset_class(s.value - 1);
            if (std::find(np_used.begin(), np_used.end(), j) == np_used.end()) np_used.push_back(j);
        }
        code nc = random_code(g, BLOCK_NC, nc_used);
        code np = random_code(g, np_of(dicbit), np_used);
        gen.blocks.push_back({gen.output.size(), gen.w.count});
        gen.w.put(count, 16);
        put_nc_lengths(g, &gen.w, nc);
        put_lengths(g, &gen.w, np, pbit_of(dicbit), -1);
        gen.steps.push_back({gen.output.size(), gen.w.count});
        for (const symbol& s : symbols) {
            if (s.length == 0) {
                put_symbol(&gen.w, nc, s.value);
                gen.output.push_back(static_cast<uint8_t>(s.value));
            } else {
                put_symbol(&gen.w, nc, s.length + 253);
                uint32_t offset = s.value - 1;
                uint32_t j = offset_class(offset);
                put_symbol(&gen.w, np, j);
                if (j > 1) gen.w.put(offset - (uint32_t{1} << (j - 1)), static_cast<int>(j - 1));
                for (uint32_t k = 0; k < s.length; ++k) {
                    size_t n = gen.output.size();
                    gen.output.push_back(n >= s.value ? gen.output[n - s.value] : ' ');
                }
            }
            gen.steps.push_back({gen.output.size(), gen.w.count});
        }
    }
    return gen;
}
// ---- Archives
// --------------------------------------------------------------------------------------

namespace {

uint32_t le(const bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | b[at + k];
    return v;
}

} // namespace

// The members of a level-0 archive: h at 0, data at h + 2, packed size at 7, original at 11,
// name length n at 21, the name at 22 and the CRC at 22 + n.
std::vector<member> level0_members(const bytes& a) {
    std::vector<member> out;
    size_t at = 0;
    while (at + 24 < a.size() && a[at] != 0) {
        size_t h = a[at], n = a[at + 21];
        member m;
        m.method.assign(a.begin() + static_cast<long>(at + 2),
                        a.begin() + static_cast<long>(at + 7));
        m.original = le(a, at + 11, 4);
        m.name.assign(a.begin() + static_cast<long>(at + 22),
                      a.begin() + static_cast<long>(at + 22 + n));
        m.crc = static_cast<uint16_t>(le(a, at + 22 + n, 2));
        size_t data = at + h + 2, packed = le(a, at + 7, 4);
        if (data + packed > a.size()) break;
        m.data.assign(a.begin() + static_cast<long>(data),
                      a.begin() + static_cast<long>(data + packed));
        out.push_back(m);
        at = data + packed;
    }
    return out;
}

bytes level0_archive(const std::vector<member>& members) {
    bytes a;
    for (const member& m : members) {
        bytes h(m.method.begin(), m.method.end());
        for (uint32_t v : {static_cast<uint32_t>(m.data.size()), m.original, 0x21000000u})
            for (int k = 0; k < 4; ++k) h.push_back(static_cast<uint8_t>(v >> (8 * k)));
        h.push_back(0x20);
        h.push_back(0);
        h.push_back(static_cast<uint8_t>(m.name.size()));
        h.insert(h.end(), m.name.begin(), m.name.end());
        h.push_back(static_cast<uint8_t>(m.crc));
        h.push_back(static_cast<uint8_t>(m.crc >> 8));
        uint8_t sum = 0;
        for (uint8_t b : h) sum = static_cast<uint8_t>(sum + b);
        a.push_back(static_cast<uint8_t>(h.size()));
        a.push_back(sum);
        a.insert(a.end(), h.begin(), h.end());
        a.insert(a.end(), m.data.begin(), m.data.end());
    }
    a.push_back(0);
    return a;
}

bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

bool have_program(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

namespace {

// Inputs from a seeded generator: text of words, binary records, runs, a sequence with no
// repeated 3 bytes (so no matches at all), and sizes around 64 KB and 128 KB.
std::map<std::string, bytes> make_inputs() {
    std::mt19937_64 g(20240601);
    static const char* const words[] = {
        "the ", "archive ", "of ",   "a ",     "bulletin ", "board ", "held ",  "files, ",
        "and ", "letters ", "from ", "1991. ", "\n",        "modem ", "sysop ", "zmodem "};
    auto text = [&](size_t size) {
        bytes b;
        while (b.size() < size) {
            const char* w = words[g() % 16];
            b.insert(b.end(), w, w + std::strlen(w));
        }
        b.resize(size);
        return b;
    };
    std::map<std::string, bytes> in;
    in["text.txt"] = text(20000);
    in["big.txt"] = text(400000);
    for (size_t size : {65535, 65536, 65537, 131072, 131073})
        in["t" + std::to_string(size) + ".txt"] = text(size);
    bytes binary;
    for (uint32_t k = 0; binary.size() < 150000; ++k) {
        uint32_t record[4] = {k, static_cast<uint32_t>(g() % 100), 0x3F800000u + (k & 0xFF) * 1024,
                              static_cast<uint32_t>(g())};
        for (uint32_t v : record)
            for (int i = 0; i < 4; ++i) binary.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    in["binary.bin"] = binary;
    bytes runs;
    while (runs.size() < 100000) runs.insert(runs.end(), 1 + g() % 3000, static_cast<uint8_t>(g()));
    in["runs.bin"] = runs;
    in["same.bin"] = bytes(100000, 'z');
    // A de Bruijn sequence of 16 letters, order 3: every 3 letters occur once.
    bytes db, a(4, 0);
    auto visit = [&](auto&& self, int t, int p) -> void {
        if (t > 3) {
            if (3 % p == 0)
                for (int i = 1; i <= p; ++i) db.push_back(static_cast<uint8_t>('a' + a[i]));
            return;
        }
        a[t] = a[t - p];
        self(self, t + 1, p);
        for (int j = a[t - p] + 1; j < 16; ++j) {
            a[t] = static_cast<uint8_t>(j);
            self(self, t + 1, t);
        }
    };
    visit(visit, 1, 1);
    in["nomatch.txt"] = db;
    in["empty"] = {};
    in["one"] = {'x'};
    return in;
}

} // namespace

const lha_archives& archives() {
    static lha_archives a = [] {
        lha_archives r;
        if (!have_program("jlha")) {
            r.why = "the lha program (jlha-utils) is not installed";
            return r;
        }
        r.inputs = make_inputs();
        fs::path dir =
            fs::temp_directory_path() / ("block_test_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        std::string names;
        for (const auto& [name, data] : r.inputs) {
            std::ofstream(dir / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size()));
            names += " " + name;
        }
        for (char digit : {'5', '6', '7'}) {
            std::string archive = std::string("o") + digit + ".lzh";
            std::string command = "cd '" + dir.string() + "' && jlha a0o" + digit + " " + archive +
                                  names + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                r.why = "lha failed: " + command;
                break;
            }
            r.members[digit] = level0_members(read_file(dir / archive));
        }
        fs::remove_all(dir);
        r.made = r.why.empty();
        return r;
    }();
    return a;
}

const member& find_member(char digit, const std::string& name) {
    for (const member& m : archives().members.at(digit))
        if (m.name == name) return m;
    ADD_FAILURE() << "no member " << name;
    static member none;
    return none;
}
} // namespace blocktest

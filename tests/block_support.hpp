// What the block tests share: bits written as the block decoder reads them, streams built from
// random codes and symbols with what they decode to, and lha's level-0 archives of seeded inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace blocktest {

using bytes = std::vector<uint8_t>;

// ---- Bits out, most significant first, as the decoder reads them --------------------------------

struct bit_writer {
    bytes data;
    uint64_t count = 0;

    void put(uint32_t value, int n) {
        for (int k = n - 1; k >= 0; --k) {
            if (count % 8 == 0) data.push_back(0);
            data.back() = static_cast<uint8_t>(data.back() | ((value >> k) & 1) << (7 - count % 8));
            ++count;
        }
    }
};

// A length of an NT or NP code: 3 bits, and from 7 on a 1 bit for each more and a 0 bit.
void put_length(bit_writer* w, uint32_t len);

// A built stream, what it decodes to, and where each step (block header or symbol) ends.
struct generated {
    int dicbit;
    bit_writer w;
    bytes output;
    struct step {
        uint64_t output_end;
        uint64_t bit_end;
    };
    std::vector<step> steps;
    std::vector<step> blocks; // where each block starts: its first byte, its header's first bit
};

// blocks blocks of random codes and symbols from seed.
generated generate(uint64_t seed, int dicbit, int blocks);

struct member {
    std::string name;
    std::string method;
    uint32_t original;
    uint16_t crc;
    bytes data;
};

// The members of a level-0 archive, and a level-0 archive of members.
std::vector<member> level0_members(const bytes& a);
bytes level0_archive(const std::vector<member>& members);

bytes read_file(const std::filesystem::path& p);
bool have_program(const char* name);

// lha's archives of the inputs, level 0, made once for the tests that use them.
struct lha_archives {
    bool made = false;
    std::string why;
    std::map<std::string, bytes> inputs;
    std::map<char, std::vector<member>> members; // by method digit
};

const lha_archives& archives();
const member& find_member(char digit, const std::string& name);

} // namespace blocktest

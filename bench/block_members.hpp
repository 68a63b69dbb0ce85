// The block benchmarks' members: a file's content packed by the system's lha with a block
// method into the build folder once (later runs reuse the archive), and its first member read
// back from the level-0 archive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block/block.hpp"

namespace bench {

struct block_member {
    int dicbit = 0;
    uint64_t original = 0;
    uint16_t crc = 0;
    std::vector<uint8_t> data;
};

// The first member of a level-0 archive.
inline bool first_member(const std::filesystem::path& path, block_member* m) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> a((std::istreambuf_iterator<char>(in)), {});
    if (a.size() < 24) return false;
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = v << 8 | a[at + k];
        return v;
    };
    size_t h = a[0], n = a[21], packed = le(7, 4);
    if (a[2] != '-' || a[3] != 'l' || a[4] != 'h' || h + 2 + packed > a.size()) return false;
    m->dicbit = block_dicbit(static_cast<char>(a[5]));
    m->original = le(11, 4);
    m->crc = static_cast<uint16_t>(le(22 + n, 2));
    m->data.assign(a.begin() + static_cast<long>(h + 2),
                   a.begin() + static_cast<long>(h + 2 + packed));
    return m->dicbit != 0;
}

// The archive of name's content packed with the method digit in folder, made unless a run left
// it; the program ends when jlha fails.
inline std::filesystem::path make_archive(const std::filesystem::path& folder,
                                          const std::string& name, std::string (*content)(),
                                          char digit) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    fs::path archive = folder / (name + "-lh" + digit + ".lzh");
    if (fs::exists(archive)) return archive;
    if (!fs::exists(folder / name)) {
        std::string data = content();
        std::ofstream(folder / name, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::string command = "cd '" + folder.string() + "' && jlha a0o" + digit + " '" +
                          archive.filename().string() + "' '" + name + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return archive;
}

// A member's packed data in memory, as the block decoder's input.
struct memory_input {
    const uint8_t* data;
    uint64_t size;
    uint64_t at;
};

inline int32_t read_memory(void* context, uint8_t* buffer, uint32_t count) {
    memory_input* in = static_cast<memory_input*>(context);
    uint64_t n = std::min<uint64_t>(count, in->size - in->at);
    std::memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return static_cast<int32_t>(n);
}

} // namespace bench

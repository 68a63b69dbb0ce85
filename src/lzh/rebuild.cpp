#include <algorithm>
#include <cstring>
#include <vector>

#include "addbfcrc/addbfcrc.hpp"
#include "lzh/header.hpp"

namespace {

struct extension {
    uint8_t type;
    std::string data;
};

// The largest header of each level that a reader takes: level 0 and the base of level 1 count
// their size in a byte, level 2 its total in 16 bits; a longer chain is refused when read.
constexpr uint32_t LEVEL0_MAX = 255 + 2;
constexpr uint32_t LEVEL2_MAX = 65535;

constexpr uint16_t MODE_PERMISSIONS = 0777;
constexpr uint16_t MODE_FILE = 0100000;
constexpr uint16_t MODE_DIRECTORY = 0040000;

void put16(std::string* out, size_t at, uint32_t value) {
    (*out)[at] = static_cast<char>(value & 0xFF);
    (*out)[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string* out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

void put64(std::string* out, size_t at, uint64_t value) {
    put32(out, at, static_cast<uint32_t>(value));
    put32(out, at + 4, static_cast<uint32_t>(value >> 32));
}

void append_size(std::string* out, uint32_t value, uint32_t width) {
    out->append(width, '\0');
    if (width == 2)
        put16(out, out->size() - 2, value);
    else
        put32(out, out->size() - 4, value);
}

uint32_t get_size(const uint8_t* p, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
}

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The chain from offset at (its first size in the width bytes before it) to end, as entries.
std::vector<extension> chain_of(const uint8_t* bytes, uint32_t at, uint32_t width) {
    std::vector<extension> chain;
    for (uint32_t size = get_size(bytes + at - width, width); size != 0;
         size = get_size(bytes + at - width, width)) {
        chain.push_back({bytes[at], std::string(reinterpret_cast<const char*>(bytes + at + 1),
                                                size - 1 - width)});
        at += size;
    }
    return chain;
}

// The entries written out after their first size.
std::string chain_bytes(const std::vector<extension>& chain, uint32_t width) {
    std::string out;
    for (size_t i = 0; i < chain.size(); ++i) {
        out += static_cast<char>(chain[i].type);
        out += chain[i].data;
        append_size(
            &out,
            i + 1 < chain.size() ? static_cast<uint32_t>(chain[i + 1].data.size() + 1 + width) : 0,
            width);
    }
    return out;
}

uint32_t first_size(const std::vector<extension>& chain, uint32_t width) {
    return chain.empty() ? 0 : static_cast<uint32_t>(chain[0].data.size() + 1 + width);
}

extension* find_type(std::vector<extension>& chain, uint8_t type) {
    for (extension& e : chain)
        if (e.type == type) return &e;
    return nullptr;
}

// Where an entry that the chain lacks goes: after the entries of the types that archivers put
// before it (the header CRC, the name), so that the chain reads in the usual order.
void insert_after(std::vector<extension>& chain, const extension& e) {
    size_t at = 0;
    while (at < chain.size() && chain[at].type < e.type) ++at;
    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), e);
}

// The path as the archive stores it: its folders and its file part.
struct stored_path {
    std::vector<std::string> folders;
    std::string file; // empty for a directory entry
};

bool operator==(const stored_path& a, const stored_path& b) {
    return a.folders == b.folders && a.file == b.file;
}

// The components of path that may be stored; *clean tells whether they are the whole of it.
std::vector<std::string> components(const std::string& path, bool directory, bool* clean) {
    std::vector<std::string> parts;
    *clean = true;
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
        start = 2;
        *clean = false;
    }
    for (size_t end; start <= path.size(); start = end + 1) {
        end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            // A separator at the end is a directory's mark, not a component.
            *clean = *clean && directory && part.empty() && end == path.size() && start > 0;
            continue;
        }
        for (char& c : part) {
            if (c == '|' || c == '\0') {
                c = '_';
                *clean = false;
            }
        }
        parts.push_back(part);
    }
    return parts;
}

bool split_path(const std::string& path, bool directory, stored_path* out, bool* clean) {
    out->folders = components(path, directory, clean);
    out->file.clear();
    if (out->folders.empty()) return false;
    if (!directory) {
        out->file = out->folders.back();
        out->folders.pop_back();
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts, char separator, bool trailing) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    if (trailing && !out.empty()) out += separator;
    return out;
}

// The path in one field: the folders and the file, each folder followed by the separator.
std::string whole(const stored_path& p, char separator) {
    return joined(p.folders, separator, true) + p.file;
}

// The separator of a name field: the one the archiver used, "/" when it shows none.
char separator_of(const std::string& field) {
    const size_t at = field.find_first_of("/\\");
    return at == std::string::npos || at > field.find('\0') ? '/' : field[at];
}

// "\0comment" after a name field's own, or nothing.
std::string comment_part(const std::string& field) {
    const size_t zero = field.find('\0');
    return zero == std::string::npos ? "" : field.substr(zero);
}

uint16_t plain_mode(uint16_t mode, bool directory) {
    return static_cast<uint16_t>((mode & MODE_PERMISSIONS) |
                                 (directory ? MODE_DIRECTORY : MODE_FILE));
}

// How one member is written: the found header's bytes and what changes in them.
struct plan {
    const uint8_t* bytes;
    const lzh_header* h;
    uint32_t data;
    uint64_t packed;
    uint8_t method[5];
    bool directory;
    bool renamed;     // the path differs from the one found
    stored_path path; // the path to store
    bool comment;     // a comment after the name's zero byte is kept
    bool lean;        // only the extended headers that a reader of the member needs are kept
    std::vector<std::string> found_folders; // the header's own, cleaned
};

void set_sum(std::string* header) {
    const uint8_t size = static_cast<uint8_t>((*header)[0]);
    (*header)[1] = static_cast<char>(header_sum(bytes_of(*header), size));
}

// The CRC of extension 0x00 over the whole header, its own two bytes as 0: the chain starts at
// offset at, its first size in the width bytes before it.
void set_header_crc(std::string* header, uint32_t at, uint32_t width) {
    uint32_t crc_at = 0;
    const uint8_t* p = bytes_of(*header);
    for (uint32_t size = get_size(p + at - width, width); size != 0;
         size = get_size(p + at - width, width)) {
        if (p[at] == 0x00 && size >= 3 + width) crc_at = at + 1;
        at += size;
    }
    if (crc_at == 0) return;
    put16(header, crc_at, 0);
    put16(header, crc_at, crc16_update(0, p, static_cast<uint32_t>(header->size())));
}

// One header CRC, the first, where an archiver wrote several: a CRC that covers another CRC's
// bytes cannot be set with it.
void keep_one_crc(std::vector<extension>& chain) {
    bool seen = false;
    for (size_t i = 0; i < chain.size();) {
        if (chain[i].type == 0x00 && chain[i].data.size() >= 2) {
            if (seen) {
                chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            seen = true;
        }
        ++i;
    }
}

// The extended headers that a reader needs to extract the member as it was, each no longer than
// its fields: its checks, name, folders, sizes, attributes, times, mode and owner. Comments, what
// other systems keep and whatever follows the fields go.
void keep_needed(std::vector<extension>& chain) {
    static constexpr struct {
        uint8_t type;
        size_t size; // 0: any
    } NEEDED[] = {{0x00, 2},  {0x01, 0}, {0x02, 0}, {0x40, 2}, {0x41, 24},
                  {0x42, 16}, {0x50, 2}, {0x51, 4}, {0x54, 4}};
    std::erase_if(chain, [](extension& e) {
        for (const auto& n : NEEDED) {
            if (n.type != e.type) continue;
            if (n.size != 0 && e.data.size() > n.size) e.data.resize(n.size);
            return false;
        }
        return true;
    });
}

void plain_chain_mode(std::vector<extension>& chain, bool directory) {
    for (extension& e : chain) {
        if (e.type == 0x50 && e.data.size() >= 2) {
            const auto mode = static_cast<uint16_t>(bytes_of(e.data)[0] | bytes_of(e.data)[1] << 8);
            put16(&e.data, 0, plain_mode(mode, directory));
        }
    }
}

// The packed size where the header keeps it. value is what the 32-bit field at offset 7 counts
// (at level 1 the chain too), found what it counted in the header as found. A value that the
// field cannot hold goes to extension 0x42, added where the header lacks one; with 64-bit sizes
// the field is a reader's fallback, given the value's low 32 bits when the value changed.
// Returns whether the field is to be set to the value's low 32 bits.
bool set_packed(const plan& p, std::vector<extension>& chain, uint64_t value, uint64_t found) {
    if (!p.h->wide_sizes && value <= UINT32_MAX) return true;
    size_t at = 0;
    while (at < chain.size() && !(chain[at].type == 0x42 && chain[at].data.size() >= 16)) ++at;
    if (at == chain.size()) {
        extension sizes{0x42, std::string(16, '\0')};
        put64(&sizes.data, 8, p.h->original);
        insert_after(chain, sizes);
        return set_packed(p, chain, value, found);
    }
    put64(&chain[at].data, 0, p.packed);
    return value != found;
}

// Whether extension 0x01 holds a comment after its name, which readers of the extension (unar)
// take for part of the name: the rebuilt header keeps it in an extension 0x3F instead.
bool commented_extension(std::vector<extension>& chain) {
    const extension* e = find_type(chain, 0x01);
    return e != nullptr && e->data.find('\0') != std::string::npos;
}

// The comment ("\0" and its text) in extension 0x3F, unless the chain has one.
void add_comment(std::vector<extension>& chain, const std::string& comment) {
    if (comment.size() > 1 && find_type(chain, 0x3F) == nullptr)
        insert_after(chain, {0x3F, comment.substr(1)});
}

// The folders in extension 0x02, 0xFF after each as archivers write them; no extension for
// none. wanted: an extension is made where the chain lacks one.
void set_folders(std::vector<extension>& chain, const std::vector<std::string>& folders,
                 bool wanted) {
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].type != 0x02) continue;
        if (folders.empty()) {
            chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            chain[i].data = joined(folders, '\xff', true);
        }
        return;
    }
    if (wanted && !folders.empty()) insert_after(chain, {0x02, joined(folders, '\xff', true)});
}

int level0(const plan& p, std::string* out) {
    const uint8_t* bytes = p.bytes;
    const uint8_t size = bytes[0];
    const uint8_t n = bytes[21];
    const int room = size - 22;
    const bool by_size = p.data == size + 2u;
    std::string name, extra;
    if (by_size && room >= 0 && n <= room) {
        name.assign(reinterpret_cast<const char*>(bytes + 22), n);
        extra.assign(reinterpret_cast<const char*>(bytes + 24 + n), static_cast<size_t>(room - n));
    } else {
        const int length = by_size ? (room < 0 ? 0 : room) : n;
        name.assign(reinterpret_cast<const char*>(bytes + 22), static_cast<size_t>(length));
    }
    if (p.renamed) name = whole(p.path, separator_of(name)) + (p.comment ? comment_part(name) : "");
    if (p.packed > UINT32_MAX) return LZH_REBUILD_TOO_LARGE;
    // The size is one byte: what does not fit goes, the extension first.
    if (22 + name.size() + extra.size() > LEVEL0_MAX - 2) extra.clear();
    if (22 + name.size() > LEVEL0_MAX - 2) return LZH_REBUILD_TOO_LARGE;
    if (extra.size() >= 8 && extra[0] == 'U') {
        const auto mode = static_cast<uint16_t>(bytes_of(extra)[6] | bytes_of(extra)[7] << 8);
        put16(&extra, 6, plain_mode(mode, p.directory));
    }
    std::string header(reinterpret_cast<const char*>(bytes), 22);
    std::memcpy(header.data() + 2, p.method, 5);
    header[0] = static_cast<char>(22 + name.size() + extra.size());
    header[20] = 0;
    header[21] = static_cast<char>(name.size());
    put32(&header, 7, static_cast<uint32_t>(p.packed));
    header += name;
    header.append(2, '\0');
    put16(&header, header.size() - 2, p.h->data_crc);
    header += extra;
    set_sum(&header);
    *out = header;
    return LZH_REBUILD_OK;
}

int level1(const plan& p, std::string* out) {
    const uint8_t* bytes = p.bytes;
    const uint8_t size = bytes[0];
    const uint8_t n = bytes[21];
    std::vector<extension> chain = chain_of(bytes, size + 2u, 2);
    std::string name(reinterpret_cast<const char*>(bytes + 22), n);
    if (p.renamed || commented_extension(chain)) {
        // A directory entry's folders go in extension 0x02 too, its name empty: readers take one
        // named in extension 0x01 or the base for a file.
        const bool has_directory = find_type(chain, 0x02) != nullptr || p.directory;
        const extension* long_name = find_type(chain, 0x01);
        const std::string found = long_name != nullptr ? long_name->data : name;
        const std::string comment = p.comment ? comment_part(found) : "";
        // The folders go where the archiver put them: extension 0x02, else the name.
        const std::string field = has_directory ? p.path.file : whole(p.path, separator_of(found));
        // The base holds a short name; a longer one goes to extension 0x01.
        if (long_name == nullptr &&
            25 + field.size() + comment.size() + (size - 25u - n) > LEVEL0_MAX - 2)
            insert_after(chain, {0x01, ""});
        if (extension* e = find_type(chain, 0x01)) {
            e->data = field;
            name.clear();
            add_comment(chain, comment);
        } else {
            name = field + comment;
        }
        set_folders(chain, p.path.folders, has_directory);
    }
    keep_one_crc(chain);
    if (p.lean) keep_needed(chain);
    plain_chain_mode(chain, p.directory);
    // The packed size counts the extended headers, unless 64-bit sizes stand for it.
    const bool set_field =
        set_packed(p, chain, saturating_add(p.packed, chain_bytes(chain, 2).size()),
                   saturating_add(p.h->packed, p.h->extensions));
    const std::string rest = chain_bytes(chain, 2);
    const uint64_t field = saturating_add(p.packed, rest.size());
    std::string header(reinterpret_cast<const char*>(bytes), 22);
    std::memcpy(header.data() + 2, p.method, 5);
    header += name;
    // The CRC, the OS id and whatever the archiver put before the first size.
    header.append(reinterpret_cast<const char*>(bytes + 22 + n), size - 22u - n);
    header[21] = static_cast<char>(name.size());
    header[0] = static_cast<char>(header.size());
    append_size(&header, first_size(chain, 2), 2);
    if (set_field) put32(&header, 7, static_cast<uint32_t>(field));
    if (rest.size() > LZH_HEADER_MAX - header.size()) return LZH_REBUILD_TOO_LARGE;
    for (const extension& e : chain)
        if (e.data.size() + 3 > 0xFFFF) return LZH_REBUILD_TOO_LARGE;
    const auto base = static_cast<uint32_t>(header.size());
    header += rest;
    set_sum(&header);
    set_header_crc(&header, base, 2);
    *out = header;
    return LZH_REBUILD_OK;
}

int level23(const plan& p, std::string* out) {
    const uint8_t* bytes = p.bytes;
    const lzh_header& h = *p.h;
    const bool three = h.level == 3;
    const uint32_t base = three ? 32 : 26, width = three ? 4 : 2;
    std::vector<extension> chain = chain_of(bytes, base, width);
    if (p.renamed || commented_extension(chain)) {
        const extension* long_name = find_type(chain, 0x01);
        const std::string comment =
            p.comment && long_name != nullptr ? comment_part(long_name->data) : "";
        if (long_name == nullptr) insert_after(chain, {0x01, ""});
        find_type(chain, 0x01)->data = p.path.file;
        add_comment(chain, comment);
        set_folders(chain, p.path.folders, true);
    }
    keep_one_crc(chain);
    if (p.lean) keep_needed(chain);
    plain_chain_mode(chain, p.directory);
    const bool set_field = set_packed(p, chain, p.packed, h.packed);
    std::string header(reinterpret_cast<const char*>(bytes), base - width);
    std::memcpy(header.data() + 2, p.method, 5);
    append_size(&header, first_size(chain, width), width);
    header += chain_bytes(chain, width);
    if (set_field) put32(&header, 7, static_cast<uint32_t>(p.packed));
    // A pad that the archiver put between the chain and the data stays; the total is where the
    // data starts, so that a reader that goes by it and one that follows the chain agree (a
    // total short of the chain would have the one read the chain's end as data).
    if (p.data > h.data)
        header.append(reinterpret_cast<const char*>(bytes + h.data), p.data - h.data);
    if (header.size() > (three ? LZH_HEADER_MAX : LEVEL2_MAX)) return LZH_REBUILD_TOO_LARGE;
    const auto new_total = static_cast<uint32_t>(header.size());
    if (three)
        put32(&header, 24, new_total);
    else
        put16(&header, 0, new_total);
    set_header_crc(&header, base, width);
    *out = header;
    return LZH_REBUILD_OK;
}

int build(const plan& p, std::string* out) {
    return p.h->level == 0 ? level0(p, out) : p.h->level == 1 ? level1(p, out) : level23(p, out);
}

std::string key_of(const stored_path& p) {
    return joined(p.folders, '/', true) + p.file;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The header with file as the path's file part cut as far as it needs: the longest cut that fits
// (a header grows with its name), or LZH_REBUILD_TOO_LARGE when none does.
int cut_to_fit(plan* p, const std::string& file, std::string* out) {
    size_t low = 0, high = file.size() + 1; // cut to low fits, to high does not
    std::string cut;
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        p->path.file = cut_name(file, middle);
        if (!p->path.file.empty() && build(*p, &cut) == LZH_REBUILD_OK)
            low = middle;
        else
            high = middle;
    }
    p->path.file = cut_name(file, low);
    if (p->path.file.empty()) return LZH_REBUILD_TOO_LARGE;
    return build(*p, out);
}

// The header with file as the path's file part. What the found header held may no longer fit
// with a longer path or wider sizes: then it is written afresh and lean (without comments and
// the extended headers of other systems), its file part cut to fit; where even that fails, with
// the header's own folders for longer ones, and at last with none, a name being all that a
// member needs.
int fit(plan* p, const std::string& file, std::string* out) {
    p->path.file = file;
    int result = build(*p, out);
    if (result != LZH_REBUILD_TOO_LARGE) return result;
    p->renamed = p->lean = true;
    p->comment = false;
    for (const std::vector<std::string>* folders : {&p->path.folders, &p->found_folders}) {
        p->path.folders = *folders;
        result = cut_to_fit(p, file, out);
        if (result != LZH_REBUILD_TOO_LARGE) return result;
    }
    p->path.folders.clear();
    return cut_to_fit(p, file, out);
}

// A directory entry, whose path is never cut: lean where it does not fit, with the header's own
// folders for longer ones.
int fit_directory(plan* p, std::string* out) {
    int result = build(*p, out);
    if (result != LZH_REBUILD_TOO_LARGE) return result;
    p->renamed = p->lean = true;
    p->comment = false;
    result = build(*p, out);
    if (result != LZH_REBUILD_TOO_LARGE || p->found_folders.empty()) return result;
    p->path.folders = p->found_folders;
    return build(*p, out);
}

} // namespace

std::string numbered_name(const std::string& name, uint32_t n) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) dot = name.size();
    return name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
}

std::string cut_name(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) dot = name.size();
    size_t tilde = dot;
    while (tilde > 0 && is_digit(name[tilde - 1])) --tilde;
    tilde = tilde < dot && tilde > 0 && name[tilde - 1] == '~' ? tilde - 1 : dot;
    const std::string number = name.substr(tilde, dot - tilde);
    std::string tail = number + name.substr(dot);
    if (tail.size() + 1 > limit) tail = number;
    if (tail.size() + 1 > limit) {
        if (!number.empty() || limit == 0) return "";
        tail.clear();
    }
    size_t cut = limit - tail.size();
    for (int back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    return name.substr(0, cut) + tail;
}

int rebuild_header(lzh_rebuild* archive, const uint8_t* bytes, const lzh_header& h, uint32_t data,
                   const uint8_t* method, const std::string& path, uint64_t packed,
                   std::string* out) {
    const bool directory = is_directory_entry(h);
    plan p{bytes, &h, data, packed, {}, directory, false, {}, !h.comment.empty(), false, {}};
    std::memcpy(p.method, directory ? reinterpret_cast<const uint8_t*>("-lhd-") : method, 5);
    const std::string stored = header_path(h);
    bool found_clean, given_clean; // the given path is cleaned, whatever it holds
    stored_path found;
    const bool found_named = split_path(stored, directory, &found, &found_clean);
    if (!split_path(path.empty() ? stored : path, directory, &p.path, &given_clean))
        return LZH_REBUILD_NO_NAME;
    // A directory entry is laid out as archivers write one of its level, which it may not be when
    // an Amiga archiver wrote it as a file.
    const bool as_directory = h.kind == METHOD_DIRECTORY && (h.level == 0 || h.name.empty());
    p.renamed = !found_named || !found_clean || !(found == p.path) || (directory && !as_directory);
    // The found path's folders: all that comes before its last separator.
    const size_t last = stored.find_last_of("/\\");
    if (directory)
        p.found_folders = found.folders;
    else if (last != std::string::npos)
        p.found_folders = components(stored.substr(0, last), true, &given_clean);
    // A folder stored twice does no harm.
    if (directory) {
        const int result = fit_directory(&p, out);
        if (result == LZH_REBUILD_OK) archive->paths.insert(key_of(p.path));
        return result;
    }
    const std::string file = p.path.file;
    int result = fit(&p, file, out);
    if (result != LZH_REBUILD_OK) return result;
    const std::string fitted = key_of(p.path);
    if (archive->paths.count(fitted) != 0) {
        // Numbered from where the last path that came out the same stopped.
        uint32_t& next = archive->numbers[fitted];
        for (next = next == 0 ? 1 : next;; ++next) {
            if (next == UINT32_MAX) return LZH_REBUILD_TOO_LARGE;
            p.renamed = true;
            result = fit(&p, numbered_name(file, next), out);
            if (result != LZH_REBUILD_OK) return result;
            if (archive->paths.count(key_of(p.path)) == 0) break;
        }
        ++next;
    }
    archive->paths.insert(key_of(p.path));
    return LZH_REBUILD_OK;
}

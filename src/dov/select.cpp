#include "dov/select.hpp"

#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace {

bool is_separator(char c) {
    return c == ':' || c == '.' || c == '/' || c == '\\';
}

// A "*" covers the rest of a segment: the cursor stops on a separator or at the end. The cursors
// move a character at a time, so the trail byte of a double-byte character is never read as one.
const char* skip_segment(const char* p) {
    while (*p != '\0' && !is_separator(*p)) p += stored_char_length(p);
    return p;
}

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

} // namespace

int wild_match(const char* name, const char* pattern) {
    for (;;) {
        if (*name == '*' || *pattern == '*') {
            name = skip_segment(name);
            pattern = skip_segment(pattern);
        } else if (*name == '?') {
            if (*pattern == '\0' || is_separator(*pattern)) return 0;
            ++name;
            pattern += stored_char_length(pattern);
        } else if (*pattern == '?') {
            if (*name == '\0' || is_separator(*name)) return 0;
            name += stored_char_length(name);
            ++pattern;
        } else if (*name == '\0' && *pattern == '.') {
            ++pattern;
        } else if (*pattern == '\0' && *name == '.') {
            ++name;
        } else if (stored_char_length(name) == 2 || stored_char_length(pattern) == 2) {
            // A double-byte character is compared exactly: its trail byte may be a letter.
            if (name[0] != pattern[0] || name[1] != pattern[1]) return 0;
            name += 2;
            pattern += 2;
        } else {
            if (fold(*name) != fold(*pattern)) return 0;
            if (*name == '\0') return 1;
            ++name;
            ++pattern;
        }
    }
}

const char* file_part(const char* name) {
    const char* part = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') part = p + 1;
    return part;
}

int match_member_name(const char* name, const char* pattern) {
    const char* part = stored_file_part(name);
    std::string copy(part, std::strcspn(part, ";*, "));
    return wild_match(copy.c_str(), pattern);
}

int member_selected(const char* name, const pattern_node* patterns) {
    for (const pattern_node* node = patterns; node != nullptr; node = node->next)
        if (match_member_name(name, node->pattern)) return 1;
    return 0;
}

/*
 * Turns the command line into the run-wide mode, recovery values and pattern list, then opens each
 * archive that the name matches and passes it to the scan or the walk. The parsing must come
 * first, because the archive loop and the code it calls read those globals. Errors from the walks
 * are added up and become the exit status. Neither a usage error nor a normal end returns to the
 * caller: both leave through exit_program.
 */
#include <cctype>
#include <cstring>

#include "dov/messages.hpp"
#include "dov/run.hpp"
#include "dov/scan.hpp"
#include "dov/select.hpp"
#include "dov/walk.hpp"
#include "platform/platform.hpp"

uint16_t run_mode = MODE_LIST;
recovery_values recovery_spec;
pattern_node* pattern_list = nullptr;
std::string archive_path;

namespace {

// Directory part of the archive argument with its closing separator, put before each found name.
// It is cut after ":" too, so "a:x" gives "a:".
std::string dir_prefix;
constexpr int MAX_ERROR_STATUS = 254;

[[noreturn]] void print_usage() {
    print(MSG_USAGE);
    exit_program(1);
}

bool is_space(char c) {
    // The cast matters: isspace is undefined for a negative char other than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// One "%ld": white space, an optional sign, decimal digits; saturating like strtol with a 64-bit
// long, on every system, so that a position past 2 GB keeps its low 32 bits where a 32-bit long
// would stop at 2^31 - 1.
bool scan_number(const char** text, int64_t* value) {
    const char* p = *text;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // On failure neither *text nor *value has changed, so the caller can still examine the text
    // from where it stood.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so magnitude itself cannot wrap: 1844674407370955161 still
        // takes the digit 5, giving 2^64 - 1, but not a 6. The loop goes on after an overflow so
        // that the cursor ends behind the whole number.
        if (magnitude > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    // The negative range reaches one further than the positive. Negating in unsigned arithmetic
    // lets a magnitude of 2^63 become INT64_MIN without signed overflow.
    const uint64_t limit = negative ? uint64_t{1} << 63 : INT64_MAX;
    if (overflow || magnitude > limit)
        *value = negative ? INT64_MIN : INT64_MAX;
    else
        *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    *text = p;
    return true;
}

bool scan_comma(const char** text) {
    if (**text != ',') return false;
    ++*text;
    return true;
}

// Keeps the bit pattern: 3000000000 is held as -1294967296, and the cast to uint32_t before a seek
// restores it.
int32_t low32(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Archive name: ".lzh" is added when its file part has no ".".
std::string search_pattern(const char* name) {
    std::string pattern(name);
    // Only a dot in the file part counts: "old.d/x" becomes "old.d/x.lzh", while "x." stays as it
    // is.
    if (std::strchr(file_part(name), '.') == nullptr) pattern += ".lzh";
    return pattern;
}

void parse_arguments(int argc, char** argv, const char** archive_name) {
    if (argc < 2) print_usage();
    int next = 1;
    run_mode = MODE_LIST;
    if (argv[next][0] == '-') {
        // Only the character after "-" is examined, so "-extract" acts as "-e"; a lone "-" ends in
        // the usage text.
        switch (argv[next][1]) {
        case 'E':
        case 'e':
            run_mode = MODE_EXTRACT;
            break;
        case 'L':
        case 'l':
            run_mode = MODE_LIST;
            break;
        case 'S':
        case 's':
            run_mode = MODE_SCAN;
            break;
        case 'T':
        case 't':
            run_mode = MODE_TEST;
            break;
        default:
            print_usage();
        }
        ++next;
    }
    // Must precede parse_recovery, which leaves the fields that the text does not give untouched.
    reset_recovery(&recovery_spec);
    if (next < argc && argv[next][0] == '@') {
        if (run_mode == MODE_SCAN) {
            print_error(MSG_OFFSETS_IGNORED);
        } else {
            // Added beside the mode bit, which is why later comparisons of run_mode mask it with
            // MODE_BITS first.
            run_mode |= MODE_SINGLE;
            if (parse_recovery(argv[next] + 1, &recovery_spec) != 0) print_usage();
            if (recovery_spec.name[0] != '\0') output_names_typed();
        }
        ++next;
    }
    if (next >= argc) print_usage();
    *archive_name = argv[next++];
    if (next == argc) {
        // "*.*" also takes a name without a dot: at the end of such a name wild_match steps over
        // the pattern's ".".
        pattern_list = new pattern_node{"*.*", nullptr};
    } else if (run_mode == MODE_SCAN) {
        print_error(MSG_FILENAMES_IGNORED);
    } else {
        // Each node goes in front, which reverses the order; selection is unaffected, as one
        // matching pattern is enough.
        for (; next < argc; ++next)
            pattern_list = new pattern_node{stored_form(argv[next]), pattern_list};
    }
}

[[noreturn]] void process_archives(const char* archive_name) {
    std::string name(archive_name);
    size_t last = name.find_last_of("\\/:");
    dir_prefix = last == std::string::npos ? std::string() : name.substr(0, last + 1);

    // Holds the search pattern only until the loop below replaces it with the path of each archive
    // found.
    archive_path = search_pattern(archive_name);
    find_record found;
    if (find_first(archive_path.c_str(), FIND_READ_ONLY, &found) != 0) {
        print_error(MSG_NO_ARCHIVE, visible(archive_name).c_str());
        exit_program(-1);
    }
    int total_errors = 0;
    // The first match is handled in any case; with MODE_SINGLE the loop ends there, so recovery
    // offsets are applied to one archive only.
    do {
        archive_path = dir_prefix + found.name;
        int16_t handle = open_archive(archive_path.c_str());
        // One archive that cannot be opened ends the whole run with the fatal status, whatever
        // errors were counted before it.
        if (handle < 0) {
            print_error(platform_error == PLATFORM_EACCES ? MSG_ARCHIVE_LOCKED
                                                          : MSG_ARCHIVE_NOT_OPENED,
                        visible(archive_path.c_str()).c_str());
            exit_program(-1);
        }
        if ((run_mode & MODE_BITS) == MODE_SCAN)
            scan_archive(handle);
        else
            total_errors += walk_archive(handle, pattern_list);
        close_file(handle);
    } while ((run_mode & MODE_SINGLE) == 0 && find_next(&found) == 0);
    // Results that never reached standard output are an error of the run.
    flush_output();
    total_errors += output_failed();
    // The caller sees 8 bits of the status: more errors than 254 are reported as 254, never as a
    // number that wraps round to 0 (success) or to 255 (the fatal status).
    exit_program(total_errors > MAX_ERROR_STATUS ? MAX_ERROR_STATUS : total_errors);
}

} // namespace

void reset_recovery(recovery_values* values) {
    values->hdr = values->data = values->size = -1;
    values->type = -1;
    values->name[0] = '\0';
}

int parse_recovery(const char* text, recovery_values* values) {
    const char* p = text;
    int64_t value;
    // Blank text after "@" is accepted and leaves every field "not given"; text such as ",5" is
    // refused.
    if (!scan_number(&p, &value)) {
        while (is_space(*p)) ++p;
        return *p == '\0' ? 0 : 1;
    }
    values->hdr = low32(value);
    // The first gap ends the parse successfully and the later fields keep their values: "100,,30"
    // sets hdr to 100 and nothing else.
    if (!scan_comma(&p) || !scan_number(&p, &value)) return 0;
    values->data = low32(value);
    if (!scan_comma(&p) || !scan_number(&p, &value)) return 0;
    values->size = low32(value);
    if (!scan_comma(&p) || !scan_number(&p, &value)) return 0;
    // Only the low 16 bits count, so 65537 is taken as type 1.
    values->type = static_cast<int16_t>(static_cast<uint16_t>(value));
    if (!scan_comma(&p)) return 0;
    while (is_space(*p)) ++p;
    // The name ends at white space, and the cut to RECOVERY_NAME_MAX leaves room for the
    // terminator.
    size_t length = 0;
    while (p[length] != '\0' && !is_space(p[length])) ++length;
    if (length > RECOVERY_NAME_MAX) length = RECOVERY_NAME_MAX;
    std::memcpy(values->name, p, length);
    values->name[length] = '\0';
    return 0;
}

void dov_main(int argc, char** argv) {
    platform_start("dov");
    const char* archive_name = nullptr;
    parse_arguments(argc, argv, &archive_name);
    process_archives(archive_name);
}

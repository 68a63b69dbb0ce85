#include <cstring>
#include <utility>

#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

namespace {

constexpr const char* USAGE = "usage: dov-rescue [OPTION]... FILE...\n"
                              "Try 'dov-rescue --help' for more information.\n";

constexpr const char* HELP =
    "usage: dov-rescue [OPTION]... FILE...\n"
    "Finds every member of an LZH archive in each FILE, even past damage, verifies each by\n"
    "decoding it, and writes those whose CRC agrees. FILE may be a disk, '-' (standard input)\n"
    "or a pipe; a gzip, bzip2, xz or zstd file is decompressed first; an EWF image (.E01),\n"
    "the first piece of a split image (NAME.001) or a D88 disk is read as the disk it holds.\n"
    "\n"
    "  -o, --output=DIR     put recovered members in DIR (default: FILE.rescued, per FILE)\n"
    "  -n, --dry-run        verify and report, write no member file\n"
    "      --json           the report as JSON Lines on standard output\n"
    "      --no-damaged     do not keep the output of damaged members as NAME.damaged\n"
    "      --nested         also recover members inside the data of a recovered member\n"
    "      --encoding=ENC   stored names as auto, cp437, cp932, latin1 or raw (default: auto)\n"
    "      --no-dates       do not set the modification times of the files written\n"
    "      --rebuild=ARCHIVE  also write a clean archive of every member recovered intact\n"
    "      --dfxml=FILE     also write a DFXML report: where each member recovered lies\n"
    "                       in the image, and the MD5 and SHA-1 of its output\n"
    "      --max-size=SIZE  write no member larger than SIZE bytes (suffix K, M or G: 1024,\n"
    "                       1024^2, 1024^3); none larger than the free space is written\n"
    "      --raw-input      read FILE as it is: not as a container, not decompressed\n"
    "  -q, --quiet          no progress and no table, only the summary line\n"
    "      --split          also read NAME.aa, NAME.ab, ... as the pieces of a split image\n"
    "  -v, --verbose        also report the candidates rejected, with the reason\n"
    "  -h, --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 every member found was intact or repaired, 1 some member was damaged or\n"
    "truncated, 2 no member was found, 3 a usage error or a file that could not be read or\n"
    "written.\n";

// DOV_VERSION has to be a string literal, since it is joined to its neighbours at compile time.
constexpr const char* VERSION =
    "dov-rescue (dov) " DOV_VERSION "\n"
    "Copyright (C) 2026 the dov developers\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Stores an option's value; the message when the value is refused, else null.
using value_store = const char* (*)(rescue_options*, const char* value);

// A repeated option replaces the earlier value. An empty one is refused by take_value before it
// gets here, which matters because rescue_file reads an empty output_dir as no folder given.
const char* store_output(rescue_options* options, const char* value) {
    options->output_dir = value;
    return nullptr;
}

const char* store_rebuild(rescue_options* options, const char* value) {
    options->rebuild = value;
    return nullptr;
}

const char* store_dfxml(rescue_options* options, const char* value) {
    options->dfxml = value;
    return nullptr;
}

// A size in bytes, with an optional K, M or G (either case) for powers of 1024; saturating
// at the largest size is no use, so a number that does not fit is refused.
const char* store_max_size(rescue_options* options, const char* value) {
    uint64_t size = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (size > (UINT64_MAX - digit) / 10) return "invalid size";
        size = size * 10 + digit;
    }
    if (p == value) return "invalid size";
    int shift = 0;
    if (*p != '\0') {
        const char* const units = "KkMmGg";
        const char* unit = std::strchr(units, *p);
        if (unit == nullptr || p[1] != '\0') return "invalid size";
        shift = 10 * static_cast<int>((unit - units) / 2 + 1);
    }
    if (size > UINT64_MAX >> shift) return "invalid size";
    options->max_size = size << shift;
    return nullptr;
}

// The message leaves out the value, which take_value appends in quotes.
const char* store_encoding(rescue_options* options, const char* value) {
    return parse_encoding(value, &options->encoding) == 0 ? nullptr : "unknown encoding";
}

// A long option: a flag it sets, a value it stores, or neither (--help and --version, which
// print their text and end the run).
struct long_option {
    const char* name;
    bool rescue_options::*flag;
    // Not null means that the option needs a value; parse_long_option tests this before flag.
    value_store store;
};

constexpr long_option LONG_OPTIONS[] = {
    {"dfxml", nullptr, store_dfxml},
    {"dry-run", &rescue_options::dry_run, nullptr},
    {"encoding", nullptr, store_encoding},
    {"help", nullptr, nullptr},
    {"json", &rescue_options::json, nullptr},
    {"max-size", nullptr, store_max_size},
    {"nested", &rescue_options::nested, nullptr},
    {"no-damaged", &rescue_options::no_damaged, nullptr},
    {"no-dates", &rescue_options::no_dates, nullptr},
    {"output", nullptr, store_output},
    {"quiet", &rescue_options::quiet, nullptr},
    {"raw-input", &rescue_options::raw_input, nullptr},
    {"rebuild", nullptr, store_rebuild},
    {"split", &rescue_options::split, nullptr},
    {"verbose", &rescue_options::verbose, nullptr},
    {"version", nullptr, nullptr},
};

// Returns the error status so that a caller can report and return in one statement.
int usage_error(const std::string& message) {
    print_error("dov-rescue: %s\n%s", visible(message.c_str()).c_str(), USAGE);
    return RESCUE_ERROR;
}

// The option that name is, or the only one it begins (getopt_long's rule); null after a usage
// message when it names none or several.
const long_option* find_long_option(const std::string& name, const char* arg, int* status) {
    const long_option* found = nullptr;
    int matches = 0;
    std::string candidates;
    for (const long_option& option : LONG_OPTIONS) {
        // An exact name wins at once, even if it also begins a longer one.
        if (name == option.name) return &option;
        // An empty name, as in "--=x", would begin every option; skipped here, it ends as unknown
        // instead of ambiguous.
        if (name.empty() || std::strncmp(option.name, name.c_str(), name.size()) != 0) continue;
        found = &option;
        ++matches;
        candidates += std::string(" '--") + option.name + "'";
    }
    if (matches == 1) return found;
    *status =
        matches == 0
            ? usage_error(std::string("unknown option '") + arg + "'")
            : usage_error("option '--" + name + "' is ambiguous; possibilities:" + candidates);
    return nullptr;
}

// The value of an option that takes one: "--name=value", "--name value", "-xvalue", "-x value".
// Null when it is missing.
const char* option_value(const char* attached, int argc, char** argv, int* i) {
    // An attached value counts even when empty: "--output=" does not take the next argument, and
    // take_value then refuses it.
    if (attached != nullptr) return attached;
    // Moves the caller's index onto the value. The next argument is taken whatever it looks like,
    // so "-o -n" names a folder "-n".
    if (*i + 1 < argc) return argv[++*i];
    return nullptr;
}

// Takes the value of an option that has one; 0, or 3 after a usage message.
int take_value(value_store store, const std::string& shown, const char* attached, int argc,
               char** argv, int* i, rescue_options* options) {
    const char* value = option_value(attached, argc, argv, i);
    if (value == nullptr || *value == '\0')
        return usage_error("option '" + shown + "' needs a value");
    const char* refused = store(options, value);
    if (refused != nullptr) return usage_error(std::string(refused) + " '" + value + "'");
    return 0;
}

// One "--name[=value]" argument, and the next one when it is the value; 0 to go on, 1 after the
// help or the version, 3 after a usage message.
int parse_long_option(int argc, char** argv, int* i, rescue_options* options) {
    const char* arg = argv[*i];
    std::string name(arg + 2);
    const char* attached = nullptr;
    // The first "=" splits, so a value may hold more of them: "--output=a=b" has equals at 6,
    // giving the name "output" and the value "a=b".
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
        attached = arg + 2 + equals + 1;
        name.resize(equals);
    }
    int status = 0;
    const long_option* option = find_long_option(name, arg, &status);
    if (option == nullptr) return status;
    // Messages from here on show the full name, even when the user abbreviated it.
    const std::string shown = std::string("--") + option->name;
    if (option->store != nullptr)
        return take_value(option->store, shown, attached, argc, argv, i, options);
    if (attached != nullptr) return usage_error("option '" + shown + "' takes no value");
    if (option->flag != nullptr) {
        options->*option->flag = true;
        return 0;
    }
    // Only entries with neither flag nor store get here, and any of them but "help" prints the
    // version.
    print("%s", std::strcmp(option->name, "help") == 0 ? HELP : VERSION);
    return 1;
}

} // namespace

// Options and files may come in any order, and an option after a file still applies to it, as no
// file is opened until parsing has ended.
int parse_command_line(int argc, char** argv, rescue_options* options,
                       std::vector<std::string>* files) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" is a file argument (standard input), and so is everything after "--".
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            for (std::string& file : expand_file_argument(arg)) files->push_back(std::move(file));
            continue;
        }
        // Has to come before the test for long options, where "--" would be an empty name and so
        // an unknown option.
        if (std::strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            int status = parse_long_option(argc, argv, &i, options);
            if (status != 0) return status;
            continue;
        }
        // Letters may be joined: "-nq" sets both flags, and in "-nofoo" the "o" takes the rest,
        // "foo", as its value.
        for (const char* p = arg + 1; *p != '\0'; ++p) {
            switch (*p) {
            case 'n':
                options->dry_run = true;
                break;
            case 'q':
                options->quiet = true;
                break;
            case 'v':
                options->verbose = true;
                break;
            case 'h':
                print("%s", HELP);
                // Ends the run at once: later arguments are not looked at, and no FILE is needed.
                return 1;
            case 'o': {
                // What follows the letter is the value as it stands, so "-o=dir" names a folder
                // "=dir".
                int status = take_value(store_output, "-o", p[1] != '\0' ? p + 1 : nullptr, argc,
                                        argv, &i, options);
                if (status != 0) return status;
                // Stops on the last character so that the loop's ++p reaches the terminator: at
                // "ofoo" the length is 4 and p moves by 3. With the value in the next argument the
                // length is 1 and p stays.
                p += std::strlen(p) - 1; // the rest of the argument was the value
                break;
            }
            default:
                return usage_error(std::string("unknown option '-") + *p + "'");
            }
        }
    }
    // Tested after the loop, since files may come last; an argument that expands to no file counts
    // as none given.
    if (files->empty()) return usage_error("no FILE given");
    return 0;
}

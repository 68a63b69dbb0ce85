#include <cstring>

#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

namespace {

constexpr const char* USAGE = "usage: dov-rescue [OPTION]... FILE...\n"
                              "Try 'dov-rescue --help' for more information.\n";

constexpr const char* HELP =
    "usage: dov-rescue [OPTION]... FILE...\n"
    "Finds every member of an LZH archive in each FILE, even past damage, verifies each by\n"
    "decoding it, and writes those whose CRC agrees.\n"
    "\n"
    "  -o, --output=DIR     put recovered members in DIR (default: FILE.rescued, per FILE)\n"
    "  -n, --dry-run        verify and report, write no member file\n"
    "      --json           the report as JSON Lines on standard output\n"
    "      --no-damaged     do not keep the output of damaged members as NAME.damaged\n"
    "      --nested         also recover members inside the data of a recovered member\n"
    "      --encoding=ENC   stored names as auto, cp437, cp932, latin1 or raw (default: auto)\n"
    "      --no-dates       do not set the modification times of the files written\n"
    "      --rebuild=ARCHIVE  also write a clean archive of every member recovered intact\n"
    "  -q, --quiet          no progress and no table, only the summary line\n"
    "  -v, --verbose        also report the candidates rejected, with the reason\n"
    "  -h, --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 every member found was intact, 1 some member was damaged or truncated,\n"
    "2 no member was found, 3 a usage error or a file that could not be read or written.\n";

int usage_error(const std::string& message) {
    print_error("dov-rescue: %s\n%s", visible(message.c_str()).c_str(), USAGE);
    return RESCUE_ERROR;
}

// The value of an option that takes one: "--name=value", "--name value", "-xvalue", "-x value".
// Null when it is missing.
const char* option_value(const char* attached, int argc, char** argv, int* i) {
    if (attached != nullptr) return attached;
    if (*i + 1 < argc) return argv[++*i];
    return nullptr;
}

} // namespace

int parse_command_line(int argc, char** argv, rescue_options* options,
                       std::vector<std::string>* files) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            files->push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            std::string name(arg + 2);
            const char* attached = nullptr;
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                attached = arg + 2 + equals + 1;
                name.resize(equals);
            }
            bool* flag = name == "dry-run"      ? &options->dry_run
                         : name == "json"       ? &options->json
                         : name == "no-damaged" ? &options->no_damaged
                         : name == "nested"     ? &options->nested
                         : name == "no-dates"   ? &options->no_dates
                         : name == "quiet"      ? &options->quiet
                         : name == "verbose"    ? &options->verbose
                                                : nullptr;
            if (flag != nullptr || name == "help" || name == "version") {
                if (attached != nullptr)
                    return usage_error("option '--" + name + "' takes no value");
                if (flag != nullptr) {
                    *flag = true;
                    continue;
                }
                if (name == "help")
                    print("%s", HELP);
                else
                    print("dov-rescue 1.0\n");
                return 1;
            }
            if (name != "output" && name != "encoding" && name != "rebuild")
                return usage_error(std::string("unknown option '") + arg + "'");
            const char* value = option_value(attached, argc, argv, &i);
            if (value == nullptr || *value == '\0')
                return usage_error("option '--" + name + "' needs a value");
            if (name == "output") options->output_dir = value;
            if (name == "rebuild") options->rebuild = value;
            if (name == "encoding" && parse_encoding(value, &options->encoding) != 0)
                return usage_error(std::string("unknown encoding '") + value + "'");
            continue;
        }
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
                return 1;
            case 'o': {
                const char* value = option_value(p[1] != '\0' ? p + 1 : nullptr, argc, argv, &i);
                if (value == nullptr || *value == '\0')
                    return usage_error("option '-o' needs a value");
                options->output_dir = value;
                p += std::strlen(p) - 1; // the rest of the argument was the value
                break;
            }
            default:
                return usage_error(std::string("unknown option '-") + *p + "'");
            }
        }
    }
    if (files->empty()) return usage_error("no FILE given");
    return 0;
}

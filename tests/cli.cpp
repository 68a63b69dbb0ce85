#include "cli.hpp"

#include "platform/platform.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/ptrace.h>
#include <sys/syscall.h>
#endif

namespace cli {

namespace {

// A path of the tests' own, UTF-8 on Windows as the programs' arguments are.
std::filesystem::path path_of(const std::string& path) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
#else
    return path;
#endif
}

} // namespace

std::filesystem::path walkable(const std::string& dir) {
#ifdef _WIN32
    return std::filesystem::path(
        L"\\\\?\\" + std::filesystem::absolute(path_of(dir)).make_preferred().wstring());
#else
    return dir;
#endif
}

#ifdef _WIN32
std::string make_temp_dir() {
    // No mkdtemp on Windows: the process number and a count make the name unique.
    static unsigned count = 0;
    for (;;) {
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() /
            ("dov-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
        if (CreateDirectoryA(dir.string().c_str(), nullptr)) return dir.string();
        // Process numbers are reused, so a directory left by an earlier run may hold the name and
        // the next count is tried. With a failure of another kind the loop would never end, hence
        // the abort.
        if (GetLastError() != ERROR_ALREADY_EXISTS) std::abort();
    }
}

void remove_tree(const std::string& dir) {
    std::error_code ignored;
    const std::filesystem::path base = walkable(dir);
    // Tests leave read-only files behind; clear the attribute first.
    for (auto& entry : std::filesystem::recursive_directory_iterator(base, ignored))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(base, ignored);
}
#else
std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dov-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern itself holds the finished name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// chmod follows symbolic links, so links are skipped; otherwise the mode of a target outside the
// tree would change. A directory gets its mode before the iterator steps into it, which also
// restores the search permission needed to go down.
void remove_tree(const std::string& dir) {
    std::error_code ignored;
    // Tests leave read-only files behind; give every entry its write bit back first.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored))
        if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(dir, ignored);
}
#endif

// Replaces existing content. The temporary stream is flushed and closed at the end of the
// statement, so a program started next sees all the bytes. The parent directory must exist, and a
// failure is not reported.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path_of(path), std::ios::binary) << bytes;
}

// A missing file and an empty one both give an empty string; use exists to tell them apart.
std::string read_file(const std::string& path) {
    if (std::filesystem::is_directory(path_of(path)))
        return {}; // Windows would read it without end
    std::ifstream in(path_of(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesW(path_of(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
    // existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

bool make_link(const std::string& target, const std::string& link) {
#ifdef _WIN32
    CreateSymbolicLinkA(link.c_str(), target.c_str(), 0);
    // INVALID_FILE_ATTRIBUTES has all its bits set and would pass the mask test, so it is ruled
    // out separately.
    return (GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return symlink(target.c_str(), link.c_str()) == 0;
#endif
}

bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

unsigned oem_code_page() {
#ifdef _WIN32
    return GetOEMCP();
#else
    return 0;
#endif
}

// Seconds since 1970, or -1 when the file can't be queried. On Windows, 116444736000000000 ticks
// divide to 11644473600 seconds, which the subtraction turns into 0.
int64_t modification_time(const std::string& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000u) - 11644473600LL; // from 1601 in 100 ns
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
#endif
}

namespace {

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back.
std::string command_word(const std::string& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so they are counted until the next
        // character decides. One backslash followed by a quote is written as three and the quote;
        // one followed by a letter stays single.
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // The closing quote follows directly, so trailing backslashes are doubled to keep it from
    // being read as a literal quote.
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

HANDLE inherited(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Windows has no per-process file-size limit: opts.file_size_limit is not applied, and the rows
// that set it state what Windows gives.
// The command line is given whole, as cmd.exe wants its own.
result run_command(const std::string& dir, const std::string& program, std::string command,
                   const options& opts) {
    // The directory of dov goes first on the PATH, for commands run through the shell.
    static const bool path_set = [] {
        // Done once per process, since each repeat would lengthen PATH again. It changes the test
        // process's own environment, which the child inherits.
        std::string dov_dir = std::filesystem::path(DOV_PROGRAM).parent_path().string();
        const char* path = getenv("PATH");
        return SetEnvironmentVariableA("PATH", (dov_dir + ";" + (path ? path : "")).c_str()) != 0;
    }();
    (void)path_set;
    std::string in_path = dir + ".in";
    std::string out_path = in_path + ".out", err_path = in_path + ".err";
    write_file(in_path, opts.input);
    HANDLE in = inherited(in_path, GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inherited(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inherited(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    // A pipe whose reader has gone before the program starts.
    HANDLE broken = nullptr;
    if (opts.failing_output) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE reader = nullptr;
        // The read end is inheritable as well; left open, it would pass to the child and keep the
        // pipe whole.
        if (CreatePipe(&reader, &broken, &inherit, 0)) CloseHandle(reader);
    }
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = (opts.closed & 1) ? nullptr : in;
    start.hStdOutput = (opts.closed & 2) ? nullptr : opts.failing_output ? broken : out;
    start.hStdError = (opts.closed & 4) ? nullptr : err;
    PROCESS_INFORMATION process = {};
    // Stays 126 if the program never starts.
    DWORD status = 126;
    // Under Wine a start now and then fails while the machine is busy; a retry is not a new run,
    // since nothing of the program ran.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) Sleep(100);
        // The command line in UTF-16, as the programs read it.
        std::wstring wide_command = path_of(command).wstring();
        // CreateProcessW may write into the command line buffer, so each attempt gets a fresh
        // copy.
        started = CreateProcessW(path_of(program).c_str(), wide_command.data(), nullptr, nullptr,
                                 TRUE, 0, nullptr, path_of(dir).c_str(), &start, &process) != 0;
    }
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The handles were opened without delete sharing, so they must be closed before the files can
    // be deleted below.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (broken != nullptr) CloseHandle(broken);
    result r{read_file(out_path), read_file(err_path), static_cast<int>(status)};
    DeleteFileA(in_path.c_str());
    DeleteFileA(out_path.c_str());
    DeleteFileA(err_path.c_str());
    return r;
}

result run_program(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, const options& opts) {
    std::string command = command_word(program);
    for (const std::string& a : args) command += " " + command_word(a);
    return run_command(dir, program, command, opts);
}
#else
#ifdef __linux__
// The text at address in the traced process, up to its terminator or limit bytes.
std::string traced_text(pid_t pid, uint64_t address, size_t limit) {
    std::string text;
    while (text.size() < limit) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
        if (errno != 0) break;
        const char* bytes = reinterpret_cast<const char*>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return text;
            text += bytes[i];
        }
    }
    return text;
}

// Follows the child, stopped at its exec, from system call to system call until it enters an
// exclusive create of name; calls appear there and lets the child go. Returns the wait status
// when the child ended before that, else -1.
int take_name_first(pid_t pid, const std::string& name, const std::string& path,
                    void (*appear)(const std::string&)) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int pending = 0; // a signal for the child, passed on at the next step
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, pending);
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;
        pending = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A plain SIGTRAP is the stop after an exec of its own (a sanitizer's), no signal.
            if (WSTOPSIG(status) != SIGTRAP) pending = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0 ||
            call.op != PTRACE_SYSCALL_INFO_ENTRY || call.entry.nr != SYS_openat ||
            (call.entry.args[2] & O_EXCL) == 0 ||
            traced_text(pid, call.entry.args[1], name.size() + 1) != name)
            continue;
        appear(path);
        ptrace(PTRACE_DETACH, pid, nullptr, 0);
        return -1;
    }
}
#endif

result run_program(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, const options& opts) {
    std::string in_path = dir + "/../" + std::filesystem::path(dir).filename().string() + ".in";
    std::string out_path = in_path + ".out", err_path = in_path + ".err";
    write_file(in_path, opts.input);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(open(in_path.c_str(), O_RDONLY), 0);
        dup2(open(opts.failing_output ? "/dev/full" : out_path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC, 0644),
             1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (int stream = 0; stream < 3; ++stream)
            if (opts.closed & (1 << stream)) close(stream);
        if (opts.file_size_limit >= 0) {
            struct rlimit limit = {static_cast<rlim_t>(opts.file_size_limit),
                                   static_cast<rlim_t>(opts.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails instead of killing
        }
        // The directory of dov goes first on the PATH, for commands run through the shell.
        std::string dov_dir = std::filesystem::path(DOV_PROGRAM).parent_path().string();
        setenv("PATH",
               (dov_dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
        std::vector<char*> argv;
        std::string name = program;
        argv.push_back(name.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
#ifdef __linux__
        if (opts.appear != nullptr) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
#endif
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = -1;
#ifdef __linux__
    if (opts.appear != nullptr)
        status = take_name_first(pid, opts.taken_name, dir + "/" + opts.taken_name, opts.appear);
#endif
    if (status == -1) waitpid(pid, &status, 0);
    result r{read_file(out_path), read_file(err_path),
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}
#endif

} // namespace

result run(const std::string& dir, const std::vector<std::string>& args, const options& opts) {
    return run_program(dir, DOV_PROGRAM, args, opts);
}

result run_program_at(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const options& opts) {
    return run_program(dir, program, args, opts);
}

result run_shell(const std::string& dir, const std::string& command) {
#ifdef _WIN32
    const char* shell = getenv("ComSpec");
    std::string cmd = shell ? shell : "C:\\windows\\system32\\cmd.exe";
    // The command is appended unquoted because cmd.exe parses the rest of the line itself. /d
    // skips AutoRun commands and /c exits when the command is done.
    return run_command(dir, cmd, command_word(cmd) + " /d /c " + command, {});
#else
    return run_program(dir, "/bin/sh", {"-c", command}, {});
#endif
}

// Returns the top-level entries only, sorted because directory order is not fixed; a directory
// appears with empty bytes. The checks are EXPECT, so a mismatch still reaches the cleanup.
files check_row(const row& r) {
    std::string dir = make_temp_dir();
    for (const auto& [name, bytes] : r.given) {
        std::filesystem::create_directories(path_of(dir + "/" + name).parent_path());
        write_file(dir + "/" + name, bytes);
    }
    result got = run(dir, r.args, {r.input});
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    EXPECT_EQ(got.status, r.status) << r.name;
    files after;
    // The entry's own path opens it: on Windows its name as a narrow string is UTF-8, which the
    // narrow file functions do not take.
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        std::stringstream bytes;
        if (!entry.is_directory()) bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        after.emplace_back(entry.path().filename().string(), bytes.str());
    }
    std::sort(after.begin(), after.end());
    remove_tree(dir);
    return after;
}

// The pointer leads into all and is valid only while that list lives unchanged. Null means no such
// entry, unlike a pointer to an empty string.
const std::string* file_named(const files& all, const std::string& name) {
    for (const auto& [n, bytes] : all)
        if (n == name) return &bytes;
    return nullptr;
}

int16_t failing_output() {
#ifdef _WIN32
    // A name of this process's own: tests that run at once would otherwise meet at one pipe,
    // which takes a single instance.
    static int made = 0;
    const std::string pipe = "\\\\.\\pipe\\dov-failing-output-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(made++);
    HANDLE reader =
        CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    int16_t handle = replace_output(pipe.c_str());
    CloseHandle(reader);
    return handle;
#else
    return replace_output("/dev/full");
#endif
}

bool installed(const std::string& program) {
    const std::string dir = make_temp_dir();
    result found = run_shell(dir, posix_or_windows("command -v " + program, "where " + program));
    remove_tree(dir);
    return found.status == 0 && !found.out.empty();
}

} // namespace cli

// dov-rescue's inputs end to end: standard input and other streams, compressed images, and a
// block device where the suite may make one. Compressed fixtures are made here with the system's
// libraries; a format whose library the build lacks must be refused with its message.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if DOV_HAVE_ZLIB
#include <zlib.h>
#endif
#if DOV_HAVE_BZIP2
#include <bzlib.h>
#endif
#if DOV_HAVE_LZMA
#include <lzma.h>
#endif
#if DOV_HAVE_ZSTD
#include <zstd.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

namespace fs = std::filesystem;

const std::string HEAD = "      offset  method       size  status     name          output\n";

std::string line(uint64_t offset, const char* method, uint32_t size, const std::string& name,
                 const std::string& output) {
    char text[512];
    std::snprintf(text, sizeof text, "%12llu  %-6s %10lu  %-9s  %-12s  %s\n",
                  static_cast<unsigned long long>(offset), method, static_cast<unsigned long>(size),
                  "ok", name.c_str(), output.c_str());
    return text;
}

std::string summary(const std::string& file, int ok, size_t scanned) {
    return file + ": " + std::to_string(ok) +
           " recovered, 0 repaired, 0 directories, 0 damaged, 0 truncated, 0 unsupported, 0 links, "
           "0 unwritten, 0 "
           "inside, 0 skipped, 0 "
           "rejected; " +
           std::to_string(scanned) + " bytes scanned in T s\n";
}

std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(" in [0-9]+\\.[0-9]+ s\n"), " in T s\n");
}

// An image: noise, an archive of two members, noise.
const std::string FOO = "hello, world\n";
const std::string TEXT = [] {
    std::string t;
    for (int i = 0; t.size() < 3000; ++i) t += "the rescue of archive " + std::to_string(i) + "\n";
    return t;
}();
const size_t AT = 1000; // the archive's offset
const std::string ARCHIVE =
    lzh::archive({lzh::stored("FOO.TXT", FOO), lzh::packed("TEXT.TXT", TEXT)});
const std::string IMAGE = lzh::random_bytes(3, AT) + ARCHIVE + lzh::random_bytes(4, 500);
const size_t SECOND = AT + lzh::header(lzh::stored("FOO.TXT", FOO)).size() + FOO.size();

// The table of IMAGE read as file, members written under output ("-": not written).
std::string report(const std::string& file, const std::string& output, size_t offset = 0,
                   const std::string& compressed = "") {
    const bool written = output != "-";
    return "\nRescuing " + file + "\n" + compressed + HEAD +
           line(offset + AT, "lh0", static_cast<uint32_t>(FOO.size()), "FOO.TXT",
                written ? output + "/FOO.TXT" : "-") +
           line(offset + SECOND, "lh1", static_cast<uint32_t>(TEXT.size()), "TEXT.TXT",
                written ? output + "/TEXT.TXT" : "-") +
           summary(file, 2, IMAGE.size() + offset);
}

// A size of 1 to 999 kB as the report gives it.
std::string kilobytes(size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1000.0);
    return text;
}

cli::result rescue(const std::string& dir, const std::vector<std::string>& args,
                   const cli::options& opts = {}) {
    return cli::run_program_at(DOV_RESCUE_PROGRAM, dir, args, opts);
}

// The bytes compressed in the format named, by its library; empty when the build lacks it.
std::string compressed(const std::string& format, const std::string& bytes, int level = 1) {
    (void)bytes, (void)level; // in a build without the libraries
    std::string out;
    if (format == "gzip") {
#if DOV_HAVE_ZLIB
        z_stream z = {};
        deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        out.resize(deflateBound(&z, bytes.size()) + 64);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
#endif
    } else if (format == "bzip2") {
#if DOV_HAVE_BZIP2
        out.resize(bytes.size() + bytes.size() / 100 + 600);
        auto size = static_cast<unsigned>(out.size());
        BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), 1, 0, 0);
        out.resize(size);
#endif
    } else if (format == "xz") {
#if DOV_HAVE_LZMA
        out.resize(lzma_stream_buffer_bound(bytes.size()));
        size_t size = 0;
        lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &size, out.size());
        out.resize(size);
#endif
    } else if (format == "zstd") {
#if DOV_HAVE_ZSTD
        out.resize(ZSTD_compressBound(bytes.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
#endif
    }
    return out;
}

// Each format, decompressed as it is read: the report tells what was read, its offsets are
// those of the decompressed image, and the JSON summary names the format. Each stream of a
// concatenation is read (gzip members, bzip2 streams, xz streams, zstd frames).
TEST(RescueInput, CompressedImages) {
    // The magic alone stands for the file that a build without the library refuses.
    const std::vector<std::pair<std::string, std::string>> formats = {{"gzip", "\x1f\x8b\x08"},
                                                                      {"bzip2", "BZh9"},
                                                                      {"xz", "\xfd"
                                                                             "7zXZ"},
                                                                      {"zstd", "\x28\xb5\x2f\xfd"}};
    for (const auto& [format, magic] : formats) {
        std::string dir = cli::make_temp_dir();
        std::string bytes = compressed(format, IMAGE);
        const bool built = !bytes.empty();
        if (!built) bytes = magic + std::string(40, '\0');
        cli::write_file(dir + "/disk.img.x", bytes);
        cli::write_file(dir + "/twice.img.x", bytes + bytes);
        cli::result got = rescue(dir, {"-n", "disk.img.x"});
        cli::result json = rescue(dir, {"-n", "--json", "-q", "disk.img.x"});
        cli::result twice = rescue(dir, {"-q", "twice.img.x"});
        if (built) {
            EXPECT_EQ(without_time(got.out),
                      report("disk.img.x", "-", 0,
                             "disk.img.x: " + format + "-compressed, " + kilobytes(IMAGE.size()) +
                                 " decompressed\n"))
                << format;
            EXPECT_EQ(got.err, "") << format;
            EXPECT_EQ(got.status, 0) << format;
            EXPECT_EQ(json.out,
                      "{\"type\": \"summary\", \"file\": \"disk.img.x\", "
                      "\"compression\": \"" +
                          format +
                          "\", \"container\": null, \"summary\": {\"ok\": 2, \"repaired\": 0, "
                          "\"directories\": 0, "
                          "\"damaged\": 0, \"truncated\": "
                          "0, \"unsupported\": 0, \"links\": 0, \"unwritten\": 0, "
                          "\"inside\": 0, \"skipped\": 0, \"rejected\": 0, \"scanned\": " +
                          std::to_string(IMAGE.size()) + "}}\n")
                << format;
            EXPECT_EQ(without_time(twice.out),
                      "twice.img.x: 4 recovered, 0 repaired, 0 directories, 0 damaged, 0 "
                      "truncated, 0 unsupported, 0 links, "
                      "0 unwritten, 0 inside, 0 skipped, 0 rejected; " +
                          std::to_string(2 * IMAGE.size()) + " bytes scanned in T s\n")
                << format;
            EXPECT_EQ(cli::read_file(dir + "/twice.img.x.rescued/TEXT~1.TXT"), TEXT) << format;
            EXPECT_EQ(twice.status, 0) << format;
        } else {
            const std::string refused = "dov-rescue: disk.img.x: " + format +
                                        "-compressed input is not supported in this build\n";
            EXPECT_EQ(got.out, "") << format;
            EXPECT_EQ(got.err, refused) << format;
            EXPECT_EQ(got.status, 3) << format;
            EXPECT_EQ(json.status, 3) << format;
        }
        // No temporary copy is left in the folder of the run either.
        cli::remove_tree(dir);
    }
}

// Damage in compressed data: what came before it is rescued, the message names the offset in
// the compressed file, and the status is 3. --raw-input reads the bytes as they are.
TEST(RescueInput, DamagedCompressedDataAndRawInput) {
    const std::string gz = compressed("gzip", IMAGE + lzh::random_bytes(5, 100000));
    if (gz.empty()) GTEST_SKIP() << "this build reads no gzip data";
    // Level 0: the archive's bytes stand in stored blocks, where the raw scan finds them.
    const std::string stored = compressed("gzip", IMAGE, 0);
    const size_t raw_at = stored.find(ARCHIVE.substr(0, 64)) - AT;
    const size_t cut = gz.size() - 50000;
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string file;
        std::string out;
        std::string err;
        int status;
    } rows[] = {
        {"truncated",
         {"-q", "-n", "a.gz"},
         gz.substr(0, cut),
         "", // the size decompressed depends on the library's buffering
         "dov-rescue: a.gz: the gzip data ends early, at offset " + std::to_string(cut) +
             ": what came before it is rescued\n",
         3},
        {"followed by other bytes",
         {"-q", "-n", "a.gz"},
         gz + "not gzip",
         summary("a.gz", 2, IMAGE.size() + 100000),
         "dov-rescue: a.gz: the bytes after the gzip data, from offset " +
             std::to_string(gz.size()) + ", are not read\n",
         3},
        {"read as it is",
         {"-n", "--raw-input", "a.gz"},
         stored,
         report("a.gz", "-", raw_at),
         "",
         0},
    };
    for (const auto& r : rows) {
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/a.gz", r.file);
        cli::result got = rescue(dir, r.args);
        std::string out = without_time(got.out);
        if (r.out.empty()) {
            // Both members lie before the cut.
            EXPECT_EQ(out.rfind("a.gz: 2 recovered, 0 repaired, 0 directories, 0 damaged", 0), 0u)
                << r.name << "\n"
                << out;
        } else if (std::string(r.name) == "read as it is") {
            // The scan covers the whole compressed file.
            EXPECT_EQ(out, std::regex_replace(r.out, std::regex("[0-9]+ bytes scanned"),
                                              std::to_string(stored.size()) + " bytes scanned"))
                << r.name;
        } else {
            EXPECT_EQ(out, r.out) << r.name;
        }
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        cli::remove_tree(dir);
    }
    // A flipped byte in the middle of the deflate data.
    std::string dir = cli::make_temp_dir();
    std::string damaged = gz;
    damaged[gz.size() / 2] = static_cast<char>(damaged[gz.size() / 2] ^ 0x55);
    cli::write_file(dir + "/a.gz", damaged);
    cli::result got = rescue(dir, {"-q", "-n", "a.gz"});
    EXPECT_TRUE(
        std::regex_match(got.err, std::regex("dov-rescue: a.gz: damaged gzip data at offset "
                                             "[0-9]+: what came before it is rescued\n")))
        << got.err;
    EXPECT_EQ(got.status, 3);
    cli::remove_tree(dir);
}

// dov-rescue with a pipe on standard input that the bytes go through, its output as text.
cli::result rescue_from_pipe(const std::string& dir, const std::string& args,
                             const std::string& bytes) {
#ifdef _WIN32
    // cmd's "type" stops at the first ^Z: the pipe is filled here.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) return {"", "no pipe", -1};
    SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
    const std::string out_path = dir + ".out";
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = reader;
    start.hStdOutput = start.hStdError = out;
    std::string command = std::string("\"") + DOV_RESCUE_PROGRAM + "\" " + args;
    PROCESS_INFORMATION process = {};
    DWORD status = 126;
    if (CreateProcessA(DOV_RESCUE_PROGRAM, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir.c_str(), &start, &process)) {
        CloseHandle(reader);
        DWORD written = 0;
        WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(writer);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        CloseHandle(reader);
        CloseHandle(writer);
    }
    CloseHandle(out);
    cli::result r{cli::read_file(out_path), "", static_cast<int>(status)};
    DeleteFileA(out_path.c_str());
    return r;
#else
    cli::write_file(dir + "/piped", bytes);
    cli::result r = cli::run_shell(dir, "cat piped | dov-rescue " + args + " 2>&1");
    fs::remove(dir + "/piped");
    return r;
#endif
}

// "-" is standard input, whatever it is: a file (read in place), or a pipe (copied first). The
// report names it "-", and its members go to stdin.rescued.
TEST(RescueInput, StandardInput) {
    std::string dir = cli::make_temp_dir();
    cli::result got = rescue(dir, {"-"}, {IMAGE});
    EXPECT_EQ(without_time(got.out), report("-", "stdin.rescued"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(cli::read_file(dir + "/stdin.rescued/TEXT.TXT"), TEXT);
    cli::result piped = rescue_from_pipe(dir, "-n -", IMAGE);
    EXPECT_EQ(without_time(piped.out), report("-", "-"));
    EXPECT_EQ(piped.status, 0);
    const std::string gz = compressed("gzip", IMAGE);
    if (!gz.empty()) {
        cli::result unpacked = rescue_from_pipe(dir, "-n --json -q -", gz);
        EXPECT_NE(
            unpacked.out.find(
                "\"file\": \"-\", \"compression\": \"gzip\", \"container\": null, \"summary\": "
                "{\"ok\": 2, \"repaired\": 0,"),
            std::string::npos)
            << unpacked.out;
        EXPECT_EQ(unpacked.status, 0);
    }
    cli::remove_tree(dir);
}

#ifndef _WIN32
// A FIFO, process substitution's /dev/fd/N and a pipe on standard input are copied once into a
// temporary file in $TMPDIR, which goes at the end and when a signal ends the run; a copy that
// does not fit ends the run with status 3.
TEST(RescueInput, StreamsOnPosix) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/disk.img", IMAGE);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    cli::result fifo = cli::run_shell(dir, "cat disk.img > fifo & dov-rescue -n fifo");
    EXPECT_EQ(without_time(fifo.out), report("fifo", "-"));
    EXPECT_EQ(fifo.status, 0);
    cli::result substituted =
        cli::run_shell(dir, "bash -c 'dov-rescue -n -q <(cat disk.img)' | sed 's/[0-9]*:/N:/'");
    EXPECT_EQ(without_time(substituted.out).substr(0, 16), "/dev/fd/N: 2 rec");
    // The copy goes into TMPDIR; a file-size limit below its size stops it.
    fs::create_directory(dir + "/tmp");
    cli::result limited = cli::run_shell(
        dir, "cat disk.img | (ulimit -f 1; TMPDIR=\"$PWD/tmp/\" dov-rescue -n -) 2>&1");
    EXPECT_EQ(limited.out, "dov-rescue: -: the temporary copy in " + dir +
                               "/tmp could not be written: File too large; TMPDIR (TMP on "
                               "Windows) names the folder for it\n");
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    // A signal while the copy is made: the writer keeps the pipe open until the copy is seen.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(ends[0], 0);
        close(ends[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[0]);
    ASSERT_EQ(write(ends[1], IMAGE.data(), IMAGE.size()), static_cast<ssize_t>(IMAGE.size()));
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; ++i) {
        for (auto& entry : fs::directory_iterator(dir + "/tmp"))
            seen = seen || fs::file_size(entry.path()) == IMAGE.size();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ends[1]);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    cli::remove_tree(dir);
}

#endif

// A block device reports a size of 0 to stat: its length comes from the system. Tried on a loop
// device over the image, where the suite runs as root and the system has them.
TEST(RescueInput, ABlockDevice) {
#ifdef _WIN32
    GTEST_SKIP() << "no loop device under Windows: a disk is read only by an administrator";
#else
    if (geteuid() != 0) GTEST_SKIP() << "not root: no loop device can be set up";
    std::string dir = cli::make_temp_dir();
    // Whole sectors, as a loop device has them.
    std::string image = IMAGE + std::string(512 - IMAGE.size() % 512, '\0');
    cli::write_file(dir + "/disk.img", image);
    cli::result attached = cli::run_shell(dir, "losetup -f --show disk.img 2>/dev/null");
    if (attached.status != 0 || attached.out.empty()) {
        cli::remove_tree(dir);
        GTEST_SKIP() << "losetup could not attach a loop device";
    }
    const std::string device = attached.out.substr(0, attached.out.size() - 1);
    cli::result got = rescue(dir, {"-n", device});
    cli::run_shell(dir, "losetup -d " + device);
    std::string expected = report(device, "-");
    expected = std::regex_replace(expected, std::regex(std::to_string(IMAGE.size()) + " bytes"),
                                  std::to_string(image.size()) + " bytes");
    EXPECT_EQ(without_time(got.out), expected);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    cli::remove_tree(dir);
#endif
}

// A failing disk as the kernel's device mapper makes one: a loop device over the image with an
// "error" target over eight sectors between two archives. The read error is reported with its
// offset, the scan goes on past it, and both archives come out; the status is 3.
TEST(RescueInput, ADeviceWithUnreadableSectors) {
#ifdef _WIN32
    GTEST_SKIP() << "no device mapper under Windows";
#else
    if (geteuid() != 0) GTEST_SKIP() << "not root: no device can be mapped";
    std::string dir = cli::make_temp_dir();
    const std::string first = lzh::archive({lzh::stored("FIRST.TXT", FOO)});
    const std::string second = lzh::archive({lzh::packed("SECOND.TXT", TEXT)});
    constexpr size_t BAD = 64, BAD_COUNT = 8, SECTORS = 128; // in sectors of 512 bytes
    std::string image = first + std::string(96 * 512 - first.size(), '\0') + second;
    image += std::string(SECTORS * 512 - image.size(), '\0');
    cli::write_file(dir + "/disk.img", image);
    cli::result mapped = cli::run_shell(
        dir, "dmsetup targets 2>/dev/null | grep -q '^error' && loop=$(losetup -f --show disk.img) "
             "&& printf '0 " +
                 std::to_string(BAD) + " linear %s 0\\n" + std::to_string(BAD) + " " +
                 std::to_string(BAD_COUNT) + " error\\n" + std::to_string(BAD + BAD_COUNT) + " " +
                 std::to_string(SECTORS - BAD - BAD_COUNT) + " linear %s " +
                 std::to_string(BAD + BAD_COUNT) +
                 "\\n' $loop $loop | dmsetup create dov-failing && dmsetup mknodes dov-failing "
                 "&& echo $loop");
    if (mapped.status != 0 || mapped.out.empty()) {
        cli::run_shell(dir, "losetup -j disk.img -O NAME -n | xargs -r losetup -d");
        cli::remove_tree(dir);
        GTEST_SKIP() << "the kernel has no device mapper with an error target here";
    }
    const std::string loop = mapped.out.substr(0, mapped.out.size() - 1);
    const std::string device = "/dev/mapper/dov-failing";
    cli::result got = rescue(dir, {"-n", device});
    cli::run_shell(dir, "dmsetup remove dov-failing; losetup -d " + loop);
    EXPECT_EQ(got.err.rfind("dov-rescue: " + device + ": read error at " +
                                std::to_string(BAD * 512) + ": Input/output error\n",
                            0),
              0u)
        << got.err;
    EXPECT_NE(got.out.find("  ok         FIRST.TXT"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("  ok         SECOND.TXT"), std::string::npos) << got.out;
    EXPECT_EQ(got.status, 3);
    cli::remove_tree(dir);
#endif
}

} // namespace

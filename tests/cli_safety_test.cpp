// What scripts and shells really hand the program: closed standard descriptors, a file-size
// limit, signals while it waits for a key, standard output that cannot be written, archives
// past 2 GB, archive-name patterns built to make a matcher backtrack, and another user racing
// for an output name in a shared folder.
//
// A file-size limit and signals at the question on a terminal are POSIX matters, tested there
// alone: Windows has no per-process limit, and no pseudo-terminal or console that a test under
// Wine can type into.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"

namespace {

// The system's text for ERROR_NO_DATA, a write to a pipe that no one reads, as Wine words it.
const std::string WINDOWS_BROKEN_PIPE = "Pipe closed";

const std::string QUESTION = "\nfile exists; overwrite (y/n)? \a\n";

// A first member whose name holds a "Y": read as keys, the archive's own bytes would say yes.
const std::string YES_BAR =
    lzh::archive({lzh::stored("Y.TXT", "new"), lzh::stored("BAR.DOC", "bar")});

// On Windows the standard handles given to the program are null.
TEST(Safety, ClosedStandardDescriptorsAreNeverTakenByFiles) {
    for (int closed = 1; closed < 8; ++closed) {
        std::string redirect;
        if (closed & 1) redirect += " <&-";
        if (closed & 2) redirect += " >&-";
        if (closed & 4) redirect += " 2>&-";
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/a.lzh", YES_BAR);
        cli::write_file(dir + "/Y.TXT", "old");
        cli::options opts;
        opts.closed = closed;
        cli::result r = cli::run(dir, {"-e", "a"}, opts);
        const std::string shown = (closed & 2) ? ""
                                               : "\nExtracting archive a.lzh\n  Y.TXT --   BAR.DOC "
                                                 "-- extracted OK\n";
        EXPECT_EQ(r.out, shown) << redirect;
        EXPECT_EQ(r.status, 0) << redirect;
        EXPECT_EQ(r.err, (closed & 4) ? "" : QUESTION) << redirect;
        EXPECT_EQ(cli::read_file(dir + "/Y.TXT"), "old") << redirect << ": the end of input is no";
        EXPECT_EQ(cli::read_file(dir + "/BAR.DOC"), "bar") << redirect << ": the member alone";
        EXPECT_EQ(cli::read_file(dir + "/a.lzh"), YES_BAR) << redirect;
        cli::remove_tree(dir);
    }
}

#ifndef _WIN32
TEST(Safety, AFileSizeLimitFailsTheWriteAndTheRunGoesOn) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("BIG.BIN", std::string(20000, 'b')),
                                                  lzh::stored("BAR.DOC", "bar")}));
    // dash counts the limit in blocks of 512 bytes: 20 blocks hold half of BIG.BIN.
    cli::result r = cli::run_shell(dir, "ulimit -f 20; dov -e a; echo status $?");
    EXPECT_EQ(r.out,
              "\nExtracting archive a.lzh\n  BIG.BIN -- write error; disk full?\n  BAR.DOC -- "
              "extracted OK\n1 error detected\nstatus 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli::read_file(dir + "/BIG.BIN").size(), 10240u);
    EXPECT_EQ(cli::read_file(dir + "/BAR.DOC"), "bar");
    cli::remove_tree(dir);
}

#endif

// /dev/full on POSIX; on Windows, which has no device that is always full, a pipe whose reader
// has gone, a failure that Windows reports as any other.
TEST(Safety, StandardOutputThatCannotBeWrittenIsAnError) {
    const std::string good = lzh::archive({lzh::stored("FOO.TXT", "hello")});
    lzh::member bad = lzh::stored("BAD.TXT", "hello");
    bad.crc = 1;
    const std::string message = cli::posix_or_windows<std::string>(
        "dov: error writing standard output: No space left on device\n",
        "dov: error writing standard output: " + WINDOWS_BROKEN_PIPE + "\n");
    const struct {
        std::string archive;
        std::string err;
        int status;
    } rows[] = {{good, message, 1}, {lzh::archive({bad}), message, 2}};
    for (const auto& row : rows) {
        std::string dir = cli::make_temp_dir();
        cli::write_file(dir + "/a.lzh", row.archive);
        cli::options failing;
        failing.failing_output = true;
        cli::result r = cli::run(dir, {"-t", "a"}, failing);
        EXPECT_EQ(r.err, row.err) << row.status;
        EXPECT_EQ(r.status, row.status);
        cli::remove_tree(dir);
    }
#ifndef _WIN32
    // A reader that has gone ends the program as the signal does, with no message.
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", good);
    cli::result r = cli::run_shell(dir, "dov -l a | true; echo status $?");
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_EQ(r.err, "");
    cli::remove_tree(dir);
#endif
}

TEST(Safety, ArchiveNamePatternsMatchInLinearTime) {
    // With backtracking, each "*" multiplies the ways to split this name: minutes, not a moment.
    const std::string name(200, 'a');
    const std::string many = "*a*a*a*a*a*a*a*a*a*a*a*a*";
    const std::string archive = lzh::archive({lzh::stored("FOO.TXT", "hello")});
    const std::string listed = "\nListing archive " + name +
                               ".lzh\n  --rw-       5 /       5  15 Jun 89  13:45:30   FOO.TXT\n";
    // Wine's own search, which picks the names before the program's rules, looks for the
    // character behind a "*" as it stands, so a "?" there matches nothing (Windows' does).
    const std::string twisted = "*?a*?a*?a*?a*?a*?a*?a*.?z?";
    const bool wine = cli::under_wine();
    const cli::row rows[] = {
        {"no match",
         {many + "b"},
         {{name + ".lzh", archive}},
         "",
         "",
         "dov:  ERROR -- could not find any archive files matching '" + many + "b'.\n",
         255},
        {"a match",
         {many + ".lzh"},
         {{name + ".lzh", archive}},
         "",
         "\nListing archive " + name +
             ".lzh\n  --rw-       5 /       5  15 Jun 89  13:45:30   FOO.TXT\n",
         "",
         0},
        {"stars and question marks",
         {twisted},
         {{name + ".lzh", archive}},
         "",
         wine ? "" : listed,
         wine ? "dov:  ERROR -- could not find any archive files matching '" + twisted + "'.\n"
              : "",
         wine ? 255 : 0},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

#ifndef _WIN32
// Sends the signal to dov while it waits for the answer to its question on a pseudo-terminal.
void signal_at_the_question(int signal_number) {
    std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("FOO.TXT", "hello")}));
    cli::write_file(dir + "/FOO.TXT", "old");
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    struct termios before;
    tcgetattr(slave, &before);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(DOV_PROGRAM, "dov", "-e", "a", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The question is out once its bell has been written; the terminal is raw from just after.
    std::string seen;
    char c;
    while (seen.find('\a') == std::string::npos && read(master, &c, 1) == 1) seen += c;
    struct termios raw;
    for (int tries = 0; tries < 1000; ++tries) {
        tcgetattr(slave, &raw);
        if ((raw.c_lflag & ECHO) == 0) break;
        usleep(1000);
    }
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u) << "the key is being read";
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << "ends as the signal would";
    struct termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), before.c_lflag & (ECHO | ICANON));
    EXPECT_EQ(cli::read_file(dir + "/FOO.TXT"), "old");
    close(master);
    close(slave);
    cli::remove_tree(dir);
}

TEST(Safety, SignalsAtTheQuestionRestoreTheTerminal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        signal_at_the_question(sig);
    }
}
#endif

#ifndef _WIN32
// A second user keeps taking the output name in a folder that everyone may write into (mode
// 1777, as /tmp) while root extracts there, answering yes to every question. Each file that the
// user makes is at once renamed away, so that the name is free and taken by turns and the file
// itself stays as evidence: none of them may ever hold a byte of the member.
TEST(Safety, AnotherUsersFileIsNeverWrittenInto) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user's process";
    const struct passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    std::string dir = cli::make_temp_dir();
    chmod(dir.c_str(), 01777);
    cli::write_file(dir + "/a.lzh", lzh::archive({lzh::stored("FOO.TXT", "root's member")}));
    const std::string name = dir + "/FOO.TXT";
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t other = fork();
    if (other == 0) {
        close(started[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
        // Set after the change of user, which clears it: a test that fails ends this loop too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(1);
        for (unsigned long n = 0;; ++n) {
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0) continue;
            close(fd);
            rename(name.c_str(), (dir + "/theirs." + std::to_string(n)).c_str());
            if (started[1] >= 0 && write(started[1], "!", 1) == 1) {
                close(started[1]);
                started[1] = -1;
            }
        }
    }
    ASSERT_GT(other, 0);
    close(started[1]);
    char first;
    const bool racing = read(started[0], &first, 1) == 1;
    close(started[0]);
    EXPECT_TRUE(racing) << "the other user's process made no file";
    // Once dov has ended, every file of the other user is either written into or clean for good:
    // the clean ones go, so that the folder stays small.
    auto written_into = [&] {
        std::vector<std::string> found;
        DIR* d = opendir(dir.c_str());
        while (const dirent* e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_uid == uid && st.st_size > 0)
                found.push_back(e->d_name);
            else if (st.st_uid == uid || std::strcmp(e->d_name, "FOO.TXT") == 0)
                unlink(path.c_str()); // dov's own FOO.TXT goes too, to free the name again
        }
        closedir(d);
        return found;
    };
    const std::string yes(20, 'y');
#if defined(__SANITIZE_ADDRESS__)
    const int runs = 25; // a sanitized dov takes some 70 ms to start
#else
    const int runs = 100;
#endif
    for (int run = 0; racing && run < runs; ++run) {
        cli::result r = cli::run(dir, {"-e", "a"}, {yes});
        const std::vector<std::string> found = written_into();
        if (!found.empty()) {
            ADD_FAILURE() << "run " << run << ": " << found.front() << " holds "
                          << cli::read_file(dir + "/" + found.front()) << "\n"
                          << r.out;
            break;
        }
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    cli::remove_tree(dir);
}
#endif

TEST(Safety, ArchivesPast2GB) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "scans 3 GB; the plain build covers it";
#endif
    // A sparse file: the first member's data spans 2.5 GB of holes, the second lies behind it.
    const uint32_t huge = 0xA0000000u;
    lzh::member big = lzh::stored("BIG.BIN", "");
    big.packed_size = big.original_size = huge;
    big.crc = 0;
    const std::string first = lzh::header(big);
    const std::string second = lzh::archive({lzh::stored("B.TXT", "hello")});
    const uint64_t at = first.size() + uint64_t{huge};
    std::string dir = cli::make_temp_dir();
    {
        std::ofstream out(dir + "/big.lzh", std::ios::binary);
        out << first;
        out.seekp(static_cast<std::streamoff>(at)); // a hole up to the second member
        out << second;
        ASSERT_TRUE(out.good());
    }

    cli::result listed = cli::run(dir, {"big"});
    EXPECT_EQ(listed.out, "\nListing archive big.lzh\n  --rw--1610612736 /-1610612736  15 Jun 89  "
                          "13:45:30   BIG.BIN\n  --rw-       5 /       5  15 Jun 89  13:45:30   "
                          "B.TXT\n");
    cli::result tested = cli::run(dir, {"-t", "big", "B.TXT"});
    EXPECT_EQ(tested.out, "\nTesting archive big.lzh\n  B.TXT -- data OK\n0 errors detected\n");

    const std::string hdr = std::to_string(at), data = std::to_string(at + second.size() - 5);
    cli::result scanned = cli::run(dir, {"-s", "big"});
    EXPECT_NE(scanned.out.find("  @" + hdr + ",{" + data + " | " + data + "},5,0  B.TXT\n"),
              std::string::npos)
        << scanned.out;
    cli::result extracted = cli::run(dir, {"-e", "@" + hdr + "," + data + ",5,0,OUT.TXT", "big"});
    EXPECT_EQ(extracted.out, "\nExtracting archive big.lzh\n  OUT.TXT -- extracted OK\n");
    EXPECT_EQ(cli::read_file(dir + "/OUT.TXT"), "hello");
    cli::remove_tree(dir);
}

} // namespace

namespace {

TEST(Safety, ADirectoryEntryIsNoErrorButAMemberNotWrittenIs) {
    const std::string archive =
        lzh::archive({lzh::stored("DIR\\", ""), lzh::stored("DIR\\FOO.TXT", "hello")});
    const cli::row rows[] = {
        {"a directory entry is passed over",
         {"-e", "a"},
         {{"a.lzh", archive}},
         "",
         "\nExtracting archive a.lzh\n  DIR\\ -- could not create file ''\n  DIR\\FOO.TXT -- "
         "extracted OK\n",
         "",
         0},
        {"a directory in the member's place",
         {"-e", "a"},
         {{"a.lzh", archive}, {"FOO.TXT/x", ""}},
         "y",
         "\nExtracting archive a.lzh\n  DIR\\ -- could not create file ''\n  DIR\\FOO.TXT -- "
         "ycould not create file 'FOO.TXT'\n1 error detected\n",
         "\nfile exists; overwrite (y/n)? \a\n",
         1},
    };
    for (const cli::row& r : rows) cli::check_row(r);
}

} // namespace

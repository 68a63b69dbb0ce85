// The DFXML report: what the writer makes of any record validates against the schema of the
// shared folder beside the repository (with xmllint, where it is installed), and a run's report
// tells where each member lies and the digests of the files that the run wrote.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli.hpp"
#include "lzh_builder.hpp"
#include "rescue/dfxml.hpp"
#include "rescue/digest.hpp"
#include "rescue/text.hpp"

namespace {

namespace fs = std::filesystem;

cli::result rescue(const std::string& dir, const std::vector<std::string>& args) {
    return cli::run_program_at(DOV_RESCUE_PROGRAM, dir, args);
}

// Whether the shell finds xmllint (Wine's "where" finds no Linux program).
bool have_xmllint() {
    static const bool found = [] {
        const std::string dir = cli::make_temp_dir();
        const cli::result r =
            cli::run_shell(dir, cli::posix_or_windows("command -v xmllint", "where xmllint"));
        cli::remove_tree(dir);
        return r.status == 0 && !r.out.empty() && fs::exists(DOV_DFXML_SCHEMA);
    }();
    return found;
}

// xmllint's verdict on the report, which is empty when it validates.
std::string schema_errors(const std::string& dir, const std::string& report) {
    const cli::result r = cli::run_shell(dir, "xmllint --noout --schema '" +
                                                  std::string(DOV_DFXML_SCHEMA) + "' " + report);
    return r.status == 0 && r.err == report + " validates\n" ? "" : r.err + r.out;
}

std::string md5_hex(const std::string& bytes) {
    md5_context c;
    md5_init(&c);
    md5_update(&c, bytes.data(), bytes.size());
    uint8_t digest[16];
    md5_final(&c, digest);
    return hex_bytes(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string sha1_hex(const std::string& bytes) {
    sha1_context c;
    sha1_init(&c);
    sha1_update(&c, bytes.data(), bytes.size());
    uint8_t digest[20];
    sha1_final(&c, digest);
    return hex_bytes(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// The text of the first element of that name in xml (with these attributes, when given), "-"
// when there is none.
std::string element_text(const std::string& xml, const std::string& name,
                         const std::string& with = "") {
    std::smatch m;
    const std::string open = with.empty() ? "<" + name + "[^>]*>" : "<" + name + " " + with + ">";
    if (!std::regex_search(xml, m, std::regex(open + "([^<]*)</" + name + ">"))) return "-";
    return m[1];
}

// The attributes of the first element of that name, as written; "-" when there is none.
std::string attributes(const std::string& xml, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex("<" + name + " ([^>/]*)/>"))) return "-";
    return m[1];
}

std::vector<std::string> fileobjects(const std::string& xml) {
    std::vector<std::string> all;
    for (size_t at = 0; (at = xml.find("<fileobject>", at)) != std::string::npos;) {
        const size_t end = xml.find("</fileobject>", at);
        all.push_back(xml.substr(at, end - at));
        at = end;
    }
    return all;
}

dfxml_fileobject sample_fileobject() {
    dfxml_fileobject f{};
    f.filename = "out/TEXT.TXT";
    f.filesize = 20000;
    f.header_offset = 36;
    f.header_length = 32;
    f.data_offset = 68;
    f.data_length = 5941;
    f.original = 20000;
    f.hashed = true;
    for (int i = 0; i < 16; ++i) f.md5[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 20; ++i) f.sha1[i] = static_cast<uint8_t>(0xf0 + i);
    f.time_kind = TIME_DOS;
    f.dos_date = 0x12cf;
    f.dos_time = 0x6daf;
    f.status = "ok";
    f.method = "lh1";
    f.crc = 0x71ce;
    f.stored_name = "TEXT.TXT";
    f.name = "TEXT.TXT";
    return f;
}

// Names, reasons and command lines hold whatever a damaged file gives: markup, line ends,
// controls, characters that XML lacks and bytes that are not UTF-8; the report validates all
// the same, with each kind of record that the writer makes.
TEST(RescueDfxml, TheWriterMakesAValidReportWhateverTheText) {
    const std::string hostile = "<a&b>\"c'\td\re\nf\x01g\xef\xbf\xbfh\xff.TXT";
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/r.xml";
    dfxml_report r;
    ASSERT_TRUE(dfxml_open(&r, path,
                           {"dov-rescue",
                            "1.0",
                            "GCC 12",
                            {{"zlib", "1.2.13"}, {"x<y", "\x02"}},
                            "dov-rescue --dfxml=r.xml '" + hostile + "'",
                            1798761600},
                           {hostile, "-"}));
    dfxml_begin_image(&r, {hostile, 7000, "gzip", {hostile + ".E01", "d.E02"}});
    dfxml_fileobject damaged = sample_fileobject();
    damaged.filename = "out/" + hostile + ".damaged";
    damaged.status = "damaged";
    damaged.level = 2;
    damaged.has_os = true;
    damaged.os = 0xff;
    damaged.stored_name = hostile;
    damaged.name = hostile;
    damaged.reason = "read error at 100: " + hostile;
    damaged.time_kind = TIME_WINDOWS;
    damaged.windows_time = 126939964281234567;
    damaged.loose = {"out/" + hostile + ".damaged.1"};
    damaged.map = std::vector<byte_range>{
        {0, 100, BYTES_GOOD}, {100, 512, BYTES_LOST}, {612, 9, BYTES_SUSPECT}};
    dfxml_add_fileobject(&r, damaged);
    dfxml_fileobject directory = sample_fileobject();
    directory.directory = true;
    directory.filename = "out/DIR";
    directory.data_length = 0;
    directory.hashed = false;
    directory.map = std::vector<byte_range>{};
    dfxml_add_fileobject(&r, directory);
    dfxml_fileobject dry = sample_fileobject(); // nothing written: no file, no digests
    dry.filename = "";
    dry.hashed = false;
    dry.stored = true;
    dry.time_kind = TIME_UNIX;
    dry.unix_time = 613230330;
    dfxml_add_fileobject(&r, dry);
    dfxml_end_image(&r, "gzip data damaged at 12: " + hostile);
    dfxml_begin_image(&r, {"-", 0, "", {"-"}});
    dfxml_end_image(&r, "");
    ASSERT_TRUE(dfxml_close(&r, true));

    if (have_xmllint()) {
        EXPECT_EQ(schema_errors(dir, "r.xml"), "");
    }
    const std::string xml = cli::read_file(path);
    const std::string escaped = "&lt;a&amp;b&gt;&quot;c'&#9;d&#13;e&#10;f\xef\xbf\xbdg\xef\xbf\xbd"
                                "h\xef\xbf\xbd.TXT";
    EXPECT_NE(xml.find("<filename>out/" + escaped + ".damaged</filename>"), std::string::npos);
    EXPECT_NE(xml.find("<rescue:stored_name hex=\"" + hex_bytes(hostile) + "\">" + escaped),
              std::string::npos);
    EXPECT_EQ(element_text(xml, "mtime"), "2003-04-05T06:07:08.1234567Z");
    EXPECT_NE(xml.find("<rescue:range offset=\"100\" length=\"512\" state=\"lost\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("<library name=\"x&lt;y\" version=\"\xef\xbf\xbd\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<rescue:os id=\"255\"></rescue:os>"), std::string::npos);
    const std::vector<std::string> objects = fileobjects(xml);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(element_text(objects[1], "name_type"), "d");
    EXPECT_EQ(attributes(objects[1], "byte_run"), "-");
    EXPECT_EQ(attributes(objects[2], "byte_run"),
              "file_offset=\"0\" img_offset=\"68\" len=\"5941\"");
    EXPECT_EQ(element_text(objects[2], "filename") + element_text(objects[2], "hashdigest"), "--");
    // The temporary name is gone with the report's own in its place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    cli::remove_tree(dir);
}

// A report that exists is never replaced; one given up is removed.
TEST(RescueDfxml, TheReportFileOfItsOwn) {
    const std::string dir = cli::make_temp_dir();
    const std::string path = dir + "/r.xml";
    cli::write_file(path, "mine");
    dfxml_report r;
    EXPECT_FALSE(dfxml_open(&r, path, {}, {}));
    EXPECT_EQ(cli::read_file(path), "mine");
    fs::remove(path);
    ASSERT_TRUE(dfxml_open(&r, path, {}, {"a.img"}));
    EXPECT_TRUE(dfxml_close(&r, false));
    EXPECT_TRUE(fs::is_empty(dir));
    cli::remove_tree(dir);
}

// A damaged file with members around the damage, at offsets that no archive starts from.
struct image {
    std::string bytes;
    std::vector<size_t> at; // each member's header
};

image damaged_image(const std::vector<lzh::member>& members) {
    image i{lzh::random_bytes(9, 333), {}};
    for (const lzh::member& m : members) {
        i.at.push_back(i.bytes.size());
        i.bytes += lzh::archive({m});
    }
    return i;
}

// What the report says of each member, beside what the test knows of it and of what was written:
// the output, its size and digests, the status, the header's run and the data's.
TEST(RescueDfxml, TheReportOfARunAgreesWithTheFilesWritten) {
    std::string text; // text of many different bytes, so that any change to its code shows
    for (int i = 0; text.size() < 5000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const std::string noise = lzh::random_bytes(3, 800);
    const std::vector<lzh::member> members = {lzh::stored("FOO.TXT", "hello, world\n"),
                                              lzh::packed("TEXT.TXT", text),
                                              lzh::packed("NOISE.BIN", noise)};
    image file = damaged_image(members);
    const size_t text_data = file.at[1] + 24 + 8;
    file.bytes[text_data + 5] ^= 0x40; // TEXT.TXT damaged
    // And a level-2 header, with its OS id and a Unix time.
    const lzh::member unix_member = lzh::stored("UNIX.TXT", "from Unix\n");
    const std::string unix_header = lzh::header_at_level(unix_member, {});
    const size_t unix_at = file.bytes.size();
    file.bytes += unix_header + unix_member.data + std::string(1, '\0');
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/d.img", file.bytes);

    const cli::result got = rescue(dir, {"--json", "--dfxml=r.xml", "d.img"});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err, "");
    if (have_xmllint()) {
        EXPECT_EQ(schema_errors(dir, "r.xml"), "");
    }
    const std::string xml = cli::read_file(dir + "/r.xml");
    EXPECT_EQ(element_text(xml, "image_filename"), "d.img");
    EXPECT_NE(element_text(xml, "command_line").find(" --json --dfxml=r.xml d.img"),
              std::string::npos);
    EXPECT_EQ(element_text(xml, "rescue:size"), std::to_string(file.bytes.size()));

    std::string reported, expected;
    for (const std::string& f : fileobjects(xml))
        reported += element_text(f, "filename") + " " + element_text(f, "filesize") + " " +
                    element_text(f, "hashdigest", "type=\"md5\"") + " " +
                    element_text(f, "hashdigest", "type=\"sha1\"") + " " +
                    element_text(f, "rescue:status") + " " + attributes(f, "rescue:header") + " " +
                    attributes(f, "byte_run") + "\n";
    const char* outputs[] = {"FOO.TXT", "TEXT.TXT.damaged", "NOISE.BIN"};
    const char* statuses[] = {"ok", "damaged", "ok"};
    const size_t sizes[] = {13, text.size(), noise.size()};
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string name = "d.img.rescued/" + std::string(outputs[i]);
        const std::string written = cli::read_file(dir + "/" + name);
        const size_t header = 24 + members[i].name.size();
        const std::string run =
            std::string(i == 0 ? "file_offset=\"0\" " : "") + "img_offset=\"" +
            std::to_string(file.at[i] + header) + "\" len=\"" +
            std::to_string(members[i].data.size()) + "\"" +
            (i == 0 ? "" : " uncompressed_len=\"" + std::to_string(sizes[i]) + "\"");
        expected += name + " " + std::to_string(written.size()) + " " + md5_hex(written) + " " +
                    sha1_hex(written) + " " + statuses[i] + " img_offset=\"" +
                    std::to_string(file.at[i]) + "\" len=\"" + std::to_string(header) + "\" " +
                    run + "\n";
    }
    const std::string unix_written = cli::read_file(dir + "/d.img.rescued/UNIX.TXT");
    expected += "d.img.rescued/UNIX.TXT 10 " + md5_hex(unix_written) + " " +
                sha1_hex(unix_written) + " ok img_offset=\"" + std::to_string(unix_at) +
                "\" len=\"" + std::to_string(unix_header.size()) +
                "\" file_offset=\"0\" img_offset=\"" +
                std::to_string(unix_at + unix_header.size()) + "\" len=\"10\"\n";
    EXPECT_EQ(reported, expected);
    // The damaged member's map is the one that the JSON line gives.
    std::smatch json_map;
    ASSERT_TRUE(std::regex_search(got.out, json_map,
                                  std::regex("\"status\": \"damaged\".*\"map\": (\\[[^\n]*\\]), "
                                             "\"loose_runs\"")));
    std::string dfxml_map;
    const std::string damaged = fileobjects(xml)[1];
    const std::regex range(
        "<rescue:range offset=\"([0-9]+)\" length=\"([0-9]+)\" state=\"([a-z]+)\"/>");
    for (std::sregex_iterator r(damaged.begin(), damaged.end(), range), end; r != end; ++r)
        dfxml_map += std::string(dfxml_map.empty() ? "[" : ", ") + "[" + (*r)[1].str() + ", " +
                     (*r)[2].str() + ", \"" + (*r)[3].str() + "\"]";
    EXPECT_EQ(dfxml_map + "]", json_map[1].str());
    const std::string last = fileobjects(xml).back();
    EXPECT_EQ(element_text(last, "mtime") + " " + element_text(last, "rescue:level") + " " +
                  element_text(last, "rescue:os", "id=\"85\""),
              "1989-06-07T13:45:30Z 2 U");

    // A dry run writes nothing, and its report tells the same members without outputs.
    const cli::result dry = rescue(dir, {"-q", "-n", "--dfxml=dry.xml", "d.img"});
    EXPECT_EQ(dry.status, 1);
    if (have_xmllint()) {
        EXPECT_EQ(schema_errors(dir, "dry.xml"), "");
    }
    const std::vector<std::string> objects = fileobjects(cli::read_file(dir + "/dry.xml"));
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(element_text(objects[0], "filename") + element_text(objects[0], "hashdigest") +
                  element_text(objects[0], "filesize"),
              "--13");
    cli::remove_tree(dir);
}

// A file whose LFs a text-mode transfer made CR LF is read without the CRs, but its report gives
// the runs of the file as it is, the CRs within them counted, and the members as repaired.
TEST(RescueDfxml, ATransferredFileHasTheRunsOfTheFileAsItIs) {
    const std::vector<lzh::member> members = {lzh::stored("A.TXT", "one\ntwo\n"),
                                              lzh::stored("B.TXT", "x\n\n\ny")};
    const std::string sound = lzh::archive(members);
    std::string sent;
    std::vector<size_t> where; // the offset in the sent file of each offset of the sound one
    for (char c : sound + '\0') {
        where.push_back(sent.size());
        if (c == '\n') sent += '\r';
        sent += c;
    }
    sent.pop_back();
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/sent.lzh", sent);
    const cli::result got = rescue(dir, {"-q", "--dfxml=r.xml", "sent.lzh"});
    EXPECT_EQ(got.status, 0) << got.err;
    if (have_xmllint()) {
        EXPECT_EQ(schema_errors(dir, "r.xml"), "");
    }
    const std::string xml = cli::read_file(dir + "/r.xml");
    EXPECT_EQ(element_text(xml, "rescue:size"), std::to_string(sent.size()));
    std::string reported, expected;
    for (const std::string& f : fileobjects(xml))
        reported += element_text(f, "rescue:status") + " " + attributes(f, "rescue:header") + " " +
                    attributes(f, "byte_run") + "\n";
    for (size_t i = 0, at = 0; i < members.size(); ++i) {
        const size_t data = at + 24 + members[i].name.size(), end = data + members[i].data.size();
        expected += "repaired img_offset=\"" + std::to_string(where[at]) + "\" len=\"" +
                    std::to_string(where[data] - where[at]) + "\" file_offset=\"0\" img_offset=\"" +
                    std::to_string(where[data]) + "\" len=\"" +
                    std::to_string(where[end] - where[data]) + "\"\n";
        at = end;
    }
    EXPECT_EQ(reported, expected);

    // The opposite transfer dropped the CR of each CR LF: the run is the data the file holds,
    // short of the CRs that the repair put back.
    std::string binary = lzh::random_bytes(47, 3000);
    for (size_t at : {100, 2000}) binary.replace(at, 2, "\r\n");
    // A member after it, so that the image holds more than the first one's data.
    const std::string stored =
        lzh::archive({lzh::stored("S.BIN", binary), lzh::stored("T.TXT", "t")});
    std::string dropped;
    for (size_t i = 0; i < stored.size(); ++i)
        if (!(stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n'))
            dropped += stored[i];
    cli::write_file(dir + "/dropped.lzh", dropped);
    EXPECT_EQ(rescue(dir, {"-q", "--dfxml=dropped.xml", "dropped.lzh"}).status, 0);
    const std::string repaired = fileobjects(cli::read_file(dir + "/dropped.xml")).at(0);
    EXPECT_EQ(element_text(repaired, "rescue:status") + " " + element_text(repaired, "filesize") +
                  " " + element_text(repaired, "hashdigest", "type=\"md5\"") + " " +
                  attributes(repaired, "byte_run"),
              "repaired 3000 " + md5_hex(binary) +
                  " file_offset=\"0\" img_offset=\"29\" len=\"2998\"");
    cli::remove_tree(dir);
}

// The report is made before the scan and refused as the rebuilt archive is; when the run ends
// before it begins, its temporary file goes too.
TEST(RescueDfxml, AReportThatExistsEndsTheRunBeforeTheScan) {
    const std::string archive = lzh::archive({lzh::stored("A.TXT", "a")});
    const struct {
        const char* name;
        std::vector<std::string> args;
        cli::files given;
        std::string err;
    } rows[] = {
        {"the report exists",
         {"--dfxml=r.xml", "a.lzh"},
         {{"a.lzh", archive}, {"r.xml", "mine"}},
         "dov-rescue: r.xml: File exists\n"},
        {"the rebuilt archive exists",
         {"--dfxml=r.xml", "--rebuild=c.lzh", "a.lzh"},
         {{"a.lzh", archive}, {"c.lzh", "mine"}},
         "dov-rescue: c.lzh: File exists\n"},
    };
    for (const auto& row : rows) {
        const std::string dir = cli::make_temp_dir();
        for (const auto& [name, bytes] : row.given) cli::write_file(dir + "/" + name, bytes);
        const cli::result got = rescue(dir, row.args);
        EXPECT_EQ(got.status, 3) << row.name;
        EXPECT_EQ(got.err, row.err) << row.name;
        size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            ++entries;
            const std::string name = entry.path().filename().string();
            ASSERT_NE(cli::file_named(row.given, name), nullptr) << row.name << ": " << name;
            EXPECT_EQ(cli::read_file(entry.path().string()), *cli::file_named(row.given, name));
        }
        EXPECT_EQ(entries, row.given.size()) << row.name;
        cli::remove_tree(dir);
    }
}

// A report that cannot be written whole is not left at all, and the run ends with status 3; the
// members that fit are written all the same.
TEST(RescueDfxml, AReportThatCannotBeWrittenIsRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit for a process";
#else
    std::vector<lzh::member> members;
    for (int i = 0; i < 20; ++i) members.push_back(lzh::stored("M" + std::to_string(i), "x\n"));
    const std::string dir = cli::make_temp_dir();
    cli::write_file(dir + "/a.lzh", lzh::archive(members));
    cli::options limited;
    limited.file_size_limit = 4000; // each member fits, the report of twenty does not
    const cli::result got =
        cli::run_program_at(DOV_RESCUE_PROGRAM, dir, {"-q", "--dfxml=r.xml", "a.lzh"}, limited);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err, "dov-rescue: r.xml: File too large\n");
    std::string left;
    for (const auto& entry : fs::directory_iterator(dir))
        left += entry.path().filename().string() + " ";
    EXPECT_EQ(left.find("r.xml"), std::string::npos) << left;
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir + "/a.lzh.rescued"), fs::directory_iterator{}),
        20);
    cli::remove_tree(dir);
#endif
}

// A signal that ends the run while a member is decoded takes the report's temporary file along
// with the member's. (Windows' Ctrl-C is the rescue tests' own; the slot is the same.)
TEST(RescueDfxml, NoReportOutlivesASignal) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    const std::string dir = cli::make_temp_dir();
    // A stored member of 1 GB in a sparse file takes long enough to copy.
    lzh::member big = lzh::stored("BIG.DAT", "");
    big.packed_size = big.original_size = 1 << 30;
    big.crc = 0;
    const std::string header = lzh::header(big);
    {
        std::ofstream out(dir + "/big.img", std::ios::binary);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
    }
    fs::resize_file(dir + "/big.img", header.size() + (1u << 30));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(DOV_RESCUE_PROGRAM, DOV_RESCUE_PROGRAM, "--dfxml=r.xml", "big.img",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool decoding = false; // the member's temporary file is there, and so the report's
    for (int i = 0; i < 5000 && !decoding; ++i) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir + "/big.img.rescued", ignored))
            decoding = decoding || entry.path().extension() == ".tmp";
        if (!decoding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(decoding);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "big.img ");
    cli::remove_tree(dir);
#endif
}

} // namespace

#include "rescue/dfxml.hpp"

#include <cstdio>

#include "platform/platform.hpp"
#include "rescue/member.hpp"
#include "rescue/output.hpp"
#include "rescue/report.hpp"
#include "rescue/text.hpp"

namespace {

// Text is written once this much has gathered, and at the end.
constexpr size_t WRITE_SIZE = 1 << 16;
// xs:dateTime's years have four digits here: a header's time past them is no time at all.
constexpr int64_t FIRST_SECOND = -62135596800; // 0001-01-01T00:00:00Z
constexpr int64_t LAST_SECOND = 253402300799;  // 9999-12-31T23:59:59Z
// A FILETIME counts 100 ns from 1601; 1970 is 11644473600 s later.
constexpr int64_t WINDOWS_EPOCH = 11644473600;
constexpr uint64_t TICKS_PER_SECOND = 10000000;

void write_pending(dfxml_report* r) {
    if (r->failed || r->pending.empty()) return;
    const auto count = static_cast<int32_t>(r->pending.size());
    if (write_file(r->handle, r->pending.data(), static_cast<uint32_t>(count)) != count) {
        report_error(r->name, platform_error);
        r->failed = true;
    }
    r->pending.clear();
}

// After a write has failed nothing gathers: the report is lost, and a run of many members must not
// hold the rest of it in memory.
void add_text(dfxml_report* r, const std::string& text) {
    if (r->handle < 0 || r->failed) return;
    r->pending += text;
    if (r->pending.size() >= WRITE_SIZE) write_pending(r);
}

std::string element(const char* indent, const char* name, const std::string& text) {
    return std::string(indent) + "<" + name + ">" + xml_text(text) + "</" + name + ">\n";
}

std::string number(uint64_t n) {
    return std::to_string(n);
}

std::string attribute(const char* name, uint64_t value) {
    return std::string(" ") + name + "=\"" + number(value) + "\"";
}

std::string creator_text(const dfxml_creator& c) {
    std::string out = "  <creator>\n";
    out += element("    ", "program", c.program);
    out += element("    ", "version", c.version);
    out += "    <build_environment>\n";
    out += element("      ", "compiler", c.compiler);
    for (const dfxml_library& library : c.libraries)
        out += "      <library name=\"" + xml_text(library.name) + "\" version=\"" +
               xml_text(library.version) + "\"/>\n";
    out += "    </build_environment>\n";
    out += "    <execution_environment>\n";
    out += element("      ", "command_line", c.command_line);
    if (c.start_time >= FIRST_SECOND && c.start_time <= LAST_SECOND)
        out += element("      ", "start_time", utc_date_text(c.start_time));
    out += "    </execution_environment>\n";
    return out + "  </creator>\n";
}

} // namespace

std::string dfxml_mtime_text(const dfxml_fileobject& f) {
    const char* open = "      <mtime>";
    std::string text;
    if (f.time_kind == TIME_DOS) {
        open = "      <mtime prec=\"2\">";
        text = dos_date_text(f.dos_date, f.dos_time);
    } else if (f.time_kind == TIME_UNIX) {
        if (f.unix_time >= FIRST_SECOND && f.unix_time <= LAST_SECOND)
            text = utc_date_text(f.unix_time);
    } else if (f.time_kind == TIME_WINDOWS) {
        const auto seconds =
            static_cast<int64_t>(f.windows_time / TICKS_PER_SECOND) - WINDOWS_EPOCH;
        const uint64_t ticks = f.windows_time % TICKS_PER_SECOND;
        if (seconds <= LAST_SECOND) {
            text = utc_date_text(seconds);
            if (ticks != 0) {
                std::string fraction = std::to_string(ticks + TICKS_PER_SECOND).substr(1);
                while (fraction.back() == '0') fraction.pop_back();
                text.insert(text.size() - 1, "." + fraction);
            }
        }
    }
    return text.empty() ? "" : open + text + "</mtime>\n";
}

namespace {

std::string image_text(const dfxml_image& image) {
    std::string out = "    <rescue:image>\n";
    out += element("      ", "rescue:name", image.name);
    out += element("      ", "rescue:size", number(image.size));
    if (!image.compression.empty())
        out += element("      ", "rescue:compression", image.compression);
    for (const std::string& piece : image.pieces) out += element("      ", "rescue:piece", piece);
    return out + "    </rescue:image>\n";
}

std::string fileobject_text(const dfxml_fileobject& f) {
    std::string out = "    <fileobject>\n";
    if (!f.filename.empty()) out += element("      ", "filename", f.filename);
    out += element("      ", "name_type", f.directory ? "d" : "r");
    if (!f.directory) out += element("      ", "filesize", number(f.filesize));
    out += dfxml_mtime_text(f);
    if (f.data_length > 0) {
        // Stored data is the output itself, from its first byte; packed data only becomes it.
        out += "      <byte_runs>\n        <byte_run" +
               (f.stored ? std::string(" file_offset=\"0\"") : std::string()) +
               attribute("img_offset", f.data_offset) + attribute("len", f.data_length) +
               (f.stored ? std::string() : attribute("uncompressed_len", f.original)) +
               "/>\n      </byte_runs>\n";
    }
    if (f.hashed) {
        out += "      <hashdigest type=\"md5\">" +
               hex_bytes(std::string(reinterpret_cast<const char*>(f.md5), sizeof f.md5)) +
               "</hashdigest>\n";
        out += "      <hashdigest type=\"sha1\">" +
               hex_bytes(std::string(reinterpret_cast<const char*>(f.sha1), sizeof f.sha1)) +
               "</hashdigest>\n";
    }
    out += element("      ", "rescue:status", f.status);
    out += element("      ", "rescue:method", f.method);
    out += element("      ", "rescue:level", number(f.level));
    // The id as a number, which every id has, and as the letter that most are.
    if (f.has_os)
        out +=
            "      <rescue:os" + attribute("id", f.os) + ">" +
            (f.os >= 0x20 && f.os < 0x7F ? xml_text(std::string(1, static_cast<char>(f.os))) : "") +
            "</rescue:os>\n";
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", static_cast<unsigned>(f.crc));
    out += element("      ", "rescue:crc", crc);
    out += "      <rescue:stored_name hex=\"" + hex_bytes(f.stored_name) + "\">" +
           xml_text(f.name) + "</rescue:stored_name>\n";
    // The header is no part of the output, so its run is not among the byte_runs, whose
    // concatenation a reader may take for the file's bytes.
    out += "      <rescue:header" + attribute("img_offset", f.header_offset) +
           attribute("len", f.header_length) + "/>\n";
    if (!f.reason.empty()) out += element("      ", "rescue:reason", f.reason);
    if (f.map) {
        out += "      <rescue:map>\n";
        for (const byte_range& range : *f.map)
            out += "        <rescue:range" + attribute("offset", range.offset) +
                   attribute("length", range.length) + " state=\"" + byte_state_name(range.state) +
                   "\"/>\n";
        out += "      </rescue:map>\n";
    }
    for (const std::string& path : f.loose) out += element("      ", "rescue:loose", path);
    return out + "    </fileobject>\n";
}

} // namespace

bool dfxml_open(dfxml_report* r, const std::string& path, const dfxml_creator& creator,
                const std::vector<std::string>& images) {
    *r = dfxml_report{};
    if (file_exists(path.c_str()) == 0) {
        report_error(path, PLATFORM_EXISTS);
        return false;
    }
    r->name = path;
    // Errors name the report the user asked for, never its temporary.
    r->handle = create_watched(FOLDER_CURRENT, SLOT_REPORT, path + ".", ".part", &r->temporary);
    if (r->handle < 0) {
        report_error(path, platform_error);
        return false;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<dfxml xmlns=\"http://www.forensicswiki.org/wiki/"
                      "Category:Digital_Forensics_XML\"\n"
                      "       xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                      "       xmlns:rescue=\"" +
                      std::string(DFXML_RESCUE_NAMESPACE) +
                      "\"\n"
                      "       version=\"2.0.0-beta.0\">\n"
                      "  <metadata>\n"
                      "    <dc:type>Recovery Report</dc:type>\n"
                      "  </metadata>\n";
    out += creator_text(creator);
    out += "  <source>\n";
    for (const std::string& image : images) out += element("    ", "image_filename", image);
    out += "  </source>\n";
    add_text(r, out);
    return true;
}

void dfxml_begin_image(dfxml_report* r, const dfxml_image& image) {
    add_text(r, "  <diskimageobject>\n" + image_text(image));
}

void dfxml_add_fileobject(dfxml_report* r, const dfxml_fileobject& f) {
    if (r->handle >= 0 && !r->failed) add_text(r, fileobject_text(f));
}

void dfxml_end_image(dfxml_report* r, const std::string& error) {
    add_text(r, (error.empty() ? "" : element("    ", "error", error)) + "  </diskimageobject>\n");
}

bool dfxml_close(dfxml_report* r, bool keep) {
    if (r->handle < 0) return true;
    add_text(r, "</dfxml>\n");
    write_pending(r);
    close_file(r->handle);
    r->handle = -1;
    if (keep && !r->failed &&
        rename_new(FOLDER_CURRENT, r->temporary.c_str(), FOLDER_CURRENT, r->name.c_str()) != 0) {
        report_error(r->name, platform_error);
        r->failed = true;
    }
    if (!keep || r->failed) remove_entry(FOLDER_CURRENT, r->temporary.c_str());
    watch_temporary(SLOT_REPORT, FOLDER_CURRENT, nullptr);
    return !r->failed;
}

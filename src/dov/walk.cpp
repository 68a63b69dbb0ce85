/*
 * Steps through an archive from header to header, listing each selected member or passing it to
 * process_member, and counts the errors. The packed size in each header leads to the next one, so
 * the file position is set anew after a member whatever its handling has read. Recovery values
 * steer the first member only and are then cleared in the shared recovery_spec.
 */
#include "dov/walk.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "dov/member.hpp"
#include "dov/messages.hpp"
#include "dov/select.hpp"
#include "platform/platform.hpp"

namespace {

// Has 16 entries because the month field is four bits wide, so a damaged date still indexes inside
// the table.
constexpr const char* MONTH_NAMES[16] = {"0??", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                         "Aug", "Sep", "Oct", "Nov", "Dec", "13?", "14?", "15?"};

uint8_t header_record[HEADER_RECORD_SIZE];

// The count stops at its largest value instead of wrapping round to a negative one.
int16_t add_errors(int16_t count, int16_t more) {
    // The sum is formed in int, so the comparison cannot overflow: 32767 plus 1 stays 32767.
    return static_cast<int16_t>(count > INT16_MAX - more ? INT16_MAX : count + more);
}

void print_headline() {
    std::string path = visible(archive_path.c_str());
    switch (run_mode & MODE_BITS) {
    case MODE_EXTRACT:
        print(MSG_EXTRACTING, path.c_str());
        break;
    case MODE_LIST:
        print(MSG_LISTING, path.c_str());
        break;
    // Only test mode arrives here, since scan mode is sent to scan_archive instead of the walk.
    default:
        print(MSG_TESTING, path.c_str());
        break;
    }
}

} // namespace

void print_listing_line(const member_header& m) {
    // DOS packed fields: 0x1A21 is day 1, month 1 and year 13 after 1980, shown as "1 Jan 93". The
    // remainder by 100 turns 2000 into "00". Seconds are stored halved.
    unsigned date = m.file_date;
    unsigned time = m.file_time;
    print(MSG_LISTING_LINE, m.sum_ok ? ' ' : '?', (m.attributes & 0x04) ? 's' : '-',
          (m.attributes & 0x02) ? 'h' : '-', (m.attributes & 0x01) ? '-' : 'w',
          (m.attributes & 0x20) ? '-' : 'a', static_cast<long>(m.original_size),
          static_cast<long>(m.packed_size), static_cast<int>(date & 0x1F),
          MONTH_NAMES[(date >> 5) & 0x0F], static_cast<int>(((date >> 9) + 80) % 100),
          static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 0x3F),
          static_cast<int>((time & 0x1F) * 2), visible(m.stored_name).c_str());
}

int16_t walk_archive(int16_t handle, const pattern_node* patterns) {
    print_headline();
    int16_t error_count = 0;
    // Offsets from the start of the archive are unsigned 32-bit: members past 2 GB are reached.
    if (recovery_spec.hdr != -1)
        seek_file(handle, static_cast<uint32_t>(recovery_spec.hdr), SEEK_FROM_START);
    for (;;) {
        if (at_eof(handle) != 0) break;
        uint8_t h;
        if (read_file(handle, &h, 1) != 1) break;
        // At a recovery header offset the byte is taken as a header size whatever it is.
        bool forced = recovery_spec.hdr != -1;
        if (!forced) {
            // Zero bytes between members are stepped over one at a time and do not end the walk.
            if (h == 0) continue;
            if (h < MIN_HEADER_SIZE || h > MAX_HEADER_SIZE) {
                print(MSG_INVALID_HEADER);
                error_count = add_errors(error_count, 1);
                break;
            }
        }
        // Needed for a forced header, whose size byte may be up to 255; the read below would
        // otherwise run past header_record.
        if (h > MAX_HEADER_SIZE) h = MAX_HEADER_SIZE;

        // A forced header may be cut short by the end of the file; clearing makes its missing
        // bytes zero instead of leftovers from the previous member.
        std::memset(header_record, 0, sizeof header_record);
        header_record[0] = h;
        // The header is h + 2 bytes long and its first byte has been read already.
        if (read_file(handle, header_record + 1, h + 1u) != h + 1 && !forced) {
            print(MSG_HEADER_EOF);
            error_count = add_errors(error_count, 1);
            break;
        }
        member_header m = decode_member_header(header_record, h);
        auto after_header = static_cast<uint32_t>(tell_file(handle));
        // Unsigned, so an absurd size wraps visibly: 1000 plus 0xFFFFFF00 gives 744, which is
        // below after_header, and the seek to it is left out.
        uint32_t next_header_pos = after_header + static_cast<uint32_t>(m.packed_size);

        // A recovery name replaces the stored one, so the patterns are not consulted.
        if (recovery_spec.name[0] != '\0' || member_selected(m.stored_name, patterns)) {
            if ((run_mode & MODE_BITS) == MODE_LIST)
                print_listing_line(m);
            else
                error_count = add_errors(error_count, process_member(handle, m));
        }

        // A position that wrapped around 2^32 is refused like a negative one, so the walk never
        // goes back to a header that it has read.
        if (recovery_spec.data != -1)
            seek_file(handle, -1, SEEK_FROM_CURRENT);
        else if (next_header_pos >= after_header)
            seek_file(handle, next_header_pos, SEEK_FROM_START);

        // Must wait until process_member and the seek above have used the values. From here on
        // headers are checked normally, and a given name ends the walk after this one member.
        recovery_spec.hdr = recovery_spec.data = recovery_spec.size = -1;
        recovery_spec.type = -1;
        if (recovery_spec.name[0] != '\0') break;
    }
    // Listing and extraction stay silent about errors when there are none; a test reports the
    // count even if it is 0.
    if ((run_mode & MODE_BITS) == MODE_TEST || error_count != 0)
        print(MSG_SUMMARY, error_count, error_count == 1 ? "" : "s");
    return error_count;
}

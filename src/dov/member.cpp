#include "dov/member.hpp"

#include <cstring>
#include <string>

#include "LZHUF/expand.hpp"
#include "LZHUF/sink.hpp"
#include "addbfcrc/addbfcrc.hpp"
#include "dov/messages.hpp"
#include "dov/run.hpp"
#include "platform/platform.hpp"

namespace {

bool testing() {
    return (run_mode & MODE_TEST) != 0;
}

int16_t verdict(uint16_t stored_crc) {
    if (stored_crc == crc_accum) {
        print(MSG_OK, testing() ? "data" : "extracted");
        return 0;
    }
    print(MSG_CRC_ERROR, testing() ? "data" : "extracted with");
    return 1;
}

// Asks until "Y" or "N"; when no key can be read the answer is "N", so it never asks forever.
bool overwrite_agreed() {
    for (;;) {
        print_error(MSG_OVERWRITE);
        int key = read_key();
        print_error("\n");
        if (key < 0) return false;
        if (key >= 'a' && key <= 'z') key -= 32;
        if (key == 'N') return false;
        if (key == 'Y') return true;
    }
}

} // namespace

int16_t copy_stored(int16_t archive, uint32_t size, uint16_t stored_crc, int16_t output) {
    uint64_t copied;
    switch (copy_stored_data(archive, size, output, false, &copied)) {
    case COPY_SHORT_READ:
        print(MSG_DATA_EOF);
        return 1;
    case COPY_WRITE_FAILED:
        print(MSG_WRITE_ERROR);
        return 1;
    default:
        return verdict(stored_crc);
    }
}

int16_t expand_lzhuf(int16_t archive, uint32_t /*packed_size*/, uint32_t original_size,
                     uint16_t stored_crc, int16_t output) {
    start_expansion(archive, output, original_size);
    if (expand_stream() != 0) {
        print(MSG_WRITE_ERROR);
        return 1;
    }
    return verdict(stored_crc);
}

int16_t process_member(int16_t archive, const member_header& m) {
    const bool named = recovery_spec.name[0] != '\0';
    print(MSG_MEMBER, visible(named ? recovery_spec.name : m.stored_name).c_str());
    int16_t errors = 0;
    int16_t output = 0;
    if (testing()) {
        if (!m.sum_ok) {
            print(MSG_BAD_HEADER);
            ++errors;
        }
    } else {
        // Every member goes into the current directory under its bare name.
        std::string output_name = named ? recovery_spec.name : stored_file_part(m.stored_name);
        // The file is always created new. A name that someone else takes between the look and
        // the create (or between a yes and the create) is no consent: it is asked about as any
        // file that was there, and only a yes for it replaces it.
        bool taken = file_exists(output_name.c_str()) == 0;
        for (;;) {
            if (taken && !overwrite_agreed()) return 0;
            output =
                taken ? replace_output(output_name.c_str()) : create_output(output_name.c_str());
            if (output >= 0 || platform_error != PLATFORM_EXISTS) break;
            taken = true;
        }
        if (output < 0) {
            print(platform_error == PLATFORM_EACCES ? MSG_FILE_LOCKED : MSG_NOT_CREATED,
                  visible(output_name.c_str()).c_str());
            // Nothing of the member was written, so the run must not look like a success; a
            // directory entry, which has no file part to write, is passed over as always.
            return output_name.empty() ? 0 : 1;
        }
    }

    // Offsets from the start of the archive are unsigned: a member past 2 GB is reached.
    if (recovery_spec.data != -1)
        seek_file(archive, static_cast<uint32_t>(recovery_spec.data), SEEK_FROM_START);
    auto packed = static_cast<uint32_t>(m.packed_size);
    auto original = static_cast<uint32_t>(m.original_size);
    if (recovery_spec.size != -1) packed = original = static_cast<uint32_t>(recovery_spec.size);

    const int16_t type = recovery_spec.type;
    if (type == 0 || std::memcmp(m.method, "-lh0-", 5) == 0) {
        errors = static_cast<int16_t>(errors + copy_stored(archive, original, m.data_crc, output));
    } else if (type == 1 || std::memcmp(m.method, "-lh1-", 5) == 0) {
        errors = static_cast<int16_t>(errors +
                                      expand_lzhuf(archive, packed, original, m.data_crc, output));
    } else {
        print(MSG_UNKNOWN_METHOD);
        ++errors;
    }
    if (output > 0) close_file(output);
    return errors;
}

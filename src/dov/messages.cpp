/*
 * Copies a text, showing control bytes as '?' and leaving bytes from 0x80 up alone.
 */
#include "dov/messages.hpp"

std::string visible(const char* text) {
    std::string shown(text);
    for (char& c : shown) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}

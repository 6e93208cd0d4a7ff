/*
 * Escapes text byte by byte so that it stays on one line, and formats numbers in hexadecimal.
 */
#include "text_output.h"

#include <cinttypes>
#include <cstdio>

namespace kivo::dfutool {

std::string printable(const std::string& text, NonAscii nonAscii)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fail the 0x20 test under
    // Keep.
    for (unsigned char c : text) {
        const bool plain = c >= 0x20 && c != 0x7F && c != '"' && c != '\\' && (c < 0x80 || nonAscii == NonAscii::Keep);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string hex(std::uint32_t value, int digits)
{
    // hex(0x1F, 4) gives "0x001F".
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*" PRIX32, digits, value);
    return text;
}

} // namespace kivo::dfutool

// Texts from files, devices and the command line made safe to print on one
// line, and numbers in the tool's hexadecimal form.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::dfutool {

// What printable() does with bytes from 0x80 up.
enum class NonAscii {
    Escape, // arbitrary bytes (names inside a .dfu file)
    Keep,   // UTF-8 text (device strings, decoded from UTF-16)
};

// Control characters, DEL, '"' and '\' (and, with Escape, every byte from
// 0x80 up) written as \xNN.
std::string printable(const std::string& text, NonAscii nonAscii);

// "0x" and `digits` upper-case hexadecimal digits (more when needed).
std::string hex(std::uint32_t value, int digits);

} // namespace kivo::dfutool

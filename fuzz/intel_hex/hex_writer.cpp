/*
 * Turns runs of bytes into Intel HEX text, in the order given. Data records carry only the low 16
 * address bits, so a type 4 record goes in front whenever the high 16 bits change, and that state
 * carries over from run to run. An end-of-file record closes the text, even without runs.
 */
#include "hex_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kivo::fuzz {

namespace {

void appendRecord(std::string& text, std::uint8_t type, std::uint16_t offset, const std::uint8_t* data,
                  std::size_t length)
{
    char field[3];
    auto put = [&](std::uint8_t byte) {
        std::snprintf(field, sizeof field, "%02X", byte);
        text += field;
    };
    std::uint8_t sum = static_cast<std::uint8_t>(length + (offset >> 8) + (offset & 0xFF) + type);
    text += ':';
    put(static_cast<std::uint8_t>(length));
    put(static_cast<std::uint8_t>(offset >> 8));
    put(static_cast<std::uint8_t>(offset & 0xFF));
    put(type);
    for (std::size_t i = 0; i < length; ++i) {
        put(data[i]);
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    // Makes all bytes of the record add up to 0 modulo 256: the end-of-file record sums to 1, so
    // it reads :00000001FF.
    put(static_cast<std::uint8_t>(-sum));
    text += '\n';
}

} // namespace

std::string writeIntelHex(const std::vector<dfu::DataBlock>& runs, std::size_t recordBytes)
{
    std::string text;
    std::uint32_t upper = 0; // the extended linear address in force
    for (const dfu::DataBlock& run : runs) {
        std::size_t done = 0;
        while (done < run.data.size()) {
            const std::uint32_t address = run.address + static_cast<std::uint32_t>(done);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8),
                                               static_cast<std::uint8_t>(upper & 0xFF)};
                appendRecord(text, 4, 0, value, 2);
            }
            // A record never crosses a 64 KiB boundary.
            const std::size_t toBoundary = 0x10000 - (address & 0xFFFF);
            // At 0x0800FFF8 with 16 bytes left, this gives 8, and the rest follows a new type 4
            // record. A recordBytes of 0 would never advance the loop.
            const std::size_t length = std::min({recordBytes, run.data.size() - done, toBoundary});
            appendRecord(text, 0, static_cast<std::uint16_t>(address & 0xFFFF), run.data.data() + done, length);
            done += length;
        }
    }
    appendRecord(text, 1, 0, nullptr, 0);
    return text;
}

} // namespace kivo::fuzz

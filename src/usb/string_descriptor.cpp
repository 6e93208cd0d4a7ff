/*
 * Turns the raw bytes of a USB string descriptor into UTF-8 text or a language ID. Both entry
 * points take their read limit from payloadEnd before touching the payload, and the decoder passes
 * one code point at a time to appendUtf8.
 */
#include "usb/string_descriptor.h"

#include <algorithm>

namespace kivo::usb {

namespace {

constexpr std::uint8_t kStringDescriptorType = 3;
constexpr char32_t kReplacement = 0xFFFD;

// Does not check for surrogates, so the caller replaces them first. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The valid part of a descriptor: bLength bounded by what was received.
std::optional<std::size_t> payloadEnd(const std::uint8_t* bytes, std::size_t size)
{
    // The size test must precede bytes[1]; a bLength of at least 2 keeps the caller's *end - 2
    // from wrapping.
    if (bytes == nullptr || size < 2 || bytes[1] != kStringDescriptorType || bytes[0] < 2)
        return std::nullopt;
    return std::min<std::size_t>(bytes[0], size);
}

} // namespace

std::optional<std::string> decodeStringDescriptor(const std::uint8_t* bytes, std::size_t size)
{
    const auto end = payloadEnd(bytes, size);
    if (!end)
        return std::nullopt;
    const std::size_t units = (*end - 2) / 2;
    auto unitAt = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8)); };
    std::string text;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char16_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                appendUtf8(text, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only the unpaired unit is replaced; the one after it is decoded on its own.
        appendUtf8(text, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : char32_t(unit));
    }
    return text;
}

std::optional<std::uint16_t> firstLanguageId(const std::uint8_t* bytes, std::size_t size)
{
    const auto end = payloadEnd(bytes, size);
    // Four bytes are the header plus one ID: 09 04 gives 0x0409.
    if (!end || *end < 4)
        return std::nullopt;
    return static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
}

} // namespace kivo::usb

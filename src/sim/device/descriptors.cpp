/*
 * Builds the USB descriptors a simulated DFU device answers with, as raw bytes made afresh from a
 * SimConfig on each call. The device and configuration descriptors carry string indexes, and
 * stringDescriptor() resolves those same indexes, so both sides must agree on the constants below.
 * Multi-byte fields go through putLe16(), and texts pass through utf16From() before they are
 * packed. No state is kept between calls.
 */
#include "sim/device/descriptors.h"

#include "usb/dfu_class.h"

#include <algorithm>
#include <string>

namespace kivo::sim::device {

namespace {

namespace dfu = usb::dfu;

// String indexes: the usual three, the device name at 4 (the program reads
// it as the name its firmware files start with), then one layout string per
// alternate setting.
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint8_t kStringName = 4;
constexpr std::uint8_t kStringFirstLayout = 5;

// UTF-8 text as UTF-16 code units (supplementary characters as surrogate
// pairs); a malformed byte becomes U+FFFD.
std::u16string utf16From(const std::string& text)
{
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead
        // byte of 0xF8 and above.
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        // The mask keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1F is 3, and the loop
        // then makes (3 << 6) | 0x29 = 0xE9.
        char32_t cp = length == 1 ? c : c & (0x7F >> length);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!valid || cp > 0x10FFFF) {
            units += u'\uFFFD';
            // Skipping one byte, not the whole claimed length, lets decoding resume at a valid
            // character right after the bad byte.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, giving the pair D83D DE00.
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return units;
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

} // namespace

// The pieces must add up to the 18 bytes declared first. An empty serial gets index 0, USB's mark
// for no string, matching stringDescriptor(), which then refuses the serial's index.
std::vector<std::uint8_t> deviceDescriptor(const SimConfig& config)
{
    std::vector<std::uint8_t> d = {18, kDescriptorDevice};
    putLe16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    putLe16(d, config.vendorId);
    putLe16(d, config.productId);
    putLe16(d, config.bcdDevice);
    d.insert(d.end(),
             {kStringManufacturer, kStringProduct, config.serial.empty() ? std::uint8_t{0} : kStringSerial, 1});
    return d;
}

std::vector<std::uint8_t> configDescriptor(const SimConfig& config)
{
    // Bytes 2 and 3 hold the total length, unknown until all alternates are appended, so they
    // start as 0 and are filled in at the end.
    std::vector<std::uint8_t> d = {9, kDescriptorConfig, 0, 0, 1, 1, 0, 0x80, 50};
    // Without layouts there is still one alternate setting, with string index 0.
    const std::size_t alternates = std::max<std::size_t>(1, config.layouts.size());
    for (std::size_t alt = 0; alt < alternates; ++alt) {
        std::uint8_t iInterface = alt < config.layouts.size() ? static_cast<std::uint8_t>(kStringFirstLayout + alt) : 0;
        d.insert(d.end(),
                 {9, kDescriptorInterface, 0, static_cast<std::uint8_t>(alt), 0, dfu::kInterfaceClass,
                  dfu::kInterfaceSubClass, config.dfuMode ? dfu::kProtocolDfuMode : dfu::kProtocolRunTime, iInterface});
        // The functional descriptor follows every alternate setting (each
        // carries it in its extra bytes), or only the last one.
        if (config.functionalAfterEachAlternate || alt + 1 == alternates) {
            d.insert(d.end(), {dfu::kFunctionalDescriptorLength, dfu::kFunctionalDescriptorType, config.attributes});
            putLe16(d, config.detachTimeoutMs);
            putLe16(d, config.transferSize);
            putLe16(d, config.dfuVersion);
        }
    }
    // The total covers everything appended: two alternates, each with its 9-byte functional
    // descriptor, give 9 + 2 * 18 = 45.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

// Returns nullopt for an index without a string. With two layouts, 5 and 6 answer and 7 does not.
std::optional<std::vector<std::uint8_t>> stringDescriptor(const SimConfig& config, std::uint8_t index)
{
    std::string text;
    // Index 0 is the language list, here 0x0409 (US English), not a text.
    if (index == 0)
        return std::vector<std::uint8_t>{4, kDescriptorString, 0x09, 0x04};
    if (index == kStringManufacturer)
        text = "KIVO";
    else if (index == kStringProduct)
        text = config.product;
    else if (index == kStringSerial && !config.serial.empty())
        text = config.serial;
    else if (index == kStringName && config.hasName)
        text = config.name;
    else if (index >= kStringFirstLayout && index - kStringFirstLayout < static_cast<int>(config.layouts.size()))
        text = config.layouts[index - kStringFirstLayout];
    else
        return std::nullopt;
    // The texts are UTF-8; bLength is one byte: at most 126 UTF-16 code units.
    std::u16string units = utf16From(text);
    // 126 units make 2 + 252 = 254 bytes; 127 would make 256, which wraps to 0 in bLength.
    units.resize(std::min<std::size_t>(units.size(), 126));
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * units.size()), kDescriptorString};
    for (const char16_t unit : units)
        putLe16(d, unit);
    return d;
}

} // namespace kivo::sim::device

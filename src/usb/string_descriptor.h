// Decoding of USB string descriptors as a device sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::usb {

// Decodes a string descriptor (bLength, bDescriptorType 3, UTF-16LE code
// units) received in `size` bytes into UTF-8. The device is not trusted:
// only min(bLength, size) bytes are read, an odd trailing byte is dropped and
// an unpaired surrogate becomes U+FFFD. nullopt when the header is not a
// string descriptor.
std::optional<std::string> decodeStringDescriptor(const std::uint8_t* bytes, std::size_t size);

// The first language ID of string descriptor 0, or nullopt when it holds none.
std::optional<std::uint16_t> firstLanguageId(const std::uint8_t* bytes, std::size_t size);

} // namespace kivo::usb

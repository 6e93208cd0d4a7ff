// The descriptors a DFU device sends, decoded once into named fields: the
// device descriptor (who the device is) and the DFU functional descriptor
// (what it can do). Everything that asks about a device reads these fields
// instead of byte offsets.
#pragma once

#include <cstdint>
#include <span>

namespace kivo::dfu {

// The device descriptor's fields the program uses (idVendor, idProduct,
// bcdDevice, iProduct, iSerialNumber).
struct DeviceDescriptorView {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t productIndex = 0; // 0: no product string
    std::uint8_t serialIndex = 0;  // 0: no serial number
};

DeviceDescriptorView decodeDeviceDescriptor(std::span<const std::uint8_t, 18> bytes);

// bmAttributes of the functional descriptor.
struct DfuAttributes {
    bool canDownload = false;           // bit 0
    bool canUpload = false;             // bit 1
    bool manifestationTolerant = false; // bit 2: still answers in DFU mode after its manifestation
    bool willDetach = false;            // bit 3: leaves the bus by itself after DETACH
};

struct FunctionalDescriptorView {
    DfuAttributes attributes;
    std::uint16_t detachTimeout = 0; // wDetachTimeOut, milliseconds
    std::uint16_t transferSize = 0;  // wTransferSize
    std::uint16_t dfuVersion = 0;    // bcdDFUVersion; 0 from a DFU 1.0 descriptor that stops before it
};

// `bytes` is the descriptor zero-filled past its length.
FunctionalDescriptorView decodeFunctionalDescriptor(std::span<const std::uint8_t, 9> bytes);

} // namespace kivo::dfu

/*
 * Picks fields out of raw descriptors at fixed offsets; the span types fix the lengths, so callers
 * must supply full-size buffers and decoding has no failure result.
 */
#include "dfulib/descriptor_views.h"

namespace kivo::dfu {

namespace {

std::uint16_t word(const std::uint8_t* at)
{
    // USB sends the low byte first: 0x1A, 0x01 gives 0x011A.
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

} // namespace

DeviceDescriptorView decodeDeviceDescriptor(std::span<const std::uint8_t, 18> bytes)
{
    DeviceDescriptorView view;
    view.vendor = word(&bytes[8]);
    view.product = word(&bytes[10]);
    view.bcdDevice = word(&bytes[12]);
    view.productIndex = bytes[15];
    view.serialIndex = bytes[16];
    return view;
}

FunctionalDescriptorView decodeFunctionalDescriptor(std::span<const std::uint8_t, 9> bytes)
{
    FunctionalDescriptorView view;
    const std::uint8_t bits = bytes[2];
    view.attributes.canDownload = (bits & 0x01) != 0;
    view.attributes.canUpload = (bits & 0x02) != 0;
    view.attributes.manifestationTolerant = (bits & 0x04) != 0;
    view.attributes.willDetach = (bits & 0x08) != 0;
    view.detachTimeout = word(&bytes[3]);
    view.transferSize = word(&bytes[5]);
    // Zero-filled bytes give version 0, which protocolOf reports as Unsupported.
    view.dfuVersion = word(&bytes[7]);
    return view;
}

} // namespace kivo::dfu

// What a DFU device says it can do (bmAttributes of its functional
// descriptor), checked before any work starts, so that nothing is erased on
// a device that could then not be programmed or read back.
#pragma once

#include "dfulib/device_cache.h"

#include <cstdint>
#include <string>

namespace kivo::dfu {

inline constexpr std::uint8_t kAttributeCanDownload = 0x01;
inline constexpr std::uint8_t kAttributeCanUpload = 0x02;

// Whether the device's attributes allow the operation (DFU_OP_ERASE and
// DFU_OP_DOWNLOAD need the download bit, DFU_OP_UPLOAD the upload bit).
bool deviceAllows(const DeviceInfo& device, std::int32_t operation);

enum class UpdateRefusal {
    None,
    CannotDownload, // the device accepts no download: it cannot be erased or programmed
    CannotReadBack, // Verify is on but the device cannot be read back
};

// Why a full update (erase, program and, with `verify`, read back) of the
// device at `devicePath` cannot be done, from the descriptors the device
// library already holds (read once on first use). A device that cannot be
// read at all gives None: launching then reports that failure.
UpdateRefusal updateRefusal(const std::string& devicePath, bool verify);

} // namespace kivo::dfu

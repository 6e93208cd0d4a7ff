// The device library: opens a DFU device by its interface path and reads its
// descriptors. It speaks through the transport installed with
// DFU_UseTransport (dfulib/dfu_backend.h).
//
// The check that calls these runs about three times a second, also while an
// operation works on the device: once a device's descriptors and strings are
// known, these calls answer from memory and cause no USB traffic, and they
// never disturb a running operation. The cache is dropped when the transport
// reports the device gone.
#pragma once

#include "dfulib/dfu_types.h"

#include <string>

DfuStatus DFUDEV_Open(const char* path, DeviceHandle* device);

// The 18-byte standard device descriptor.
DfuStatus DFUDEV_GetDeviceDescriptor(DeviceHandle* device, std::uint8_t descriptor[18]);

// The 9-byte DFU functional descriptor (bcdDFUVersion little-endian at byte 7).
// interfaceNumber and alternateCount (of the DFU interface) may be null.
DfuStatus DFUDEV_GetDFUDescriptor(DeviceHandle* device, std::uint32_t* interfaceNumber, std::uint32_t* alternateCount,
                                  std::uint8_t descriptor[9]);

// String descriptor `index` as UTF-8 text (the device's UTF-16LE decoded),
// zero-terminated within `size` bytes; a text that does not fit is cut before
// the first character that does not fit whole. On failure the buffer, when
// size > 0, holds the empty text.
DfuStatus DFUDEV_GetStringDescriptor(DeviceHandle* device, std::uint32_t index, char* buffer, std::uint32_t size);

DfuStatus DFUDEV_Close(DeviceHandle* device);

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

// Opens the device at `path` (letter case ignored). Touches the bus only
// for a device not seen before (its descriptors and strings are read then).
// Errors: DFU_ERROR_BAD_ARGUMENT (null path or device), DFU_ERROR_PERMISSION
// (present, but the system refuses access: the caller's cue to tell the user
// how to get it), DFU_ERROR_DEVICE (no device there, or its descriptors
// cannot be read).
DfuStatus DFUDEV_Open(const char* path, DeviceHandle* device);

// The 18-byte standard device descriptor. Answers from memory.
// Errors: DFU_ERROR_BAD_ARGUMENT (null device or descriptor),
// DFU_ERROR_BAD_HANDLE.
DfuStatus DFUDEV_GetDeviceDescriptor(DeviceHandle* device, std::uint8_t descriptor[18]);

// The 9-byte DFU functional descriptor (bcdDFUVersion little-endian at byte 7).
// interfaceNumber and alternateCount (of the DFU interface) may be null.
// Answers from memory. Errors: DFU_ERROR_BAD_ARGUMENT (null device or
// descriptor), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUDEV_GetDFUDescriptor(DeviceHandle* device, std::uint32_t* interfaceNumber, std::uint32_t* alternateCount,
                                  std::uint8_t descriptor[9]);

// String descriptor `index` as UTF-8 text (the device's UTF-16LE decoded),
// zero-terminated within `size` bytes; a text that does not fit is cut before
// the first character that does not fit whole. On failure the buffer, when
// size > 0, holds the empty text. Touches the bus for a string not read yet.
// Errors: DFU_ERROR_BAD_ARGUMENT (null device or buffer, size 0, index 0 or
// above 255), DFU_ERROR_BAD_HANDLE, DFU_ERROR_DEVICE (the device has no such
// string or did not give it).
DfuStatus DFUDEV_GetStringDescriptor(DeviceHandle* device, std::uint32_t index, char* buffer, std::uint32_t size);

// Errors: DFU_ERROR_BAD_ARGUMENT (null device), DFU_ERROR_BAD_HANDLE.
DfuStatus DFUDEV_Close(DeviceHandle* device);

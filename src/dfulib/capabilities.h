// The one device check: from a device's descriptors, which DFU protocol it
// speaks, what it can do, and whether (and why not) it can serve a given
// use. The dialog and kivo-dfu both ask it, each mapping the refusals to its
// own texts; it is checked before any work starts, so that nothing is
// erased on a device that could then not be programmed or read back.
#pragma once

#include "dfulib/descriptor_views.h"
#include "dfulib/device_cache.h"

#include <cstdint>
#include <string>

namespace kivo::dfu {

enum class DfuProtocol {
    Extended,    // DFU 1.1 with the extended command set (bcdDFUVersion 0x011A..0x011F)
    Plain,       // plain DFU 1.1 (0x0100 or 0x0110): no addresses, no erase command
    Unsupported, // any other version
};

DfuProtocol protocolOf(std::uint16_t dfuVersion);

// What a caller wants of the device.
enum class DeviceUse {
    Choose,          // be taken at all: a DFU-mode interface of a protocol the caller speaks
    Update,          // ... and take a download (erase and program, or a plain download)
    UpdateAndVerify, // ... and read the image back afterwards
    Read,            // ... and give an upload
};

// Which protocols the caller speaks.
enum class Spoken {
    ExtendedOnly,     // the dialog and the update sequence
    ExtendedAndPlain, // kivo-dfu
};

// Why a device cannot serve a use; the first that applies, in this order.
enum class DeviceRefusal {
    None,
    UnsupportedProtocol, // bcdDFUVersion names no protocol the caller speaks
    RunTimeMode,         // the run-time interface: the device runs its application
    CannotDownload,      // attributes without download
    CannotUpload,        // attributes without upload (Read, or a read-back)
    // A plain device leaves DFU mode after its manifestation unless it is
    // manifestation tolerant: nothing is left to read back.
    NotManifestationTolerant,
};

struct DeviceCheck {
    DfuProtocol protocol = DfuProtocol::Unsupported;
    DfuAttributes can;
    bool dfuMode = true;

    DeviceRefusal refusalFor(DeviceUse use, Spoken spoken) const;
};

DeviceCheck checkDevice(const FunctionalDescriptorView& functional, bool dfuMode);
// The device as the device library read it; its mode from its interface path.
DeviceCheck checkDevice(const DeviceInfo& device);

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

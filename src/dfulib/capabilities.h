// The one device check: from a device's descriptors, which DFU protocol it
// speaks, what it can do, and whether (and why not) it can serve a given
// use. The dialog and a Session (session.h) both ask it, each front-end
// mapping the refusals (refusal.h) to its own texts; it is checked before
// any work starts, so that nothing is erased on a device that could then
// not be programmed or read back.
#pragma once

#include "dfulib/descriptor_views.h"
#include "dfulib/device_cache.h"
#include "dfulib/refusal.h"

#include <cstdint>
#include <optional>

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
    Leave,           // ... and be told to leave DFU mode (no attribute needed)
    Detach,          // a run-time interface told to go to DFU mode (any version)
};

// Which protocols the caller speaks.
enum class Spoken {
    ExtendedOnly,     // the dialog and the update sequence
    ExtendedAndPlain, // kivo-dfu
};

struct DeviceCheck {
    DfuProtocol protocol = DfuProtocol::Unsupported;
    DfuAttributes can;
    bool dfuMode = true;

    // Why the device cannot serve `use`, the first that applies in this
    // order: DfuMode (Detach of a DFU-mode interface; Detach asks nothing
    // else), UnsupportedProtocol, RunTimeMode, CannotDownload, CannotUpload,
    // NotManifestationTolerant (a plain device leaves DFU mode after its
    // manifestation unless it is tolerant: nothing is left to read back).
    // nullopt: it can.
    std::optional<RefusalReason> refusalFor(DeviceUse use, Spoken spoken) const;
};

DeviceCheck checkDevice(const FunctionalDescriptorView& functional, bool dfuMode);
// The device as the device library read it; its mode from its interface path.
DeviceCheck checkDevice(const DeviceInfo& device);

} // namespace kivo::dfu

// The one typed refusal: why a device cannot be had, or cannot serve a use,
// before any work is sent to it. Made by the device cache (deviceInfo), the
// device check (capabilities.h) and a Session's open (session.h); turned
// into a failure of an operation (failureOf) and into the C-style calls'
// codes (errorCodeOf) here and nowhere else. Front-ends give each reason
// their own words.
#pragma once

#include "dfulib/dfu_types.h"
#include "dfulib/failure.h"
#include "usb/transport.h"

#include <cstdint>

namespace kivo::dfu {

enum class RefusalReason : std::uint8_t {
    // Having the device at all.
    Gone,          // no device at that path (or it left while being opened)
    NoAccess,      // present, but the system does not let this user open it
    InUse,         // another program holds its interface
    Unreadable,    // present, but its descriptors could not be read
    RequestFailed, // claiming its interface or selecting the alternate setting failed otherwise
    // What it can do, in the order the device check asks.
    UnsupportedProtocol,      // bcdDFUVersion names no protocol the caller speaks
    RunTimeMode,              // a DFU-mode use of a run-time interface
    DfuMode,                  // DETACH asked of an interface already in DFU mode
    CannotDownload,           // attributes without download
    CannotUpload,             // attributes without upload (a read, or a read-back)
    NotManifestationTolerant, // a plain device that leaves DFU mode after manifesting: nothing to read back
    NoSuchAlternate,          // the alternate setting is not one of the interface's
    // This program.
    Busy, // an operation of this program still works on the device
};

struct Refusal {
    RefusalReason reason = RefusalReason::Gone;
    // RequestFailed: how the request failed (Stall, Timeout or Protocol).
    DfuFailureKind requestFailure = DfuFailureKind::None;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Opening the device, claiming the interface or selecting the alternate
// setting ended with `status`: gone (NoDevice, NotFound), not ours to open
// (Access), held by another program (Busy), or a failed request.
Refusal refusalOfSetup(usb::UsbStatus status);

// How an operation that meets the refusal while opening its device reports
// it: Gone is Unplugged, NoAccess AccessDenied, InUse InUse, RequestFailed
// its request's kind, Unreadable a Protocol failure, the rest Refused.
Failure failureOf(const Refusal& refusal);

// The C-style calls' codes: DFU_ERROR_PERMISSION for a device not ours to
// open, DFU_ERROR_STATE for one another operation works on,
// DFU_ERROR_MEMORY for what the device's memory or attributes do not allow,
// DFU_ERROR_DEVICE for the rest.
DfuStatus errorCodeOf(const Refusal& refusal);
// Of an operation's failure: DFU_ERROR_MEMORY for Refused,
// DFU_ERROR_PERMISSION for AccessDenied, DFU_ERROR_DEVICE for the rest
// (a stop is the caller's choice and has none: DFU_SUCCESS).
DfuStatus errorCodeOf(const Failure& failure);

} // namespace kivo::dfu

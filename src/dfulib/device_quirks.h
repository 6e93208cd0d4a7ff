// What the program has learnt about devices' misbehaviour, kept in the
// current context (dfu_context.h) for as long as it lives. A device is known by its USB identity, so it is remembered
// across operations, device checks and re-attachments.
//
// Thread-safe; no USB traffic except where noted.
#pragma once

#include "dfulib/device_cache.h"

#include <compare>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace kivo::dfu {

struct UsbIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcdDevice = 0;
    std::string serial; // empty when the device has no serial number
    auto operator<=>(const UsbIdentity&) const = default;
};

// A context's memory of misbehaving devices.
struct QuirksMemory {
    std::mutex mutex;
    std::set<UsbIdentity> earlyPollMisbehaves;
};

// Whether a device with this identity has misbehaved on an early GETSTATUS
// (stalled it, let it time out, or answered a state DFU 1.1 does not allow).
// Every operation on such a device honours its poll timeouts from its first
// job. May read the serial number string (one time per attachment) through
// a new connection, but only when a device with the same vendor, product and
// bcdDevice has been remembered.
bool misbehavesOnEarlyPoll(const DeviceInfo& device);

// Remembers the device for the rest of the current context's life. May read the
// serial number string (one time per attachment) through a new connection.
void rememberEarlyPollMisbehaviour(const DeviceInfo& device);

} // namespace kivo::dfu

// What the device and operation libraries know about each attached DFU
// device: its descriptors and strings, read once when the device is first
// opened and answered from memory afterwards, so the periodic device check
// causes no USB traffic and never disturbs a running operation.
//
// An entry belongs to one attachment (path and the transport's attachId): a
// device unplugged and plugged in again at the same place is read anew, and
// entries of devices the transport no longer lists are dropped.
#pragma once

#include "dfulib/descriptor_views.h"
#include "dfulib/dfudev.h"
#include "dfulib/refusal.h"
#include "usb/interface_path.h"
#include "usb/transport.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfu {

struct DeviceInfo {
    usb::InterfacePath path; // as the transport listed it
    std::uint64_t attachId = 0;
    std::array<std::uint8_t, 18> deviceDescriptor{};
    std::array<std::uint8_t, 9> functionalDescriptor{}; // zero-filled past a shorter descriptor
    // The two descriptors decoded, once, when the device was read.
    DeviceDescriptorView descriptor;
    FunctionalDescriptorView functional;
    std::uint32_t interfaceNumber = 0;
    std::uint32_t alternateCount = 0;
    std::vector<std::string> layouts; // iInterface text per alternate setting ("" when unreadable)

    // String descriptors read so far, by index; nullopt: the device refused it.
    std::optional<std::string> cachedString(std::uint8_t index) const;
    bool hasCachedString(std::uint8_t index) const;
    void storeString(std::uint8_t index, std::optional<std::string> text) const;

private:
    mutable std::mutex m_stringMutex;
    mutable std::map<std::uint8_t, std::optional<std::string>> m_strings;
};

// How a device whose strings did not all arrive is taken.
enum class MissingStrings {
    // Refused (Unreadable) on the first reads, so the next ones try again: the
    // dialog checks the device three times a second, and one stalled request
    // must not leave it known without a name or a memory layout.
    ReadAgainLater,
    // Read again at once a few times, then taken as it is, with the strings
    // it did not give absent: a one-shot command has no later check.
    TakeAsItIs,
};

// The device at `path` (letter case ignored) on the installed transport,
// reading it on first use. nullptr on failure, with *why saying why: Gone
// (no such device, or no transport), NoAccess (present, but the system
// refused access), Unreadable (present, but its descriptors could not be
// read). `why` may be null.
std::shared_ptr<const DeviceInfo> deviceInfo(const std::string& path, RefusalReason* why,
                                             MissingStrings missing = MissingStrings::ReadAgainLater);

// String `index` of the device: from memory once read, else read now (one
// time) through a new connection.
std::optional<std::string> deviceString(const DeviceInfo& device, std::uint8_t index);

} // namespace kivo::dfu

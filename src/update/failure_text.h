// What the program tells about a failed phase and a refused device: the box
// text for the user and the one diagnostic line for the log. Plain C++ (no
// Qt, no device access); the dialog shows and logs what these compose. A
// failure is read as the update sequence reports it: its phase and its
// dfu::Failure, put into words by sequence/report.h (factsOf, phaseWords).
#pragma once

#include "sequence/report.h"

#include <cstdint>
#include <string>

namespace kivo::update {

// Who the device is, for diagnostic lines. Fields left empty or 0 are
// written as unknown.
struct DeviceIdentity {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
};

// The device's bytes at the start of the device descriptor give vendor and
// product (little-endian at bytes 8 and 10).
DeviceIdentity identityFrom(const std::string& path, const std::uint8_t deviceDescriptor[18], std::string serial);

// The text of the one box that reports the failure: "Error: Device
// disconnected!" for a device that has gone; otherwise the phase, what the
// device said (in words, with the DFU status name and the address when there
// is one) and what the user can do.
std::string failureBoxText(sequence::Phase phase, const dfu::Failure& failure);

// One line (no line break): phase, failure kind, DFU status and state
// ("not-sent" for both when the device sent none), address and the device's
// identity.
std::string failureLogLine(sequence::Phase phase, const dfu::Failure& failure, const DeviceIdentity& device);

// One line (no line break) for a device the device check refuses: the reason
// text and the device's identity.
std::string refusalLogLine(const std::string& reason, const DeviceIdentity& device);

} // namespace kivo::update

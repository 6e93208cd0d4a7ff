// What the program tells about a failed operation and a refused device: the
// box text for the user and the one diagnostic line for the log. Plain C++
// (no Qt, no device access); the dialog shows and logs what these compose.
#pragma once

#include "dfulib/dfu_types.h"
#include "sequence/update_sequence.h"

#include <cstdint>
#include <string>

namespace kivo::update {

// What the operation record tells about a failure (its library bytes).
struct OperationFailure {
    std::int32_t operation = 0; // DFU_OP_ERASE, DFU_OP_DOWNLOAD or DFU_OP_UPLOAD
    DfuFailureKind kind = DfuFailureKind::None;
    std::uint8_t dfuStatus = 0; // bStatus of the device's last GETSTATUS
    std::uint8_t dfuState = 0;  // bState of the device's last GETSTATUS
    std::uint32_t address = 0;  // device address of the failing request; 0: none known
};

OperationFailure FailureOf(const OperationContext& status);
// The failure the update sequence reported for a phase.
OperationFailure FailureOf(std::int32_t operation, const sequence::FailureDetails& details);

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
DeviceIdentity IdentityFrom(const std::string& path, const std::uint8_t deviceDescriptor[18], std::string serial);

// True when the failure is the device's going away.
bool DeviceGone(const OperationFailure& failure);

// The text of the one box that reports the failure: "Error: Device
// disconnected!" for a device that has gone; otherwise the phase, what the
// device said (in words, with the DFU status name and the address when there
// is one) and what the user can do.
std::string FailureBoxText(const OperationFailure& failure);

// One line (no line break): phase, failure kind, DFU status and state,
// address and the device's identity.
std::string FailureLogLine(const OperationFailure& failure, const DeviceIdentity& device);

// One line (no line break) for a device the device check refuses: the reason
// text and the device's identity.
std::string RefusalLogLine(const std::string& reason, const DeviceIdentity& device);

// DFU 1.1 names: "errWRITE", "dfuERROR" ...; "status 0x42" / "state 0x42"
// for a value DFU 1.1 does not define.
std::string DfuStatusName(std::uint8_t status);
std::string DfuStateName(std::uint8_t state);

} // namespace kivo::update

#include "update/failure_text.h"

#include "sequence/update_sequence.h"
#include "update/update_texts.h"
#include "usb/dfu_class.h"

#include <cstdio>

namespace kivo::update {

namespace texts = kivo::update_texts;

namespace {

std::string hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

const char* phaseText(std::int32_t operation)
{
    switch (operation) {
    case DFU_OP_ERASE: return texts::kPhaseErase;
    case DFU_OP_DOWNLOAD: return texts::kPhaseProgramming;
    case DFU_OP_UPLOAD: return texts::kPhaseReadBack;
    default: return texts::kPhaseOther;
    }
}

// The device's own report is worth naming for these kinds; a stall carries
// the status the device gave after it, when it gave one.
bool showsDfuStatus(const OperationFailure& failure)
{
    return failure.kind == DfuFailureKind::DeviceStatus ||
           (failure.kind == DfuFailureKind::Stall && failure.dfuStatus != 0);
}

bool hasAddress(const OperationFailure& failure)
{
    return failure.address != 0 && failure.kind != DfuFailureKind::Stopped &&
           failure.kind != DfuFailureKind::Unplugged && failure.kind != DfuFailureKind::InUse;
}

std::string whatHappened(const OperationFailure& failure)
{
    switch (failure.kind) {
    case DfuFailureKind::DeviceStatus: {
        const char* words = failure.dfuStatus < std::size(texts::kDfuStatusWords)
                                ? texts::kDfuStatusWords[failure.dfuStatus]
                                : texts::kUnknownDfuStatus;
        return std::string(texts::kDeviceReported) + words;
    }
    case DfuFailureKind::Stall: return texts::kRequestRefused;
    case DfuFailureKind::Timeout: return texts::kNoAnswerInTime;
    case DfuFailureKind::Protocol: return texts::kProtocolBreach;
    case DfuFailureKind::Refused: return texts::kDeviceNotUsable;
    case DfuFailureKind::Stopped: return texts::kOperationStopped;
    case DfuFailureKind::InUse: return texts::kDeviceInUse;
    default: return texts::kUnknownFailure;
    }
}

// Device texts go into a log line: control characters (line breaks above
// all) must not split or forge lines.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"')
            c = '?';
    return text;
}

std::string identityText(const DeviceIdentity& device)
{
    std::string text = " vendor=" + (device.vendorId ? hex(device.vendorId, 4) : std::string("unknown"));
    text += " product=" + (device.productId ? hex(device.productId, 4) : std::string("unknown"));
    text += " serial=\"" + oneLine(device.serial) + "\"";
    text += " path=\"" + oneLine(device.path) + "\"";
    return text;
}

} // namespace

OperationFailure FailureOf(const OperationContext& status)
{
    OperationFailure failure;
    failure.operation = status.operation;
    failure.kind = static_cast<DfuFailureKind>(status.failureKind);
    failure.dfuStatus = status.dfuStatus;
    failure.dfuState = status.dfuState;
    failure.address = status.failureAddress;
    return failure;
}

OperationFailure FailureOf(std::int32_t operation, const sequence::FailureDetails& details)
{
    OperationFailure failure;
    failure.operation = operation;
    failure.kind = details.kind;
    failure.dfuStatus = details.status;
    failure.dfuState = details.state;
    failure.address = details.address;
    return failure;
}

DeviceIdentity IdentityFrom(const std::string& path, const std::uint8_t deviceDescriptor[18], std::string serial)
{
    DeviceIdentity identity;
    identity.path = path;
    identity.vendorId = static_cast<std::uint16_t>(deviceDescriptor[8] | (deviceDescriptor[9] << 8));
    identity.productId = static_cast<std::uint16_t>(deviceDescriptor[10] | (deviceDescriptor[11] << 8));
    identity.serial = std::move(serial);
    return identity;
}

bool DeviceGone(const OperationFailure& failure)
{
    return failure.kind == DfuFailureKind::Unplugged;
}

std::string DfuStatusName(std::uint8_t status)
{
    const char* name = kivo::usb::dfu::statusName(status);
    return name ? name : "status 0x" + hex(status, 2);
}

std::string DfuStateName(std::uint8_t state)
{
    const char* name = kivo::usb::dfu::stateName(state);
    return name ? name : "state 0x" + hex(state, 2);
}

std::string FailureBoxText(const OperationFailure& failure)
{
    if (DeviceGone(failure))
        return texts::kDeviceDisconnected;
    std::string text = std::string(texts::kFailureHeading) + phaseText(failure.operation) + ":\n";
    text += whatHappened(failure);
    if (showsDfuStatus(failure))
        text += " (" + DfuStatusName(failure.dfuStatus) + ")";
    if (hasAddress(failure))
        text += texts::kAtAddress + ("0x" + hex(failure.address, 8));
    text += ".\n";
    text += texts::kFailureAdvice;
    return text;
}

std::string FailureLogLine(const OperationFailure& failure, const DeviceIdentity& device)
{
    std::string line = "operation failed: phase=";
    line += failure.operation == DFU_OP_ERASE      ? "erase"
            : failure.operation == DFU_OP_DOWNLOAD ? "programming"
            : failure.operation == DFU_OP_UPLOAD   ? "read-back"
                                                   : "code-" + std::to_string(failure.operation);
    line += std::string(" kind=") + kivo::sequence::FailureKindName(failure.kind);
    line += " dfuStatus=" + DfuStatusName(failure.dfuStatus);
    line += " dfuState=" + DfuStateName(failure.dfuState);
    line += " address=" + (hasAddress(failure) ? "0x" + hex(failure.address, 8) : std::string("none"));
    return line + identityText(device);
}

std::string RefusalLogLine(const std::string& reason, const DeviceIdentity& device)
{
    return "device refused: reason=\"" + oneLine(reason) + "\"" + identityText(device);
}

} // namespace kivo::update

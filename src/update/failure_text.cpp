/*
 * Turns a failed phase or a refused device into text: one message for the user's box and
 * single-line records for the log. The box text and the failure log line both take status, state
 * and address from sequence::factsOf, so the two agree on the facts. Both log lines end in the
 * same identity block, whose device strings are cleaned first. Nothing here keeps state between
 * calls.
 */
#include "update/failure_text.h"

#include "dfulib/descriptor_views.h"
#include "sequence/report.h"
#include "update/update_texts.h"

#include <cstdio>
#include <span>

namespace kivo::update {

namespace texts = kivo::update_texts;

namespace {

// A status or state the device did not send, in the log line.
constexpr const char* kNotSent = "not-sent";

// `digits` is a minimum width, padded with zeros: hex(0x483, 4) gives "0483". A 32-bit value needs
// at most 8 digits, so the widths used here fit the buffer.
std::string hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

std::string whatHappened(const dfu::Failure& failure)
{
    switch (failure.kind) {
    case DfuFailureKind::DeviceStatus: {
        // Without a report the status counts as 0; the size check below keeps a status beyond the
        // table from indexing past its end.
        const std::uint8_t status = failure.report ? failure.report->status : 0;
        const char* words =
            status < std::size(texts::kDfuStatusWords) ? texts::kDfuStatusWords[status] : texts::kUnknownDfuStatus;
        return std::string(texts::kDeviceReported) + words;
    }
    case DfuFailureKind::Stall: return texts::kRequestRefused;
    case DfuFailureKind::Timeout: return texts::kNoAnswerInTime;
    case DfuFailureKind::Protocol: return texts::kProtocolBreach;
    case DfuFailureKind::Refused: return texts::kDeviceNotUsable;
    case DfuFailureKind::Stopped: return texts::kOperationStopped;
    case DfuFailureKind::InUse: return texts::kDeviceInUse;
    case DfuFailureKind::AccessDenied: return texts::kDeviceAccessDenied;
    // Unplugged would land here too, but failureBoxText answers it before calling.
    default: return texts::kUnknownFailure;
    }
}

// Device texts go into a log line: control characters (line breaks above
// all) must not split or forge lines.
std::string oneLine(std::string text)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // replaced as control characters. The quote is replaced because the values stand between
    // quotes in the line.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"')
            c = '?';
    return text;
}

// Starts with a space so that callers can append it directly.
std::string identityText(const DeviceIdentity& device)
{
    std::string text = " vendor=" + (device.vendorId ? hex(device.vendorId, 4) : std::string("unknown"));
    text += " product=" + (device.productId ? hex(device.productId, 4) : std::string("unknown"));
    text += " serial=\"" + oneLine(device.serial) + "\"";
    text += " path=\"" + oneLine(device.path) + "\"";
    return text;
}

} // namespace

DeviceIdentity identityFrom(const std::string& path, const std::uint8_t deviceDescriptor[18], std::string serial)
{
    DeviceIdentity identity;
    identity.path = path;
    // The array parameter is really a pointer, so the caller must supply 18 readable bytes.
    const dfu::DeviceDescriptorView view =
        dfu::decodeDeviceDescriptor(std::span<const std::uint8_t, 18>(deviceDescriptor, 18));
    identity.vendorId = view.vendor;
    identity.productId = view.product;
    identity.serial = std::move(serial);
    return identity;
}

std::string failureBoxText(sequence::Phase phase, const dfu::Failure& failure)
{
    if (failure.kind == DfuFailureKind::Unplugged)
        return texts::kDeviceDisconnected;
    const sequence::FailureFacts facts = sequence::factsOf(failure);
    std::string text = std::string(texts::kFailureHeading) + sequence::phaseWords(phase).box + ":\n";
    text += whatHappened(failure);
    if (facts.statusWorthNaming && facts.status)
        text += " (" + *facts.status + ")";
    // Eight digits show the full 32-bit address, e.g. 0x08004000.
    if (facts.address)
        text += texts::kAtAddress + ("0x" + hex(*facts.address, 8));
    text += ".\n";
    text += texts::kFailureAdvice;
    return text;
}

std::string failureLogLine(sequence::Phase phase, const dfu::Failure& failure, const DeviceIdentity& device)
{
    const sequence::FailureFacts facts = sequence::factsOf(failure);
    std::string line = std::string("operation failed: phase=") + sequence::phaseWords(phase).log;
    line += std::string(" kind=") + facts.kind;
    line += " dfuStatus=" + facts.status.value_or(kNotSent);
    line += " dfuState=" + facts.state.value_or(kNotSent);
    line += " address=" + (facts.address ? "0x" + hex(*facts.address, 8) : std::string("none"));
    return line + identityText(device);
}

std::string refusalLogLine(const std::string& reason, const DeviceIdentity& device)
{
    return "device refused: reason=\"" + oneLine(reason) + "\"" + identityText(device);
}

} // namespace kivo::update

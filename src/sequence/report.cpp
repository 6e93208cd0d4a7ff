/*
 * Turns phases, DFU codes and failures into the words and facts that reports show. factsOf builds
 * on the name functions and decides which details belong to a failure, so renderers need not
 * repeat those decisions.
 */
#include "sequence/report.h"

#include "usb/dfu_class.h"

#include <cstdio>

namespace kivo::sequence {

const PhaseWords& phaseWords(Phase phase)
{
    // Indexed by the Phase value, so the rows must keep the enumerators' order, and a new phase
    // needs its own row.
    static const PhaseWords kWords[] = {
        {"erase", "erase", "erase"},
        {"program", "programming", "programming"},
        {"verify", "read-back", "read-back"},
        {"leave", "leaving DFU mode", "leave"},
    };
    return kWords[static_cast<std::size_t>(phase)];
}

namespace {

std::string undefinedValue(const char* what, std::uint8_t value)
{
    // The longest text made here, such as "status 0x42", takes 11 characters and the terminator,
    // so it fits.
    char text[16];
    std::snprintf(text, sizeof text, "%s 0x%02X", what, static_cast<unsigned>(value));
    return text;
}

} // namespace

std::string dfuStatusName(std::uint8_t status)
{
    // A null name marks an undefined value, which is then shown in hex.
    const char* name = usb::dfu::statusName(status);
    return name ? name : undefinedValue("status", status);
}

std::string dfuStateName(std::uint8_t state)
{
    const char* name = usb::dfu::stateName(state);
    return name ? name : undefinedValue("state", state);
}

const char* failureKindName(DfuFailureKind kind)
{
    switch (kind) {
    case DfuFailureKind::DeviceStatus: return "device-status";
    case DfuFailureKind::Stall: return "stall";
    case DfuFailureKind::Timeout: return "timeout";
    case DfuFailureKind::Unplugged: return "unplugged";
    case DfuFailureKind::Protocol: return "protocol";
    case DfuFailureKind::Refused: return "refused";
    case DfuFailureKind::Stopped: return "stopped";
    case DfuFailureKind::InUse: return "in-use";
    case DfuFailureKind::AccessDenied: return "access-denied";
    default: return "none";
    }
}

FailureFacts factsOf(const dfu::Failure& failure)
{
    FailureFacts facts;
    facts.kind = failureKindName(failure.kind);
    if (failure.report) {
        facts.status = dfuStatusName(failure.report->status);
        facts.state = dfuStateName(failure.report->state);
    }
    // A stall followed by a report of kOk stays false here, so its status name is filled in but
    // not marked worth naming.
    const bool errorStatus = failure.report && failure.report->status != usb::dfu::kOk;
    facts.statusWorthNaming =
        failure.kind == DfuFailureKind::DeviceStatus || (failure.kind == DfuFailureKind::Stall && errorStatus);
    // These four kinds do not concern a memory location, so an address left in the failure is not
    // passed on.
    const bool addressBelongs = failure.kind != DfuFailureKind::Stopped && failure.kind != DfuFailureKind::Unplugged &&
                                failure.kind != DfuFailureKind::InUse && failure.kind != DfuFailureKind::AccessDenied;
    // Zero stands for no address, so a failure at address 0 itself is also shown without one.
    if (failure.address != 0 && addressBelongs)
        facts.address = failure.address;
    return facts;
}

} // namespace kivo::sequence

// The one place a failure is put into words: the phase words, the names of
// DFU statuses, states and failure kinds, and what every report of a
// failure shows (factsOf). The dialog's box and log line
// (update/failure_text.h) and kivo-dfu's lines and JSON are all made from
// these, with the phase and the dfu::Failure of the sequence's events.
#pragma once

#include "dfulib/failure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::sequence {

// The phases of the update sequence (update_sequence.h), in their order.
enum class Phase : std::uint8_t { Erase, Program, ReadBack, Leave };

// A phase's words side by side: `name` in kivo-dfu's JSON and progress lines
// ("erase", "program", "verify", "leave"), `box` in the dialog's failure box
// (a user text: "erase", "programming", "read-back") and `log` in its log line.
struct PhaseWords {
    const char* name;
    const char* box;
    const char* log;
};
const PhaseWords& phaseWords(Phase phase);

// "errWRITE", "dfuERROR" ...; "status 0x42" / "state 0x42" for a value DFU
// 1.1 does not define.
std::string dfuStatusName(std::uint8_t status);
std::string dfuStateName(std::uint8_t state);
// "device-status", "stall", "timeout", "unplugged", "protocol", "refused",
// "stopped", "in-use", "access-denied", "none".
const char* failureKindName(DfuFailureKind kind);

// What a report of a failure shows, decided once for every renderer.
struct FailureFacts {
    const char* kind = "none"; // failureKindName
    // The device's status and state names, only when it sent them
    // (Failure::report); nullopt: "not sent" (a device gone, not opened,
    // held by another program, a request that timed out).
    std::optional<std::string> status;
    std::optional<std::string> state;
    // Whether the short report (the dialog's box) names the device's status
    // beside its words: for its own error status, and for a stall it gave an
    // error status about afterwards.
    bool statusWorthNaming = false;
    // The address a text shows: nullopt when none belongs to the failure
    // (address 0, a stop, a device gone, not opened or held by another program).
    std::optional<std::uint32_t> address;
};
FailureFacts factsOf(const dfu::Failure& failure);

} // namespace kivo::sequence

// The faults a test has added to a simulated device (SimFault), and the
// questions the device's behaviours ask of them. A fault stays until the
// faults are cleared; request counts start at the request after it was added.
#pragma once

#include "sim/sim_config.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::sim::device {

class ActiveFaults {
public:
    // `requests` and `statusRequests`: the control and GETSTATUS requests
    // counted so far.
    void add(const SimFault& fault, std::uint64_t requests, std::uint64_t statusRequests);
    void clear() { m_faults.clear(); }

    // Request number `requests` (counted from the device's first) is the
    // one a fault of this kind names (StallRequest, TimeoutRequest, AnswerLost).
    bool hitsRequest(SimFault::Kind kind, std::uint64_t requests) const;
    // The device is gone from request number `requests` on (UnplugAfterRequests).
    bool unplugsAfter(std::uint64_t requests) const;
    // GETSTATUS number `statusRequests` shows a state the protocol does not allow.
    bool showsWrongState(std::uint64_t statusRequests) const;

    // The status an erase, write or read of the range fails with, if any.
    std::optional<std::uint8_t> statusFor(std::uint64_t address, std::uint64_t length) const;
    // The device disappears when a write, erase or read reaches the range.
    bool unplugsAt(std::uint64_t address, std::uint64_t length) const;
    // The byte that programming `value` at `address` stores: inverted by
    // each CorruptByte fault there.
    std::uint8_t stored(std::uint64_t address, std::uint8_t value) const;
    // An UPLOAD of the range answers half the bytes asked.
    bool shortensUpload(std::uint64_t address, std::uint64_t length) const;

    // How early polls are taken: the latest TakesEarlyPolls fault, else `configured`.
    EarlyPoll earlyPoll(EarlyPoll configured) const;
    // A job's real busy time under SlowDevice and BusyBeyondPoll.
    usb::Micros scaledBusy(usb::Micros real, usb::Micros reported) const;

private:
    struct Active {
        SimFault fault;
        std::uint64_t requestBase = 0;
        std::uint64_t statusBase = 0;
    };
    bool hits(const Active& active, SimFault::Kind kind, std::uint64_t address, std::uint64_t length) const;
    std::vector<Active> m_faults;
};

} // namespace kivo::sim::device

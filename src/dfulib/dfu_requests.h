// What both DFU engines share (the 1.1a engine of dfu_protocol.h and the
// plain DFU 1.1 engine of plain_protocol.h): one class request, reading a
// GETSTATUS answer, the failure a request or an answer means, bringing the
// device to dfuIDLE and polling a job while honouring its bwPollTimeout.
//
// Every answer is untrusted: a status reply of another length than six bytes
// is a failed transfer, and no wait runs past the bound it is given.
#pragma once

#include "dfulib/dfu_types.h"
#include "dfulib/failure.h"
#include "usb/transport.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kivo::dfu {

// A GETSTATUS answer: bStatus, bwPollTimeout, bState.
struct StatusReply {
    std::uint8_t status = 0;
    usb::Micros poll{0};
    std::uint8_t state = 0;
};

// The least wait before asking a busy device again, whatever poll timeout
// (0 included) it reports.
inline constexpr usb::Micros kMinHonourWait{1000};

class DfuRequests {
public:
    // Every request but a status request during a job takes requestTimeout at most.
    DfuRequests(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                usb::Micros requestTimeout);

    // One OUT class request (DNLOAD, CLRSTATUS, ABORT ...); the transfer's status.
    usb::UsbStatus out(std::uint8_t request, std::uint16_t value, const std::uint8_t* data, std::uint16_t length);
    // One IN class request into `data` (`length` bytes of room); how many came.
    usb::UsbResult<std::size_t> in(std::uint8_t request, std::uint16_t value, std::uint8_t* data, std::uint16_t length);
    // GETSTATUS within `timeout`; Error for an answer of another length.
    usb::UsbStatus getStatus(StatusReply* reply, usb::Micros timeout);
    // How long a status request may take while a job of `bound` runs: a
    // device may hold it until the job is done.
    usb::Micros statusTimeout(usb::Micros bound) const;

    // A failed transfer as a failure at `address`, with what the device says
    // about it (one more GETSTATUS) unless it timed out or went away.
    Failure transferFailure(usb::UsbStatus status, std::uint32_t address);
    // An answer that is not the one expected: DeviceStatus for dfuERROR with
    // a real status, else Protocol.
    static Failure statusFailure(const StatusReply& reply, std::uint32_t address);

    // What bringToIdle may clear: any dfuERROR, or only the one a stalled
    // request leaves (errSTALLEDPKT). With OnlyStalls, dfuERROR with any
    // other status is the device's verdict and ends the attempt with it.
    enum class Clearing { AnyError, OnlyStalls };
    // GETSTATUS, then CLRSTATUS from dfuERROR or ABORT from the *-IDLE states
    // (waiting out dfuDNBUSY within `longestJob`, looking again at the SYNC
    // states), at most `steps` rounds, until the device reports dfuIDLE.
    // Failures carry address 0: the caller knows what it was working on.
    Outcome bringToIdle(int steps, usb::Micros longestJob, Clearing clearing = Clearing::AnyError);

    // One GETSTATUS while a job may run, as DFU 1.1 reads it: Done for
    // dfuDNLOAD-IDLE/OK, Busy for dfuDNBUSY/OK (*reply holds the answer),
    // Failed for anything else or a failed transfer (*failure says what).
    enum class JobStatus { Done, Busy, Failed };
    JobStatus pollJob(StatusReply* reply, usb::Micros timeout, std::uint32_t address, Failure* failure);
    // Polls the job the last DNLOAD started, each time after the poll
    // timeout the device reported (at least kMinHonourWait), until it is
    // done (true) or fails or `bound` has passed since `start` (false,
    // *failure says what).
    bool honourUntilDone(usb::Micros start, usb::Micros bound, std::uint32_t address, Failure* failure);

    void sleepUntil(usb::Micros time);
    usb::Clock& clock() { return m_clock; }

private:
    usb::DeviceConnection& m_connection;
    usb::Clock& m_clock;
    std::uint16_t m_interface;
    usb::Micros m_requestTimeout;
};

} // namespace kivo::dfu

/*
 * Sends DFU class requests as control transfers to one interface and decides from the GETSTATUS
 * answers what the device is doing. Both loops, bringToIdle and honourUntilDone, turn on
 * getStatus: each answer leads to another request, a wait or the end. A failed transfer becomes a
 * Failure through transferFailure, an unexpected answer mostly through statusFailure.
 * honourUntilDone expects its job's DNLOAD to have gone out already, and `start` to come from the
 * clock used here.
 */
#include "dfulib/dfu_requests.h"

#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::dfu {

namespace ud = usb::dfu;
using usb::Micros;
using usb::UsbStatus;

DfuRequests::DfuRequests(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                         Micros requestTimeout)
    : m_connection(connection), m_clock(clock), m_interface(interfaceNumber), m_requestTimeout(requestTimeout)
{}

UsbStatus DfuRequests::out(std::uint8_t request, std::uint16_t value, const std::uint8_t* data, std::uint16_t length)
{
    // The transport only reads the buffer of an OUT transfer.
    return m_connection
        .control({ud::kRequestOut, request, value, m_interface, length}, const_cast<std::uint8_t*>(data),
                 m_requestTimeout)
        .status();
}

usb::UsbResult<std::size_t> DfuRequests::in(std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                                            std::uint16_t length)
{
    return m_connection.control({ud::kRequestIn, request, value, m_interface, length}, data, m_requestTimeout);
}

UsbStatus DfuRequests::getStatus(StatusReply* reply, Micros timeout)
{
    std::uint8_t buffer[ud::kStatusLength] = {};
    const auto moved =
        m_connection.control({ud::kRequestIn, ud::kGetStatus, 0, m_interface, ud::kStatusLength}, buffer, timeout);
    if (!moved)
        return moved.status();
    if (*moved != ud::kStatusLength)
        return UsbStatus::Error;
    // *reply is written only after a full answer; on any other return it keeps its earlier
    // contents.
    reply->status = buffer[0];
    // Three bytes, low byte first, in milliseconds: 0x2C 0x01 0x00 gives 44 + 256 = 300 ms. The
    // largest value is over four hours, which is why the waiting loops cap it.
    reply->poll = std::chrono::milliseconds(buffer[1] | (buffer[2] << 8) | (buffer[3] << 16));
    reply->state = buffer[4];
    return UsbStatus::Ok;
}

Micros DfuRequests::statusTimeout(Micros bound) const
{
    return std::max(bound, m_requestTimeout);
}

Failure DfuRequests::transferFailure(UsbStatus status, std::uint32_t address)
{
    Failure f;
    f.address = address;
    switch (status) {
    case UsbStatus::Stall: f.kind = DfuFailureKind::Stall; break;
    case UsbStatus::Timeout: f.kind = DfuFailureKind::Timeout; break;
    // With the device gone, a further GETSTATUS could tell nothing, so the report stays empty.
    case UsbStatus::NoDevice: f.kind = DfuFailureKind::Unplugged; return f;
    default: f.kind = DfuFailureKind::Protocol; break;
    }
    // What the device says about it, for the detailed message.
    StatusReply reply;
    // After a timeout, asking again could block for another full timeout. If this request fails
    // too, the first failure's kind stands and only the report is missing.
    if (status != UsbStatus::Timeout && getStatus(&reply, m_requestTimeout) == UsbStatus::Ok)
        f.report = DeviceReport{reply.status, reply.state};
    return f;
}

Failure DfuRequests::statusFailure(const StatusReply& reply, std::uint32_t address)
{
    // dfuERROR with status OK contradicts itself, so it counts as Protocol.
    const bool deviceError = reply.state == ud::kDfuError && reply.status != ud::kOk;
    return {deviceError ? DfuFailureKind::DeviceStatus : DfuFailureKind::Protocol,
            DeviceReport{reply.status, reply.state}, address};
}

void DfuRequests::sleepUntil(Micros time)
{
    // Negative when `time` has already passed; then there is no sleep.
    const Micros wait = time - m_clock.now();
    if (wait > Micros(0))
        m_clock.sleepFor(wait);
}

Outcome DfuRequests::bringToIdle(int steps, Micros longestJob, Clearing clearing)
{
    const Micros start = m_clock.now();
    StatusReply reply;
    // `step` leaves out waits on dfuDNBUSY, which the clock bounds. The `<=` allows one look more
    // than `steps`: with 4, a fifth GETSTATUS can still see the dfuIDLE that the fourth ABORT
    // brought.
    for (int step = 0; step <= steps;) {
        // A job may still run here (a stopped operation's, or one an early
        // poll left in doubt), and a device may hold the request until it ends.
        UsbStatus t = getStatus(&reply, std::max(m_requestTimeout, longestJob));
        if (t == UsbStatus::NoDevice || t == UsbStatus::Timeout)
            return transferFailure(t, 0);
        if (t != UsbStatus::Ok) {
            ++step; // a stalled GETSTATUS leaves dfuERROR behind: look again
            continue;
        }
        switch (reply.state) {
        case ud::kDfuIdle: return std::nullopt;
        case ud::kDnBusy:
            // A job still runs: let it finish, within the longest job bound.
            if (m_clock.now() - start >= longestJob)
                return Failure{DfuFailureKind::Timeout, DeviceReport{reply.status, reply.state}};
            // The cap makes the last sleep end at the bound, so the device is asked once more
            // before the timeout: with a 30 s bound, a 500 ms poll reported at 29.8 s sleeps only
            // 200 ms.
            sleepUntil(std::min(m_clock.now() + std::max(reply.poll, kMinHonourWait), start + longestJob));
            continue;
        case ud::kDfuError:
            // CLRSTATUS would wipe the status, so a verdict on the job must be returned before it
            // is sent.
            if (clearing == Clearing::OnlyStalls && reply.status != ud::kErrStalledPacket)
                return statusFailure(reply, 0);
            t = out(ud::kClrStatus, 0, nullptr, 0);
            break;
        case ud::kDnloadIdle:
        case ud::kUploadIdle: t = out(ud::kAbort, 0, nullptr, 0); break;
        case ud::kDnloadSync:
        case ud::kManifestSync:
            // DFU 1.1 refuses ABORT here; the GETSTATUS just sent moves the
            // device on, so look again.
            ++step;
            continue;
        default: return Failure{DfuFailureKind::Protocol, DeviceReport{reply.status, reply.state}};
        }
        // A stalled CLRSTATUS or ABORT is not final: it uses up a step, and the next GETSTATUS
        // shows where the device stands.
        if (t == UsbStatus::NoDevice || t == UsbStatus::Timeout)
            return transferFailure(t, 0);
        ++step;
    }
    // `reply` holds the last full answer, or zeros if none came.
    return Failure{DfuFailureKind::Protocol, DeviceReport{reply.status, reply.state}};
}

DfuRequests::JobStatus DfuRequests::pollJob(StatusReply* reply, Micros timeout, std::uint32_t address, Failure* failure)
{
    const UsbStatus t = getStatus(reply, timeout);
    if (t != UsbStatus::Ok) {
        *failure = transferFailure(t, address);
        return JobStatus::Failed;
    }
    if (reply->state == ud::kDnloadIdle && reply->status == ud::kOk)
        return JobStatus::Done;
    if (reply->state != ud::kDnBusy || reply->status != ud::kOk) {
        *failure = statusFailure(*reply, address);
        return JobStatus::Failed;
    }
    return JobStatus::Busy;
}

bool DfuRequests::honourUntilDone(Micros start, Micros bound, std::uint32_t address, Failure* failure)
{
    StatusReply reply;
    while (true) {
        // Asked at once, without a wait: under DFU 1.1 it is a GETSTATUS that takes the device out
        // of dfuDNLOAD-SYNC.
        const JobStatus status = pollJob(&reply, statusTimeout(bound), address, failure);
        if (status != JobStatus::Busy)
            return status == JobStatus::Done;
        // Checked only after a busy answer, so a job reported done counts as done even when the
        // bound has just passed.
        if (m_clock.now() - start >= bound) {
            *failure = Failure{DfuFailureKind::Timeout, DeviceReport{reply.status, reply.state}, address};
            return false;
        }
        sleepUntil(std::min(m_clock.now() + std::max(reply.poll, kMinHonourWait), start + bound));
    }
}

} // namespace kivo::dfu

/*
 * Answers the questions about active faults by scanning one list in the order the faults were
 * added. Each entry keeps the request and status counts at the time of adding, and the count-based
 * questions compare the distance from them. The address-based ones ask whether a fault's single
 * address lies in the range. Nothing is used up by asking, so an address fault keeps hitting until
 * the list is cleared.
 */
#include "sim/device/faults.h"

#include <algorithm>

namespace kivo::sim::device {

void ActiveFaults::add(const SimFault& fault, std::uint64_t requests, std::uint64_t statusRequests)
{
    m_faults.push_back({fault, requests, statusRequests});
}

bool ActiveFaults::hitsRequest(SimFault::Kind kind, std::uint64_t requests) const
{
    // A fault added after 5 requests with count 2 hits request 7 only, as 7 - 5 == 2.
    return std::any_of(m_faults.begin(), m_faults.end(), [&](const Active& a) {
        return a.fault.kind == kind && requests - a.requestBase == a.fault.count;
    });
}

bool ActiveFaults::unplugsAfter(std::uint64_t requests) const
{
    // Strictly greater: `count` requests still get through. With base 5 and count 2, requests 6
    // and 7 pass and 8 is the first to fail.
    return std::any_of(m_faults.begin(), m_faults.end(), [&](const Active& a) {
        return a.fault.kind == SimFault::Kind::UnplugAfterRequests && requests - a.requestBase > a.fault.count;
    });
}

bool ActiveFaults::showsWrongState(std::uint64_t statusRequests) const
{
    return std::any_of(m_faults.begin(), m_faults.end(), [&](const Active& a) {
        return a.fault.kind == SimFault::Kind::WrongStateStatus && statusRequests - a.statusBase == a.fault.count;
    });
}

bool ActiveFaults::hits(const Active& active, SimFault::Kind kind, std::uint64_t address, std::uint64_t length) const
{
    // The range is half-open, so an empty one is never hit.
    return active.fault.kind == kind && active.fault.address >= address && active.fault.address < address + length;
}

std::optional<std::uint8_t> ActiveFaults::statusFor(std::uint64_t address, std::uint64_t length) const
{
    // The first fault added wins here, unlike in earlyPoll().
    for (const auto& a : m_faults)
        if (hits(a, SimFault::Kind::StatusAtAddress, address, length))
            return a.fault.status;
    return std::nullopt;
}

bool ActiveFaults::unplugsAt(std::uint64_t address, std::uint64_t length) const
{
    return std::any_of(m_faults.begin(), m_faults.end(),
                       [&](const Active& a) { return hits(a, SimFault::Kind::UnplugAtAddress, address, length); });
}

std::uint8_t ActiveFaults::stored(std::uint64_t address, std::uint8_t value) const
{
    // No early exit: two faults on the same address invert twice and cancel out.
    for (const auto& a : m_faults)
        if (a.fault.kind == SimFault::Kind::CorruptByte && a.fault.address == address)
            value = static_cast<std::uint8_t>(~value);
    return value;
}

bool ActiveFaults::shortensUpload(std::uint64_t address, std::uint64_t length) const
{
    return std::any_of(m_faults.begin(), m_faults.end(),
                       [&](const Active& a) { return hits(a, SimFault::Kind::ShortUpload, address, length); });
}

EarlyPoll ActiveFaults::earlyPoll(EarlyPoll configured) const
{
    for (auto a = m_faults.rbegin(); a != m_faults.rend(); ++a)
        if (a->fault.kind == SimFault::Kind::TakesEarlyPolls)
            return a->fault.earlyPoll;
    return configured;
}

usb::Micros ActiveFaults::scaledBusy(usb::Micros real, usb::Micros reported) const
{
    double busy = static_cast<double>(real.count());
    // Order matters. With real 100, reported 50, BusyBeyondPoll factor 3 and then SlowDevice
    // factor 2, the result is 150 * 2 = 300; added the other way round it is max(200, 150) = 200.
    for (const auto& a : m_faults) {
        if (a.fault.kind == SimFault::Kind::SlowDevice)
            busy *= a.fault.factor;
        if (a.fault.kind == SimFault::Kind::BusyBeyondPoll)
            busy = std::max(busy, a.fault.factor * static_cast<double>(reported.count()));
    }
    return usb::Micros(static_cast<long long>(busy));
}

} // namespace kivo::sim::device

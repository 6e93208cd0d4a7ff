#include "dfulib/plain_protocol.h"

#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::dfu {

namespace ud = usb::dfu;
using usb::Micros;
using usb::UsbStatus;

PlainDfuEngine::PlainDfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                               std::uint16_t transferSize, bool manifestationTolerant, const std::atomic<bool>& stop,
                               PlainLimits limits)
    : m_requests(connection, clock, interfaceNumber, limits.requestTimeout), m_connection(connection), m_clock(clock),
      m_transferSize(transferSize), m_tolerant(manifestationTolerant), m_stop(stop), m_limits(limits)
{}

Outcome PlainDfuEngine::bringToIdle()
{
    return m_requests.bringToIdle(m_limits.idleSteps, std::max(m_limits.firstBlockBound, m_limits.manifestBound));
}

Outcome PlainDfuEngine::download(std::span<const std::uint8_t> image, const ProgressFn& progress, AfterManifest* after)
{
    // Offsets are reported in 32 bits; a transfer size of 0 would never end.
    if (image.empty() || image.size() >= (std::uint64_t{1} << 32))
        return Failure{DfuFailureKind::Refused, 0, 0, 0};
    if (m_transferSize == 0)
        return Failure{DfuFailureKind::Protocol, 0, 0, 0};
    if (Outcome f = bringToIdle())
        return f;
    std::size_t offset = 0;
    std::uint32_t block = 0;
    while (offset < image.size()) {
        const auto address = static_cast<std::uint32_t>(offset);
        if (m_stop.load())
            return Failure{DfuFailureKind::Stopped, 0, 0, address};
        const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(m_transferSize, image.size() - offset));
        const Micros bound = block == 0 ? m_limits.firstBlockBound : m_limits.writeBound;
        if (Outcome f = sendBlock(static_cast<std::uint16_t>(block), image.data() + offset, length, bound, address))
            return f;
        offset += length;
        ++block;
        progress(offset);
    }
    return manifest(static_cast<std::uint16_t>(block), static_cast<std::uint32_t>(image.size()), after);
}

Outcome PlainDfuEngine::sendBlock(std::uint16_t block, const std::uint8_t* data, std::uint16_t length, Micros bound,
                                  std::uint32_t address)
{
    if (const UsbStatus t = m_requests.out(ud::kDnload, block, data, length); t != UsbStatus::Ok)
        return m_requests.transferFailure(t, address);
    // The first GETSTATUS starts the work.
    const Micros start = m_clock.now();
    StatusReply reply;
    Failure failure;
    switch (m_requests.pollJob(&reply, m_requests.statusTimeout(bound), address, &failure)) {
    case DfuRequests::JobStatus::Done: return std::nullopt;
    case DfuRequests::JobStatus::Failed: return failure;
    case DfuRequests::JobStatus::Busy: break;
    }
    m_requests.sleepUntil(std::min(start + std::max(reply.poll, kMinHonourWait), start + bound));
    if (!m_requests.honourUntilDone(start, bound, address, &failure))
        return failure;
    return std::nullopt;
}

// The zero-length DNLOAD enters dfuMANIFEST-SYNC; each GETSTATUS after it
// shows the manifestation going on (dfuMANIFEST-SYNC, dfuMANIFEST) until a
// tolerant device is back in dfuIDLE. Any other device answers nothing once
// it has manifested: after dfuMANIFEST its reported time is waited out and it
// is taken to wait for its reset, as it does unless it said otherwise.
Outcome PlainDfuEngine::manifest(std::uint16_t block, std::uint32_t address, AfterManifest* after)
{
    if (const UsbStatus t = m_requests.out(ud::kDnload, block, nullptr, 0); t != UsbStatus::Ok)
        return m_requests.transferFailure(t, address);
    const Micros start = m_clock.now();
    const Micros end = start + m_limits.manifestBound;
    while (true) {
        StatusReply reply;
        if (const UsbStatus t = m_requests.getStatus(&reply, m_requests.statusTimeout(m_limits.manifestBound));
            t != UsbStatus::Ok)
            return m_requests.transferFailure(t, address);
        if (reply.status != ud::kOk)
            return DfuRequests::statusFailure(reply, address);
        const Micros next = std::min(m_clock.now() + std::max(reply.poll, kMinHonourWait), end);
        switch (reply.state) {
        case ud::kDfuIdle: *after = AfterManifest::InDfuIdle; return std::nullopt;
        case ud::kManifestWaitReset: *after = AfterManifest::WaitsForReset; return std::nullopt;
        case ud::kManifest:
            if (!m_tolerant) {
                m_requests.sleepUntil(next);
                *after = AfterManifest::WaitsForReset;
                return std::nullopt;
            }
            break;
        case ud::kManifestSync: break;
        default: return DfuRequests::statusFailure(reply, address);
        }
        if (m_clock.now() >= end)
            return Failure{DfuFailureKind::Timeout, reply.status, reply.state, address};
        m_requests.sleepUntil(next);
    }
}

Outcome PlainDfuEngine::upload(std::uint64_t limit, std::vector<std::uint8_t>* data, const ProgressFn& progress)
{
    data->clear();
    limit = std::min<std::uint64_t>(limit, 0xFFFFFFFF); // offsets are reported in 32 bits
    if (m_transferSize == 0)
        return Failure{DfuFailureKind::Protocol, 0, 0, 0};
    if (Outcome f = bringToIdle())
        return f;
    std::vector<std::uint8_t> frame(m_transferSize);
    for (std::uint32_t block = 0; data->size() < limit; ++block) {
        const auto address = static_cast<std::uint32_t>(data->size());
        if (m_stop.load())
            return Failure{DfuFailureKind::Stopped, 0, 0, address};
        const auto moved = m_requests.in(ud::kUpload, static_cast<std::uint16_t>(block), frame.data(), m_transferSize);
        if (!moved)
            return m_requests.transferFailure(moved.status(), address);
        const std::size_t got = std::min<std::size_t>(*moved, m_transferSize);
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, limit - data->size()));
        data->insert(data->end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
        progress(data->size());
        // A short frame is the last: the device is back in dfuIDLE.
        if (got < m_transferSize)
            return std::nullopt;
    }
    if (const UsbStatus t = m_requests.out(ud::kAbort, 0, nullptr, 0); t != UsbStatus::Ok)
        return m_requests.transferFailure(t, static_cast<std::uint32_t>(data->size()));
    return std::nullopt;
}

Outcome PlainDfuEngine::leave()
{
    const usb::UsbResult<void> reset = m_connection.resetDevice();
    if (reset || reset.status() == UsbStatus::NoDevice)
        return std::nullopt;
    // The device cannot be asked about it: it no longer answers DFU requests.
    return Failure{reset.status() == UsbStatus::Timeout ? DfuFailureKind::Timeout : DfuFailureKind::Protocol, 0, 0, 0};
}

} // namespace kivo::dfu

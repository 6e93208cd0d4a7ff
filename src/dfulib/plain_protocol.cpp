/*
 * Runs a download, an upload or a leave as a sequence of DFU class requests, where an empty
 * Outcome means success and a filled one is the failure. Both downloads end in sendAll(), one by
 * cutting an image into blocks, the other by checking blocks already cut; sendAll() then brings
 * the device to dfuIDLE, sends the blocks through sendBlock() and finishes with manifest(). The
 * upload of ranges hands its single range to the upload with a limit. m_confirmed and m_after keep
 * what a run achieved, for the caller to read once it has returned.
 */
#include "dfulib/plain_protocol.h"

#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::dfu {

namespace ud = usb::dfu;
using usb::Micros;
using usb::UsbStatus;

// The connection, the clock and the stop flag are held by reference and must outlive the engine.
// The stop flag is not passed to m_requests, so a stop takes effect between blocks or frames.
PlainDfuEngine::PlainDfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                               std::uint16_t transferSize, bool manifestationTolerant, const std::atomic<bool>& stop,
                               PlainLimits limits)
    : m_requests(connection, clock, interfaceNumber, limits.requestTimeout), m_connection(connection), m_clock(clock),
      m_transferSize(transferSize), m_tolerant(manifestationTolerant), m_stop(stop), m_limits(limits)
{}

Outcome PlainDfuEngine::bringToIdle()
{
    // The device may be found still busy with a first block's erase or with a manifestation, so
    // the longer of the two bounds applies.
    return m_requests.bringToIdle(m_limits.idleSteps, std::max(m_limits.firstBlockBound, m_limits.manifestBound));
}

Outcome PlainDfuEngine::download(std::span<const std::uint8_t> image, const ProgressFn& progress, AfterManifest* after)
{
    // Offsets are reported in 32 bits; a transfer size of 0 would never end.
    if (image.empty() || image.size() >= (std::uint64_t{1} << 32))
        return Failure{DfuFailureKind::Refused};
    if (m_transferSize == 0)
        return Failure{DfuFailureKind::Protocol};
    // The spans point into the caller's image, nothing is copied. With a transfer size of 1024, an
    // image of 2500 bytes gives blocks of 1024, 1024 and 452 bytes.
    std::vector<std::span<const std::uint8_t>> blocks;
    for (std::size_t offset = 0; offset < image.size(); offset += m_transferSize)
        blocks.push_back(image.subspan(offset, std::min<std::size_t>(m_transferSize, image.size() - offset)));
    return sendAll(blocks, progress, after);
}

Outcome PlainDfuEngine::download(const std::vector<DataBlock>& blocks, const std::vector<Sector>& /*memory*/,
                                 const ProgressFn& progress)
{
    if (m_transferSize == 0)
        return Failure{DfuFailureKind::Protocol};
    // The device places block n at n * wTransferSize: only the image cut in
    // whole blocks from offset 0, in order, can be sent as it is.
    std::vector<std::span<const std::uint8_t>> spans;
    // The address the next block must have; after the loop, the length of the image.
    std::uint64_t offset = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const DataBlock& block = blocks[b];
        const bool last = b + 1 == blocks.size();
        // With a transfer size of 1024, blocks at 0, 1024 and 2048 of 1024, 1024 and 452 bytes
        // pass. A gap, an overlap or a short block before the last is refused with that block's
        // address, before anything is sent.
        if (block.address != offset || block.data.empty() || block.data.size() > m_transferSize ||
            (!last && block.data.size() != m_transferSize))
            return Failure{DfuFailureKind::Refused, std::nullopt, block.address};
        spans.push_back(block.data.span());
        offset += block.data.size();
    }
    if (spans.empty() || offset >= (std::uint64_t{1} << 32))
        return Failure{DfuFailureKind::Refused};
    // Only there for sendAll() to write to: callers of this overload read the state from
    // afterManifest().
    AfterManifest after{};
    return sendAll(spans, progress, &after);
}

Outcome PlainDfuEngine::sendAll(const std::vector<std::span<const std::uint8_t>>& blocks, const ProgressFn& progress,
                                AfterManifest* after)
{
    // Cleared before the first request, so a run that fails early does not report the results of
    // the one before.
    m_confirmed = 0;
    m_after.reset();
    if (Outcome f = bringToIdle())
        return f;
    std::uint64_t offset = 0;
    for (std::size_t block = 0; block < blocks.size(); ++block) {
        const auto address = static_cast<std::uint32_t>(offset);
        if (m_stop.load())
            return Failure{DfuFailureKind::Stopped, std::nullopt, address, offset};
        const std::span<const std::uint8_t> data = blocks[block];
        // Chosen by the full index, not the number sent: block 65536 goes out as number 0 but
        // still gets the ordinary write bound.
        const Micros bound = block == 0 ? m_limits.firstBlockBound : m_limits.writeBound;
        if (Outcome f = sendBlock(static_cast<std::uint16_t>(block), data.data(),
                                  static_cast<std::uint16_t>(data.size()), bound, address)) {
            // sendBlock() knows only its own block, so the count of bytes finished before it is
            // added here.
            f->bytesConfirmed = offset;
            return f;
        }
        offset += data.size();
        m_confirmed = offset;
        progress(offset);
    }
    // The zero-length block takes the number after the last data block: 3 after blocks 0, 1 and 2.
    // The stop flag is not looked at between the last block and this call.
    Outcome manifested = manifest(static_cast<std::uint16_t>(blocks.size()), static_cast<std::uint32_t>(offset), after);
    // A filled Outcome is a failure; *after is read only on success, as manifest() sets it on no
    // other path.
    if (manifested)
        manifested->bytesConfirmed = offset;
    else
        m_after = *after;
    return manifested;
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
    // A block done at the first GETSTATUS returns without any sleep; only a busy device goes on to
    // the waits below.
    switch (m_requests.pollJob(&reply, m_requests.statusTimeout(bound), address, &failure)) {
    case DfuRequests::JobStatus::Done: return std::nullopt;
    case DfuRequests::JobStatus::Failed: return failure;
    case DfuRequests::JobStatus::Busy: break;
    }
    // The wait is at least kMinHonourWait but ends with the bound: a reported 15 s under a bound
    // of 10 s sleeps until start + 10 s.
    m_requests.sleepUntil(std::min(start + std::max(reply.poll, kMinHonourWait), start + bound));
    // Counts from the same start, so the first wait uses up part of the bound instead of extending
    // it.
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
        // Counted from the arrival of this reply and cut off at the end of the bound.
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
        // Tested after the reply, so a device that finishes during the last sleep still succeeds.
        // With a bound of 60 s and a reported 90 s, it is asked once more at 60 s before the
        // timeout is declared.
        if (m_clock.now() >= end)
            return Failure{DfuFailureKind::Timeout, DeviceReport{reply.status, reply.state}, address};
        m_requests.sleepUntil(next);
    }
}

Outcome PlainDfuEngine::upload(std::uint64_t limit, std::vector<std::uint8_t>* data, const ProgressFn& progress)
{
    data->clear();
    m_confirmed = 0;
    limit = std::min<std::uint64_t>(limit, 0xFFFFFFFF); // offsets are reported in 32 bits
    if (m_transferSize == 0)
        return Failure{DfuFailureKind::Protocol};
    if (Outcome f = bringToIdle())
        return f;
    std::vector<std::uint8_t> frame(m_transferSize);
    // Bytes read before a failure stay in *data, and the failure carries their count.
    const auto failed = [&](Failure f) {
        f.bytesConfirmed = data->size();
        return f;
    };
    for (std::uint32_t block = 0; data->size() < limit; ++block) {
        const auto address = static_cast<std::uint32_t>(data->size());
        if (m_stop.load())
            return failed(Failure{DfuFailureKind::Stopped, std::nullopt, address});
        // A full frame is requested even when the limit needs less, so a short answer can only
        // mean the end of the device's data.
        const auto moved = m_requests.in(ud::kUpload, static_cast<std::uint16_t>(block), frame.data(), m_transferSize);
        if (!moved)
            return failed(m_requests.transferFailure(moved.status(), address));
        const std::size_t got = std::min<std::size_t>(*moved, m_transferSize);
        // With a limit of 2500 and frames of 1024, the third frame keeps 452 bytes and the loop
        // ends.
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, limit - data->size()));
        data->insert(data->end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
        m_confirmed = data->size();
        progress(data->size());
        // A short frame is the last: the device is back in dfuIDLE.
        if (got < m_transferSize)
            return std::nullopt;
    }
    // Reached when the limit is met by a full frame, or at once for a limit of 0: the device would
    // still expect another UPLOAD, and ABORT ends that.
    if (const UsbStatus t = m_requests.out(ud::kAbort, 0, nullptr, 0); t != UsbStatus::Ok)
        return failed(m_requests.transferFailure(t, static_cast<std::uint32_t>(data->size())));
    return std::nullopt;
}

Outcome PlainDfuEngine::erase(const std::vector<Sector>& sectors, const ProgressFn& /*progress*/)
{
    // The device erases what it needs itself when the download begins.
    if (sectors.empty())
        return std::nullopt;
    return Failure{DfuFailureKind::Refused, std::nullopt, sectors.front().address};
}

Outcome PlainDfuEngine::upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                               const ProgressFn& progress)
{
    // One buffer for each range, even when the request is refused below.
    data->assign(ranges.size(), {});
    if (ranges.size() != 1 || ranges.front().address != 0)
        return Failure{DfuFailureKind::Refused, std::nullopt, ranges.empty() ? 0 : ranges.front().address};
    return upload(ranges.front().length, &data->front(), progress);
}

Outcome PlainDfuEngine::leave(std::optional<std::uint32_t> /*startAddress*/)
{
    return leave();
}

Outcome PlainDfuEngine::leave()
{
    // Sent without bringToIdle() first, since a device waiting for its reset answers no class
    // request.
    const usb::UsbResult<void> reset = m_connection.resetDevice();
    if (reset || reset.status() == UsbStatus::NoDevice)
        return std::nullopt;
    // The device cannot be asked about it: it no longer answers DFU requests.
    return Failure{reset.status() == UsbStatus::Timeout ? DfuFailureKind::Timeout : DfuFailureKind::Protocol};
}

} // namespace kivo::dfu

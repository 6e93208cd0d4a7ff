#include "dfulib/dfu_protocol.h"

#include "dfulib/dfu_context.h"
#include "dfulib/memory_fit.h"
#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::dfu {

namespace ud = usb::dfu;
using usb::Micros;
using usb::UsbStatus;
using namespace std::chrono_literals;

namespace {

// The finest step between early polls.
constexpr Micros kMinPollStep = 250us;

enum JobKind : int { kSetAddressJob = 0, kEraseJob = 1, kWriteJob = 2 };

// The bytes of blocks [0, count).
std::uint64_t bytesBefore(const std::vector<DataBlock>& blocks, std::size_t count)
{
    std::uint64_t bytes = 0;
    for (std::size_t b = 0; b < count && b < blocks.size(); ++b)
        bytes += blocks[b].data.size();
    return bytes;
}

} // namespace

void setPollingRule(PollingRule rule)
{
    currentContext().setPollingRule(rule);
}

PollingRule pollingRule()
{
    return currentContext().pollingRule();
}

DfuEngine::DfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                     std::uint16_t transferSize, PollingRule rule, const std::atomic<bool>& stop, EngineLimits limits)
    : m_requests(connection, clock, interfaceNumber, limits.requestTimeout), m_connection(connection), m_clock(clock),
      m_interface(interfaceNumber), m_transferSize(transferSize), m_early(rule == PollingRule::EarlyWhenAnswered),
      m_stop(stop), m_limits(limits)
{}

// ----- reaching dfuIDLE -----

Outcome DfuEngine::bringToIdle()
{
    return m_requests.bringToIdle(m_limits.idleSteps, m_limits.eraseBound);
}

Outcome DfuEngine::settleToIdle(std::uint32_t address)
{
    Outcome failure =
        m_requests.bringToIdle(m_limits.idleSteps, m_limits.eraseBound, DfuRequests::Clearing::OnlyStalls);
    if (failure)
        failure->address = address;
    return failure;
}

Outcome DfuEngine::abortToIdle(std::uint32_t address)
{
    UsbStatus t = m_requests.out(ud::kAbort, 0, nullptr, 0);
    if (t != UsbStatus::Ok)
        return m_requests.transferFailure(t, address);
    return std::nullopt;
}

// ----- jobs: a DNLOAD the device works on -----

DfuEngine::JobEnd DfuEngine::runJob(std::uint16_t block, const std::uint8_t* data, std::uint16_t length, JobKey key,
                                    Micros bound, std::uint32_t address, Failure* failure)
{
    UsbStatus t = m_requests.out(ud::kDnload, block, data, length);
    if (t != UsbStatus::Ok) {
        *failure = m_requests.transferFailure(t, address);
        return JobEnd::Failed;
    }
    // The first GETSTATUS starts the work.
    StatusReply reply;
    switch (m_requests.pollJob(&reply, m_requests.statusTimeout(bound), address, failure)) {
    case DfuRequests::JobStatus::Done: return JobEnd::Done;
    case DfuRequests::JobStatus::Failed: return JobEnd::Failed;
    case DfuRequests::JobStatus::Busy: break;
    }
    return waitWhileBusy(reply, key, bound, address, failure);
}

// The polling rule.
//
// A device names in bwPollTimeout how long the host must wait before asking
// again. Many report far more than they need (a bootloader may say 104 ms
// for a block it writes in 8 ms), which would cap the update speed; others
// report less than an erase really takes. So:
//
// 1. Under PollingRule::HonourTimeouts, and once a device has misbehaved in
//    this operation, every bwPollTimeout is honoured, up to the job's bound.
// 2. Otherwise the engine polls early. For a kind of job it has not timed yet
//    (set-address, a block write, an erase of a given sector size) it asks at
//    1/16 of the reported time and then in steps of that size; for a kind it
//    has timed, first when that job was last found done, then in steps of
//    1/64 of that time. Once past the reported time (the device is slower
//    than it said) the steps grow with the time waited, 1/16 of it each, so a
//    long erase costs a few dozen polls, not hundreds. A dfuDNBUSY answer
//    only says "not yet"; its timeout is not used.
// 3. Timing follows the device: a job found done after some steps is next
//    asked at that time; a job found done at the very first poll is next
//    asked a step earlier, the step doubling while that keeps happening, so
//    a coarse first estimate shrinks quickly toward the real busy time.
// 4. What each kind of answer to an early GETSTATUS leads to:
//    - dfuDNBUSY, status OK: "not yet"; ask again at the next step.
//    - dfuDNLOAD-IDLE, status OK: the device says the job is done; it counts
//      as done.
//    - No answer until the job is done (a device that NAKs while busy): the
//      request simply takes longer (its time-out covers the job's bound) and
//      brings one of the answers here.
//    - dfuERROR with a real status (errWRITE, errPROG, errTARGET ... anything
//      but errSTALLEDPKT): the device's verdict on the job. The phase ends at
//      once with that status and the job's address; nothing is retried.
//    - A stall, a time-out, a short reply, dfuERROR/errSTALLEDPKT, or any
//      other state or status: misbehaviour. The device may have dropped the
//      job, done it, or be doing it still, and the host cannot tell which.
//      Early polling is turned off for the rest of this engine's life (and
//      the operation library remembers the device, see device_quirks.h), and
//      settleAfterMisbehaviour asks before it clears anything.
DfuEngine::JobEnd DfuEngine::waitWhileBusy(const StatusReply& first, JobKey key, Micros bound, std::uint32_t address,
                                           Failure* failure)
{
    const Micros start = m_clock.now();
    const Micros reported = first.poll;
    if (!m_early) {
        m_requests.sleepUntil(std::min(start + reported, start + bound));
        return m_requests.honourUntilDone(start, bound, address, failure) ? JobEnd::Done : JobEnd::Failed;
    }
    auto learned = m_learnedBusy.find(key);
    const bool known = learned != m_learnedBusy.end();
    const Micros firstStep =
        known ? std::max(kMinPollStep, learned->second.busy / 64) : std::max(kMinPollStep, reported / 16);
    Micros offset = known ? std::max(kMinPollStep, learned->second.busy) : firstStep;
    bool firstProbe = true;
    while (true) {
        // A device's timeouts are untrusted: no wait runs past the job's bound.
        m_requests.sleepUntil(std::min(start + offset, start + bound));
        StatusReply reply;
        UsbStatus t = m_requests.getStatus(&reply, m_requests.statusTimeout(bound));
        if (t == UsbStatus::NoDevice) {
            *failure = m_requests.transferFailure(t, address);
            return JobEnd::Failed;
        }
        if (t == UsbStatus::Ok && reply.status == ud::kOk && reply.state == ud::kDnloadIdle) {
            learn(key, std::min(offset, bound), firstProbe, firstStep);
            return JobEnd::Done;
        }
        if (t == UsbStatus::Ok && reply.state == ud::kDfuError && reply.status != ud::kOk &&
            reply.status != ud::kErrStalledPacket) {
            *failure = m_requests.statusFailure(reply, address);
            return JobEnd::Failed;
        }
        if (t != UsbStatus::Ok || reply.status != ud::kOk || reply.state != ud::kDnBusy) {
            const DfuFailureKind kind = t == UsbStatus::Ok        ? DfuFailureKind::Protocol
                                        : t == UsbStatus::Stall   ? DfuFailureKind::Stall
                                        : t == UsbStatus::Timeout ? DfuFailureKind::Timeout
                                                                  : DfuFailureKind::Protocol;
            *failure = Failure{kind, std::nullopt, address};
            if (t == UsbStatus::Ok)
                failure->report = DeviceReport{reply.status, reply.state};
            return settleAfterMisbehaviour(reported, start, bound, address, failure);
        }
        if (m_clock.now() - start >= bound) {
            *failure = Failure{DfuFailureKind::Timeout, DeviceReport{reply.status, reply.state}, address};
            return JobEnd::Failed;
        }
        offset += offset < reported ? firstStep : std::max(firstStep, offset / 16);
        firstProbe = false;
    }
}

// After an early poll that stalled, timed out or answered oddly, in this
// order:
// 1. Ask the device, before anything can clear what it says: dfuDNLOAD-IDLE/OK
//    confirms the job, dfuERROR with a real status is its verdict (the phase
//    fails with it), dfuDNBUSY means it is still at work and answering (it is
//    waited for, honouring its timeouts, to its end).
// 2. Otherwise (dfuERROR/errSTALLEDPKT above all) wait out the time the
//    device reported for the job, since the job may still run behind the
//    stall, and ask again: its own result may show now.
// 3. Still nothing known: bring the device back to dfuIDLE, clearing only
//    the stall's errSTALLEDPKT (a device may show the job's own error once
//    that is cleared: it ends the phase, with the job's address, as any
//    failure to reach dfuIDLE here does), and return Unsettled. A command is
//    then simply sent again (setting the pointer or erasing twice is
//    harmless); a data block is done again by redoBlock.
DfuEngine::JobEnd DfuEngine::settleAfterMisbehaviour(Micros reported, Micros start, Micros bound, std::uint32_t address,
                                                     Failure* failure)
{
    m_early = false;
    m_misbehaved = true;
    if (std::optional<JobEnd> known = askAfterMisbehaviour(start, bound, address, failure))
        return *known;
    m_requests.sleepUntil(std::min(start + reported, start + bound));
    if (std::optional<JobEnd> known = askAfterMisbehaviour(start, bound, address, failure))
        return *known;
    if (Outcome f = settleToIdle(address)) {
        *failure = *f;
        return JobEnd::Failed;
    }
    return JobEnd::Unsettled;
}

std::optional<DfuEngine::JobEnd> DfuEngine::askAfterMisbehaviour(Micros start, Micros bound, std::uint32_t address,
                                                                 Failure* failure)
{
    StatusReply reply;
    const UsbStatus t = m_requests.getStatus(&reply, m_requests.statusTimeout(bound));
    if (t == UsbStatus::NoDevice) {
        *failure = m_requests.transferFailure(t, address);
        return JobEnd::Failed;
    }
    if (t != UsbStatus::Ok)
        return std::nullopt;
    if (reply.state == ud::kDnloadIdle && reply.status == ud::kOk)
        return JobEnd::Done;
    if (reply.state == ud::kDfuError && reply.status != ud::kOk && reply.status != ud::kErrStalledPacket) {
        *failure = m_requests.statusFailure(reply, address);
        return JobEnd::Failed;
    }
    if (reply.state == ud::kDnBusy && reply.status == ud::kOk) {
        m_requests.sleepUntil(std::min(m_clock.now() + std::max(reply.poll, kMinHonourWait), start + bound));
        return m_requests.honourUntilDone(start, bound, address, failure) ? JobEnd::Done : JobEnd::Failed;
    }
    return std::nullopt;
}

void DfuEngine::learn(JobKey key, Micros doneAt, bool firstProbe, Micros step)
{
    auto [entry, added] = m_learnedBusy.try_emplace(key, LearnedBusy{doneAt, step});
    if (added)
        return;
    LearnedBusy& learned = entry->second;
    if (firstProbe) {
        learned.busy = std::max(kMinPollStep, learned.busy - learned.earlier);
        learned.earlier = std::min(learned.earlier * 2, learned.busy);
    } else {
        learned.busy = doneAt;
        learned.earlier = step;
    }
}

Outcome DfuEngine::command(std::uint8_t code, std::uint32_t address, JobKey key, Micros bound)
{
    const std::uint8_t data[5] = {code, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    Failure failure;
    // Sending a command again is safe: a set-address only sets the pointer,
    // and an erase may be repeated. It happens at most once: an unsettled
    // job turns early polling off, and honoured polls never leave one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (runJob(ud::kCommandBlock, data, sizeof data, key, bound, address, &failure)) {
        case JobEnd::Done: return std::nullopt;
        case JobEnd::Failed: return failure;
        case JobEnd::Unsettled: break;
        }
    }
    return failure;
}

// ----- the three phases -----

Outcome DfuEngine::erase(const std::vector<Sector>& sectors, const ProgressFn& progress)
{
    std::uint64_t done = 0;
    for (const Sector& sector : sectors) {
        if (m_stop.load())
            return Failure{DfuFailureKind::Stopped, std::nullopt, sector.address};
        if (Outcome f = command(ud::kCmdErase, sector.address, {kEraseJob, sector.size}, m_limits.eraseBound))
            return f;
        done += sector.size;
        progress(done);
    }
    return std::nullopt;
}

DfuEngine::JobEnd DfuEngine::sendBlock(const DataBlock& block, Stream* stream, Failure* failure)
{
    const std::uint64_t expected =
        stream->base + std::uint64_t(stream->nextBlock - ud::kFirstDataBlock) * m_transferSize;
    if (!stream->pointerSet || block.address != expected || stream->nextBlock > 0xFFFF) {
        if (Outcome f = command(ud::kCmdSetAddress, block.address, {kSetAddressJob, 0}, m_limits.commandBound)) {
            *failure = *f;
            return JobEnd::Failed;
        }
        *stream = {true, block.address, ud::kFirstDataBlock};
    }
    const JobEnd end = runJob(static_cast<std::uint16_t>(stream->nextBlock), block.data.data(),
                              static_cast<std::uint16_t>(block.data.size()), {kWriteJob, 0}, m_limits.writeBound,
                              block.address, failure);
    ++stream->nextBlock;
    return end;
}

Outcome DfuEngine::download(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                            const ProgressFn& progress)
{
    Outcome outcome = downloadBlocks(blocks, memory, progress);
    if (outcome)
        outcome->bytesConfirmed = m_confirmed;
    return outcome;
}

Outcome DfuEngine::downloadBlocks(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                                  const ProgressFn& progress)
{
    Stream stream;
    std::uint64_t done = 0;
    m_confirmed = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DataBlock& block = blocks[i];
        if (m_stop.load())
            return Failure{DfuFailureKind::Stopped, std::nullopt, block.address};
        if (block.data.empty() || block.data.size() > m_transferSize)
            return Failure{DfuFailureKind::Refused, std::nullopt, block.address};
        Failure failure;
        JobEnd end = sendBlock(block, &stream, &failure);
        if (end == JobEnd::Unsettled)
            end = redoBlock(blocks, i, memory, &stream, &failure);
        if (end != JobEnd::Done)
            return failure;
        done += block.data.size();
        m_confirmed = done;
        progress(done);
    }
    return std::nullopt;
}

// A block whose job the device did not confirm is done again: whatever a
// read-back shows proves nothing (0xFF may be read-protected memory or a
// dropped job, another constant what the device answers to every upload, a
// match what it answers from its download buffer instead of its memory, a
// partial match a write still running), and the final read-back would be
// fooled the same way. Sending the block again over flash that may hold
// part of it would program bytes twice, so every erasable sector it touches
// is erased, together with the sectors of any block sent before it that
// shares one of them (closed over such overlaps), and those blocks are
// programmed again in their order. Memory written without an erase only
// has its blocks sent again. Early polling is off by now, so every job here
// is honoured to its end and none is left in doubt again.
DfuEngine::JobEnd DfuEngine::redoBlock(const std::vector<DataBlock>& blocks, std::size_t index,
                                       const std::vector<Sector>& memory, Stream* stream, Failure* failure)
{
    auto touched = [&](std::uint64_t address, std::uint64_t length) { return sectorsTouched(memory, address, length); };
    // A block outside the layout: nothing known about how to write it again.
    if (touched(blocks[index].address, blocks[index].data.size()).empty())
        return JobEnd::Failed;
    std::vector<bool> eraseSector(memory.size(), false);
    std::vector<bool> resend(index + 1, false);
    resend[index] = true;
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t b = 0; b <= index; ++b) {
            const std::vector<std::size_t> sectors = touched(blocks[b].address, blocks[b].data.size());
            const bool shares =
                resend[b] || std::any_of(sectors.begin(), sectors.end(), [&](std::size_t s) { return eraseSector[s]; });
            if (!shares)
                continue;
            if (!resend[b])
                resend[b] = grew = true;
            for (std::size_t s : sectors)
                if (!eraseSector[s] && (memory[s].access & kErasable))
                    eraseSector[s] = grew = true;
        }
    }
    // From the first block sent again on, nothing counts as confirmed until
    // the device confirms it anew.
    const std::size_t firstResent =
        static_cast<std::size_t>(std::find(resend.begin(), resend.end(), true) - resend.begin());
    m_confirmed = bytesBefore(blocks, firstResent);
    for (std::size_t s = 0; s < memory.size(); ++s) {
        if (!eraseSector[s])
            continue;
        if (Outcome f = command(ud::kCmdErase, memory[s].address, {kEraseJob, memory[s].size}, m_limits.eraseBound)) {
            *failure = *f;
            return JobEnd::Failed;
        }
    }
    stream->pointerSet = false;
    for (std::size_t b = firstResent; b <= index; ++b) {
        if (!resend[b])
            continue;
        if (m_stop.load()) {
            *failure = Failure{DfuFailureKind::Stopped, std::nullopt, blocks[b].address};
            return JobEnd::Failed;
        }
        if (sendBlock(blocks[b], stream, failure) != JobEnd::Done)
            return JobEnd::Failed;
        // Blocks up to the next one sent again are on the device as confirmed.
        std::size_t next = b + 1;
        while (next <= index && !resend[next])
            ++next;
        m_confirmed = bytesBefore(blocks, next);
    }
    return JobEnd::Done;
}

Outcome DfuEngine::upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                          const ProgressFn& progress)
{
    Outcome outcome = uploadRanges(ranges, data, progress);
    if (outcome)
        outcome->bytesConfirmed = m_confirmed;
    return outcome;
}

Outcome DfuEngine::uploadRanges(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                                const ProgressFn& progress)
{
    data->assign(ranges.size(), {});
    std::uint64_t done = 0;
    m_confirmed = 0;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const AddressRange& range = ranges[r];
        std::vector<std::uint8_t>& into = (*data)[r];
        into.resize(range.length);
        bool pointerSet = false;
        std::uint32_t nextBlock = ud::kFirstDataBlock;
        std::uint32_t offset = 0;
        while (offset < range.length) {
            const std::uint32_t address = range.address + offset;
            if (m_stop.load())
                return Failure{DfuFailureKind::Stopped, std::nullopt, address};
            if (!pointerSet || nextBlock > 0xFFFF) {
                // Reading starts from dfuIDLE: set the pointer, then ABORT.
                if (pointerSet)
                    if (Outcome f = abortToIdle(address))
                        return f;
                if (Outcome f = command(ud::kCmdSetAddress, address, {kSetAddressJob, 0}, m_limits.commandBound))
                    return f;
                if (Outcome f = abortToIdle(address))
                    return f;
                pointerSet = true;
                nextBlock = ud::kFirstDataBlock;
            }
            const auto ask = static_cast<std::uint16_t>(std::min<std::uint32_t>(m_transferSize, range.length - offset));
            const auto moved = m_connection.control(
                {ud::kRequestIn, ud::kUpload, static_cast<std::uint16_t>(nextBlock), m_interface, ask},
                into.data() + offset, m_limits.requestTimeout);
            if (!moved)
                return m_requests.transferFailure(moved.status(), address);
            // A reply of another length than asked means the device and this
            // program disagree about where the data is: never guess.
            if (*moved != ask)
                return m_requests.transferFailure(UsbStatus::Error, address);
            offset += ask;
            ++nextBlock;
            done += ask;
            m_confirmed = done;
            progress(done);
        }
        if (pointerSet)
            if (Outcome f = abortToIdle(range.address + offset))
                return f;
    }
    return std::nullopt;
}

// ----- leaving DFU mode -----

Outcome DfuEngine::leave(std::optional<std::uint32_t> start)
{
    if (!start)
        return Failure{DfuFailureKind::Refused};
    const std::uint32_t startAddress = *start;
    if (Outcome f = bringToIdle())
        return f;
    if (Outcome f = command(ud::kCmdSetAddress, startAddress, {kSetAddressJob, 0}, m_limits.commandBound))
        return f;
    if (Outcome f = abortToIdle(startAddress))
        return f;
    if (const UsbStatus t = m_requests.out(ud::kDnload, 0, nullptr, 0); t != UsbStatus::Ok)
        return m_requests.transferFailure(t, startAddress);
    // This request starts the firmware: the device may be gone before its
    // answer, or answer and go. Only a device that stays to refuse fails it.
    StatusReply reply;
    const UsbStatus t = m_requests.getStatus(&reply, m_limits.requestTimeout);
    if (t == UsbStatus::Stall)
        return m_requests.transferFailure(t, startAddress);
    if (t != UsbStatus::Ok)
        return std::nullopt;
    if (reply.status != ud::kOk || reply.state == ud::kDfuIdle || reply.state == ud::kDfuError)
        return DfuRequests::statusFailure(reply, startAddress);
    return std::nullopt;
}

} // namespace kivo::dfu

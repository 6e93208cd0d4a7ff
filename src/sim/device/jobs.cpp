// Jobs started by DNLOAD and run by GETSTATUS: how long they are really busy
// against what the device reports (SimTiming), what they do to the memory,
// early polls as the device takes them (EarlyPoll), and a job that goes on
// behind a stalled early poll.
#include "sim/device/device_core.h"
#include "usb/dfu_class.h"

namespace kivo::sim::device {

using usb::Micros;
using usb::UsbStatus;
namespace dfu = usb::dfu;

// The first entry at least as large as the sector wins, so the table has to be sorted by ascending
// sectorSize. With entries for 16K and 64K, a 32K sector takes the 64K time, and so does a 128K
// one through the last entry. An empty table makes erasing take no time.
Micros DeviceCore::eraseTime(std::uint32_t sectorSize) const
{
    const auto& table = config.timing.eraseBusy;
    if (table.empty())
        return Micros(0);
    for (const auto& e : table)
        if (sectorSize <= e.sectorSize)
            return e.busy;
    return table.back().busy;
}

// Used when a job starts and again by pollJob for a fresh poll interval. A Write with erasesArea
// set reads config.plain, so such a job needs a plain configuration.
void DeviceCore::jobTimes(const Job& j, Micros* real, Micros* reported)
{
    const SimTiming& t = config.timing;
    switch (j.kind) {
    case JobKind::SetAddress:
        *real = Micros(0);
        *reported = t.reportedWritePoll;
        return;
    case JobKind::Write:
        *real = t.realWriteBusy + (j.erasesArea ? config.plain->firstBlockBusy : Micros(0));
        *reported = j.erasesArea ? t.reportedErasePoll : t.reportedWritePoll;
        return;
    case JobKind::Erase: {
        // An address outside the memory costs no time here; completeJob refuses it later with
        // kErrTarget.
        Sector* s = memory().sectorAt(j.address);
        *real = s ? eraseTime(s->size) : Micros(0);
        *reported = t.reportedErasePoll;
        return;
    }
    case JobKind::MassErase:
        *real = Micros(0);
        for (const auto& s : memory().sectors())
            if (s.access & kErasable)
                *real += eraseTime(s.size);
        *reported = t.reportedErasePoll;
        return;
    }
}

// Needs a job in place. The returned time is the poll value for the GETSTATUS that started the
// work.
Micros DeviceCore::startJob(Micros now)
{
    Micros real{0}, reported{0};
    jobTimes(*job, &real, &reported);
    job->started = true;
    job->startedAt = now;
    // Two separate deadlines: busyUntil decides when the work is done, reportedUntil which polls
    // count as early. Either may come first.
    job->busyUntil = now + faults.scaledBusy(real, reported);
    job->reportedUntil = now + reported;
    state = dfu::kDnBusy;
    return reported;
}

// An empty result lets getStatus send its normal reply with *poll; a value ends the request with
// that result instead. When the job completes, *poll keeps the zero the caller put there.
std::optional<UsbStatus> DeviceCore::pollJob(Micros* poll)
{
    Micros now = clock->now();
    if (now < job->reportedUntil) {
        ++earlyPolls;
        // A poll before the reported time is counted, but if the work is already done it completes
        // the job like a punctual one.
        if (now < job->busyUntil) {
            const EarlyPoll behaviour = faults.earlyPoll(config.earlyPoll);
            switch (behaviour) {
            case EarlyPoll::Answers: break;
            // stall() drops the job before completeJob has run, so the memory stays as it was.
            case EarlyPoll::StallDropsJob: return stall();
            case EarlyPoll::StallFinishesJob:
            case EarlyPoll::StallKeepsWorking:
                // The flash work goes on whatever the USB side says.
                moveToBackground(behaviour == EarlyPoll::StallFinishesJob);
                return stall();
            case EarlyPoll::HoldsUntilDone:
                // The job and kDnBusy stay in place, so a later poll can still finish the work.
                if (job->busyUntil - now > hostTimeout)
                    return UsbStatus::Timeout; // the host gave up first; the job goes on
                clock->sleepFor(job->busyUntil - now);
                // The sleep has moved the time, so it is read again; the completion below then
                // runs within this same request.
                now = clock->now();
                break;
            case EarlyPoll::TimesOut: return UsbStatus::Timeout;
            case EarlyPoll::StallFailsJob: moveToBackground(false, true); return stall();
            }
        }
    }
    if (now >= job->busyUntil) {
        // A foreground job changes the memory here, at the first poll from busyUntil on, not at
        // the moment its time runs out.
        std::uint8_t result = completeJob(*job);
        job.reset();
        state = result == dfu::kOk ? dfu::kDnloadIdle : dfu::kDfuError;
        status = result;
    } else {
        // With 50 ms reported at time 0, a poll at 30 ms is told 20 ms. A poll at 60 ms with the
        // work still going on is told 50 ms, and polls before 110 ms count as early again.
        Micros reported{0}, real{0};
        jobTimes(*job, &real, &reported);
        *poll = now < job->reportedUntil ? job->reportedUntil - now : reported;
        if (now >= job->reportedUntil)
            job->reportedUntil = now + reported;
    }
    return std::nullopt;
}

std::uint8_t DeviceCore::completeJob(const Job& j)
{
    switch (j.kind) {
    case JobKind::SetAddress:
        // The pointer must name a byte of this memory.
        if (!memory().sectorAt(j.address))
            return dfu::kErrTarget;
        pointer = static_cast<std::uint32_t>(j.address);
        return dfu::kOk;
    case JobKind::MassErase: memory().eraseErasable(); return dfu::kOk;
    case JobKind::Erase: {
        Sector* s = memory().sectorAt(j.address);
        if (!s)
            return dfu::kErrTarget;
        // An injected status wins over the access check and leaves the sector's contents alone.
        if (auto st = faults.statusFor(s->address, s->size))
            return *st;
        if (!(s->access & kErasable))
            return dfu::kErrTarget;
        s->erase();
        return dfu::kOk;
    }
    case JobKind::Write: {
        // The erase comes before the verdict, which is thus reached on the erased memory. A first
        // block that is then refused has still cost the old image.
        if (j.erasesArea)
            eraseArea();
        const std::uint8_t verdict = writeVerdict(j);
        // A refused block programs none of its bytes.
        if (verdict == dfu::kOk)
            programBytes(j, 0, j.data.size());
        return verdict;
    }
    }
    return dfu::kErrUnknown;
}

std::uint8_t DeviceCore::writeVerdict(const Job& j)
{
    if (auto st = faults.statusFor(j.address, j.data.size()))
        return *st;
    // A plain device's block past its application area is out of range.
    const std::uint8_t outside = config.plain ? dfu::kErrAddress : dfu::kErrTarget;
    return flash.programVerdict(memory(), j.address, j.data.size(), outside);
}

// Programs the half-open range from..to, so advanceBackground can go on from where it stopped
// without programming a byte twice.
void DeviceCore::programBytes(const Job& j, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        memory().program(j.address + i, faults.stored(j.address + i, j.data[i]));
}

// ----- a job that goes on behind a stall -----

void DeviceCore::moveToBackground(bool holdsRequests, bool fails)
{
    // A copy, because the callers go on to stall(), which clears job.
    Job j = *job;
    j.holdsRequests = holdsRequests;
    // The area is erased at once and the flag cleared. The verdict follows now rather than at the
    // end, since advanceBackground programs bytes while the job is still running.
    if (std::exchange(j.erasesArea, false))
        eraseArea();
    if (j.kind == JobKind::Write)
        j.verdict = writeVerdict(j);
    if (fails)
        j.failsWith = j.kind == JobKind::Write ? dfu::kErrWrite : dfu::kErrErase;
    background = std::move(j);
}

// Brings the memory up to the present time. A Write lands bit by bit; the other kinds take effect
// in one go at busyUntil.
void DeviceCore::advanceBackground()
{
    if (!background)
        return;
    Job& b = *background;
    const Micros now = clock->now();
    if (b.kind == JobKind::Write && b.verdict == dfu::kOk) {
        // A write that fails gets half way.
        const std::size_t whole = b.failsWith ? b.data.size() / 2 : b.data.size();
        std::size_t reached = whole;
        const Micros span = b.busyUntil - b.startedAt;
        // Progress is proportional to time: 4 ms into a 10 ms write of 1024 bytes, 409 bytes are
        // in place. Past the end, or with no span, the whole amount counts as reached.
        if (now < b.busyUntil && span > Micros(0))
            reached = static_cast<std::size_t>(whole * (now - b.startedAt).count() / span.count());
        if (reached > b.applied) {
            programBytes(b, b.applied, reached);
            b.applied = reached;
        }
    }
    if (now < b.busyUntil)
        return;
    // A Write's bytes are already programmed, so its stored verdict is used instead of
    // completeJob. A job marked to fail skips completeJob too, so a failing erase leaves its
    // sector as it was.
    const std::uint8_t result = b.failsWith ? b.failsWith : b.kind == JobKind::Write ? b.verdict : completeJob(b);
    // Worked out before the reset, as b refers to the job inside background. If the device already
    // shows an error, the failure is held until CLRSTATUS has cleared that one.
    const bool holdsFailure = b.failsWith != 0 && state == dfu::kDfuError;
    background.reset();
    if (holdsFailure)
        heldError = result;
    else if (result != dfu::kOk)
        enterError(result);
}

// Sleeps for the rest of the job, then applies its result. This may put the device in kDfuError,
// so callers should look at state afterwards.
void DeviceCore::finishBackground()
{
    if (!background)
        return;
    const Micros wait = background->busyUntil - clock->now();
    if (wait > Micros(0))
        clock->sleepFor(wait);
    advanceBackground();
}

// Unlike stall(), keeps the job's own result as the status the host will read.
void DeviceCore::enterError(std::uint8_t result)
{
    state = dfu::kDfuError;
    status = result;
    job.reset();
}

} // namespace kivo::sim::device

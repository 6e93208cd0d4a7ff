/*
 * Takes a control request from its arrival to its answer. handle() wraps carryOut(), which lets
 * the bus time pass, brings background work and manifestation up to that time, and then passes the
 * request to the standard or the class side. That order matters, as the handlers decide by state,
 * which the elapsed time may have changed. In DFU mode a block is queued by DNLOAD, started by one
 * GETSTATUS and completed by a later one, with state, status and job as the shared record. A
 * refused class request goes through stall(), which leaves the device in kDfuError until CLRSTATUS
 * or a new alternate setting.
 */
#include "sim/device/descriptors.h"
#include "sim/device/device_core.h"
#include "sim/sim_device.h"
#include "usb/dfu_class.h"

#include <algorithm>
#include <cstring>

namespace kivo::sim::device {

using usb::ControlSetup;
using usb::Micros;
using usb::UsbStatus;
namespace dfu = usb::dfu;

// flash is built from the member config, not from the moved-from parameter, so config must be
// declared before flash in the class.
DeviceCore::DeviceCore(SimConfig c, std::shared_ptr<usb::Clock> clk)
    : config(std::move(c)), clock(std::move(clk)), flash(config)
{
    // Before the first download an upload may read the whole application.
    if (config.plain)
        plainTransfer.imageLength = config.plain->applicationSize;
    state = config.dfuMode ? dfu::kDfuIdle : dfu::kAppIdle;
    status = dfu::kOk;
}

UsbStatus DeviceCore::handle(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
{
    const UsbStatus result = carryOut(setup, data, actual, unplugNow);
    // The request has been carried out in full and only its answer is lost, so state may have
    // moved on although the host sees a timeout.
    if (result != UsbStatus::NoDevice && faults.hitsRequest(SimFault::Kind::AnswerLost, requests)) {
        *actual = 0;
        return UsbStatus::Timeout;
    }
    return result;
}

UsbStatus DeviceCore::carryOut(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
{
    *actual = 0;
    if (unplugged)
        return UsbStatus::NoDevice;
    // Counted before the fault checks, so a fault tied to a request number sees the count with
    // this request included.
    ++requests;
    if (faults.unplugsAfter(requests)) {
        *unplugNow = true;
        return UsbStatus::NoDevice;
    }
    // A job that holds requests is waited out before this request's own bus time begins.
    if (background && background->holdsRequests)
        finishBackground();
    // The request and its data travel over the bus first.
    const auto perByte = config.timing.transferPerByte * setup.length;
    // The time depends on the length asked for, even if the reply turns out shorter. With busTime
    // set, the hook is given the time and the clock does not sleep here.
    const Micros onTheBus = config.timing.transferFixed + std::chrono::duration_cast<Micros>(perByte);
    if (busTime)
        busTime(onTheBus);
    else
        clock->sleepFor(onTheBus);
    advanceBackground();
    advanceManifestation();
    // The time has passed and background work has moved on, but the request itself is never
    // dispatched, unlike with AnswerLost.
    if (faults.hitsRequest(SimFault::Kind::TimeoutRequest, requests))
        return UsbStatus::Timeout;
    if (faults.hitsRequest(SimFault::Kind::StallRequest, requests))
        return stall();
    // Bits 5 and 6 give the type and the low five bits the recipient: 0x21 is a class request to
    // an interface. Other types and recipients get a bare Stall that leaves the DFU state alone.
    const std::uint8_t type = setup.requestType & 0x60;
    if (type == 0x00)
        return standardRequest(setup, data, actual);
    if (type == 0x20 && (setup.requestType & 0x1F) == 0x01)
        return classRequest(setup, data, actual, unplugNow);
    return UsbStatus::Stall;
}

// In DFU mode a refusal is also a state change: the error is recorded and a queued or running job
// is lost. A job in background is not touched. In run-time mode only the answer is given.
UsbStatus DeviceCore::stall()
{
    if (config.dfuMode) {
        state = dfu::kDfuError;
        status = dfu::kErrStalledPacket;
        job.reset();
    }
    return UsbStatus::Stall;
}

UsbStatus DeviceCore::reply(std::uint8_t* data, std::size_t* actual, const ControlSetup& setup,
                            const std::vector<std::uint8_t>& bytes)
{
    // The host may ask for less than there is: of an 18-byte descriptor asked for with length 8,
    // the first 8 bytes go out. An empty reply skips memcpy, which needs valid pointers even for
    // zero bytes.
    std::size_t n = std::min<std::size_t>(bytes.size(), setup.length);
    if (n > 0)
        std::memcpy(data, bytes.data(), n);
    *actual = n;
    return UsbStatus::Ok;
}

UsbStatus DeviceCore::standardRequest(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual)
{
    const bool in = setup.requestType & 0x80;
    switch (setup.request) {
    case kGetDescriptor: {
        if (!in)
            return UsbStatus::Stall;
        // The high byte is the descriptor type and the low byte the index, so 0x0302 means type 3,
        // index 2.
        std::uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
        if (type == kDescriptorDevice)
            return reply(data, actual, setup, deviceDescriptor(config));
        if (type == kDescriptorConfig && index == 0)
            return reply(data, actual, setup, configDescriptor(config));
        if (type == kDescriptorString)
            if (auto s = stringDescriptor(config, index))
                return reply(data, actual, setup, *s);
        return UsbStatus::Stall;
    }
    case kGetDeviceStatus: return in ? reply(data, actual, setup, {0, 0}) : UsbStatus::Stall;
    case kGetConfiguration: return in ? reply(data, actual, setup, {1}) : UsbStatus::Stall;
    case kSetConfiguration: return setup.value <= 1 ? UsbStatus::Ok : UsbStatus::Stall;
    case kGetInterface:
        return in ? reply(data, actual, setup, {static_cast<std::uint8_t>(alternate)}) : UsbStatus::Stall;
    case kSetInterface: return selectAlternate(setup.value) ? UsbStatus::Ok : UsbStatus::Stall;
    default: return UsbStatus::Stall;
    }
}

bool DeviceCore::selectAlternate(int alt)
{
    // A background job ends before the alternate changes. In DFU mode an error it leaves is then
    // wiped by the reset below.
    finishBackground();
    // A device without layouts still has alternate 0.
    const int count = static_cast<int>(std::max<std::size_t>(1, config.layouts.size()));
    if (alt < 0 || alt >= count)
        return false;
    // Waiting for its reset, the new firmware no longer serves the DFU interface.
    if (config.dfuMode && state == dfu::kManifestWaitReset)
        return false;
    alternate = alt;
    if (config.dfuMode) {
        // Selecting a memory resets the transfer in progress.
        state = dfu::kDfuIdle;
        status = dfu::kOk;
        job.reset();
        heldError.reset();
    }
    return true;
}

UsbStatus DeviceCore::classRequest(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
{
    const bool in = setup.requestType & 0x80;
    if (setup.index != 0)
        return stall();
    if (!config.dfuMode)
        return runTimeRequest(setup, data, actual);
    // The new firmware waits for its reset and no longer serves DFU requests.
    if (state == dfu::kManifestWaitReset)
        return UsbStatus::Timeout;
    switch (setup.request) {
    case dfu::kDnload:
        if (in)
            return stall();
        return config.plain ? plainDnload(setup, data, unplugNow) : dnload(setup, data, unplugNow);
    case dfu::kUpload:
        if (!in)
            return stall();
        return config.plain ? plainUpload(setup, data, actual, unplugNow) : upload(setup, data, actual, unplugNow);
    // A request too short for the whole status is refused, so the host never gets a cut one.
    case dfu::kGetStatus: return in && setup.length >= dfu::kStatusLength ? getStatus(setup, data, actual) : stall();
    case dfu::kClrStatus:
        // Clearing when there is no error is itself refused, and that refusal puts the device into
        // kDfuError.
        if (in || state != dfu::kDfuError)
            return stall();
        state = dfu::kDfuIdle;
        status = dfu::kOk;
        // A failure held behind the error just cleared shows now.
        if (heldError)
            enterError(*std::exchange(heldError, std::nullopt));
        return UsbStatus::Ok;
    case dfu::kGetState:
        // Only GETSTATUS may be used while a job is busy; asking for the state then stalls and so
        // drops the job.
        if (!in || state == dfu::kDnBusy)
            return stall();
        return reply(data, actual, setup, {state});
    case dfu::kAbort:
        // DFU 1.1 accepts ABORT only in these three states.
        if (in || !(state == dfu::kDfuIdle || state == dfu::kDnloadIdle || state == dfu::kUploadIdle))
            return stall();
        // The next plain DNLOAD has to start again at block 0, as it would from a fresh kDfuIdle.
        state = dfu::kDfuIdle;
        status = dfu::kOk;
        job.reset();
        return UsbStatus::Ok;
    default: return stall();
    }
}

// GETSTATUS moves the state table on: it starts a job, answers for a job
// running, or leaves DFU mode (1.1a) or manifests (plain DFU 1.1).
UsbStatus DeviceCore::getStatus(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual)
{
    ++statusRequests;
    Micros poll{0};
    // A state that matches none of these branches is reported as it stands, with a poll time of
    // zero.
    if (state == dfu::kDnloadSync && job && !job->started) {
        poll = startJob(clock->now());
    } else if (state == dfu::kDnBusy && job) {
        if (const std::optional<UsbStatus> refused = pollJob(&poll))
            return *refused;
    } else if (state == dfu::kManifestSync && !config.plain) {
        if (const std::optional<UsbStatus> gone = leaveOnStatus())
            return *gone;
    } else if ((state == dfu::kManifestSync || state == dfu::kManifest) && config.plain) {
        poll = plainManifestStatus(clock->now());
    }
    // Only the reply is falsified; the real state stays and the next request works from it.
    const std::uint8_t shownState = faults.showsWrongState(statusRequests) ? std::uint8_t{dfu::kManifest} : state;
    // Rounded up, so a host that waits the reported time is not early: 1500 µs becomes 2 ms, while
    // 0 stays 0. The cap is the largest value the three bytes hold; they go low byte first, so 300
    // ms is 2C 01 00.
    const auto ms = static_cast<std::uint32_t>(std::min<long long>((poll.count() + 999) / 1000, 0xFFFFFF));
    return reply(data, actual, setup,
                 {status, static_cast<std::uint8_t>(ms), static_cast<std::uint8_t>(ms >> 8),
                  static_cast<std::uint8_t>(ms >> 16), shownState, 0});
}

} // namespace kivo::sim::device

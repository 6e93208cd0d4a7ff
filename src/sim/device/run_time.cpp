// Run-time mode and the ways between it and DFU mode: DETACH and the USB
// reset that follows it (DetachQuirks), and leaving DFU mode for the new
// firmware (LeavesBus, and a plain device's reset after manifestation).
#include "sim/device/device_core.h"
#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::sim::device {

using usb::ControlSetup;
using usb::UsbStatus;
namespace dfu = usb::dfu;

// Serves DETACH, GETSTATUS and GETSTATE; anything else stalls and leaves state unchanged.
UsbStatus DeviceCore::runTimeRequest(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual)
{
    const bool in = setup.requestType & 0x80;
    if (setup.request == dfu::kDetach && !in) {
        if (config.detach.refusesDetach)
            return UsbStatus::Stall;
        state = dfu::kAppDetach;
        // The shorter limit applies: with 1000 ms asked for and 255 ms configured, the reset must
        // come within 255 ms.
        const auto window = std::min<std::uint16_t>(setup.value, config.detachTimeoutMs);
        detachDeadline = clock->now() + std::chrono::milliseconds(window);
        // Only noted here. switchAfterRequest makes the change, so DETACH itself is still answered
        // in run-time mode.
        reenumerateNow = (config.attributes & kWillDetach) != 0;
        // The detach has taken effect by now, whatever answer is configured.
        return config.detach.detachAnswer;
    }
    if (setup.request == dfu::kGetStatus && in)
        return reply(data, actual, setup, {dfu::kOk, 0, 0, 0, state, 0});
    if (setup.request == dfu::kGetState && in)
        return reply(data, actual, setup, {state});
    return UsbStatus::Stall;
}

// A value means the device vanishes within the request; an empty result lets getStatus answer with
// kManifest. Either way leaveNow leaves the actual departure to switchAfterRequest.
std::optional<UsbStatus> DeviceCore::leaveOnStatus()
{
    // The firmware starts at the pointer.
    leaveNow = true;
    if (config.leavesBus == LeavesBus::DuringStatusRequest)
        return UsbStatus::NoDevice;
    state = dfu::kManifest;
    return std::nullopt;
}

// Has to run once a request is over, to carry out what it asked for. The flags are cleared even
// when the device is unplugged, so a stale one cannot act later. Returns true when the device must
// be enumerated anew.
bool DeviceCore::switchAfterRequest()
{
    bool reenumerates = false;
    if (std::exchange(reenumerateNow, false) && !unplugged) {
        switchToDfuMode();
        reenumerates = true;
    }
    if (std::exchange(leaveNow, false) && !unplugged) {
        if (config.leavesBus == LeavesBus::ComesBackInDfuMode)
            restartInDfuMode();
        else
            startFirmware(pointer);
        reenumerates = true;
    }
    return reenumerates;
}

// Returns false when the device is not on the bus after the reset, either unplugged or because of
// resetLeavesBus; *reenumerates separately reports a change of identity.
bool DeviceCore::busReset(bool* reenumerates)
{
    *reenumerates = false;
    if (unplugged)
        return false;
    // A manifestation whose time is up must end first, so that this same reset finds
    // kManifestWaitReset and starts the firmware.
    advanceManifestation();
    if (!config.dfuMode && state == dfu::kAppDetach && clock->now() <= detachDeadline) {
        switchToDfuMode();
        *reenumerates = true;
        return !config.detach.resetLeavesBus;
    }
    if (!config.dfuMode) {
        // A reset after the detach window has closed cancels the detach.
        state = dfu::kAppIdle;
    } else if (state == dfu::kManifestWaitReset ||
               (config.plain && state == dfu::kDfuIdle && plainTransfer.firmwareValid)) {
        // A plain device that is idle without valid firmware does not get here and stays in DFU
        // mode.
        startFirmware(0);
        *reenumerates = true;
    }
    return true;
}

void DeviceCore::switchToDfuMode()
{
    {
        // The lock covers just dfuMode and serial; the transfer state below is changed after it is
        // released.
        std::lock_guard identity(identityMutex);
        config.dfuMode = true;
        if (config.detach.dfuModeSerial)
            config.serial = *config.detach.dfuModeSerial;
    }
    state = dfu::kDfuIdle;
    status = dfu::kOk;
    alternate = 0;
    job.reset();
    heldError.reset();
}

void DeviceCore::startFirmware(std::uint32_t address)
{
    {
        std::lock_guard identity(identityMutex);
        config.dfuMode = false;
    }
    state = dfu::kAppIdle;
    status = dfu::kOk;
    alternate = 0;
    job.reset();
    heldError.reset();
    // An unfinished manifestation must not leave its deadline behind for a later one.
    plainTransfer.manifestUntil.reset();
    firmwareStart = address;
}

// dfuMode stays true and the identity is not changed, so no lock is taken here.
void DeviceCore::restartInDfuMode()
{
    state = dfu::kDfuIdle;
    status = dfu::kOk;
    alternate = 0;
    job.reset();
    heldError.reset();
    plainTransfer.manifestUntil.reset();
}

} // namespace kivo::sim::device

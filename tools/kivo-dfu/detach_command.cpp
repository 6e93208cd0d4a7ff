// kivo-dfu detach: a run-time interface switched to DFU mode, and the
// DFU-mode interface found again at the same place on the bus.
//
// What DETACH and the reset return says little: a device that detaches by
// itself may leave the bus before the request's status stage, and a reset
// may end with the device already gone. The device has switched when its
// DFU-mode interface appears at the same place (bus and port chain) in time;
// only that is judged. Its serial number in DFU mode is often another or
// none, so it only breaks a tie between several DFU-mode interfaces there.
#include "device_common.h"

#include "usb/dfu_class.h"
#include "usb/interface_path.h"

#include <algorithm>

namespace kivo::dfutool {

using namespace device;

namespace {

// Without --wait: the device's wDetachTimeOut plus this, for its bootloader
// to start and the system to list it.
constexpr auto kComeBackMargin = std::chrono::seconds(5);
constexpr auto kListInterval = std::chrono::milliseconds(50);

// The DFU-mode interface of the device that left `place`, among those the
// system lists there now; nullopt while there is none. Several there (a
// device with more than one, or one still listed from before): those with
// the run-time serial number, when any has it, then the lowest interface.
std::optional<std::string> returnedInterface(const std::vector<usb::DfuInterfaceInfo>& listed,
                                             const usb::InterfaceLocation& place,
                                             const std::optional<std::string>& serial)
{
    std::vector<std::pair<std::uint8_t, const usb::DfuInterfaceInfo*>> there; // interface number, entry
    for (const usb::DfuInterfaceInfo& entry : listed) {
        const std::optional<usb::InterfaceLocation> location = usb::parseInterfacePath(entry.path);
        if (entry.dfuMode && location && location->bus == place.bus && location->ports == place.ports)
            there.emplace_back(location->interfaceNumber, &entry);
    }
    if (there.size() > 1 && serial) {
        decltype(there) sameSerial;
        for (const auto& candidate : there) {
            const Interface found = readInterface(*candidate.second);
            if (found.info && found.serial() == serial)
                sameSerial.push_back(candidate);
        }
        if (!sameSerial.empty())
            there = std::move(sameSerial);
    }
    const auto first =
        std::min_element(there.begin(), there.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return first == there.end() ? std::nullopt : std::optional(first->second->path);
}

} // namespace

int detachCommand(const std::vector<std::string>& args, CommandIo& io)
{
    int exit = kExitDone;
    std::optional<Options> options = parseFor("detach", args, io, &exit);
    if (!options)
        return exit;
    if (!options->positional.empty())
        return fail(io, kExitUsage, messages::unexpectedArgument(printable(options->positional.front())));
    // --wait is the time for the device to come back in DFU mode, not for
    // the run-time device to be there.
    const std::optional<std::uint32_t> waitSeconds = options->wait;
    options->wait.reset();
    std::variant<Interface, Refusal> chosen = chooseInterface(*options, false, io);
    if (const Refusal* refusal = std::get_if<Refusal>(&chosen))
        return fail(io, refusal->exit, refusal->message);
    const Interface& device = std::get<Interface>(chosen);
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(device.listed.path);
    const std::optional<std::string> serial = device.serial();
    const auto transport = DFU_Transport();
    if (!place || !transport)
        return fail(io, kExitNoDevice, messages::cannotBeRead(device.listed.path));
    const std::uint16_t detachTimeout = device.functional().detachTimeout;
    const std::chrono::milliseconds window =
        waitSeconds ? std::chrono::seconds(*waitSeconds) : std::chrono::milliseconds(detachTimeout) + kComeBackMargin;

    // What went wrong on the way, told only when the device does not come back.
    std::optional<std::string> cause;
    {
        auto opened = transport->open(device.listed.path);
        const std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
        if (!connection || !connection->claimInterface(place->interfaceNumber))
            return fail(io, opened.status() == usb::UsbStatus::Access ? kExitNoDevice : kExitDeviceFailed,
                        messages::cannotBeOpened(device.listed.path));
        // The device waits for the reset at most its wDetachTimeOut; the
        // request asks for exactly that.
        const usb::ControlSetup detach{usb::dfu::kRequestOut, usb::dfu::kDetach, detachTimeout, place->interfaceNumber,
                                       0};
        const usb::UsbStatus sent = connection->control(detach, nullptr, std::chrono::seconds(1)).status();
        if (sent != usb::UsbStatus::Ok)
            cause = messages::detachNotAnswered(usb::toString(sent));
        // One that will not detach by itself switches on a reset, unless it
        // is gone already. Where the system's reset cannot do that, the user
        // is told at once, so the replug can happen while we wait.
        const bool willDetach = device.functional().attributes.willDetach;
        if (!willDetach && sent != usb::UsbStatus::NoDevice && !transport->resetReenumerates()) {
            io.err << messages::replugToSwitchNote() << '\n';
            if (!cause)
                cause = messages::kReplugToSwitch;
        } else if (!willDetach && sent != usb::UsbStatus::NoDevice) {
            const usb::UsbStatus reset = connection->resetDevice().status();
            if (reset != usb::UsbStatus::Ok && reset != usb::UsbStatus::NoDevice && !cause)
                cause = messages::resetNotDone(usb::toString(reset));
        }
    }

    const std::string placeName = device.listed.path.substr(0, device.listed.path.find(':'));
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (const auto path = returnedInterface(transport->enumerateDfuInterfaces(), *place, serial)) {
            io.out << *path << '\n';
            return kExitDone;
        }
        if (io.stop.load())
            return fail(io, kExitStopped, messages::kStoppedWaiting);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(io, kExitDeviceFailed, messages::notBackInDfuMode(cause, placeName, window));
        std::this_thread::sleep_for(kListInterval);
    }
}

} // namespace kivo::dfutool

// kivo-dfu detach: a run-time interface switched to DFU mode, and the
// DFU-mode interface found again at the same place on the bus.
#include "device_common.h"

#include "usb/dfu_class.h"
#include "usb/interface_path.h"

namespace kivo::dfutool {

using namespace device;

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
    const std::uint32_t waitSeconds = options->wait.value_or(5);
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

    {
        auto opened = transport->open(device.listed.path);
        const std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
        if (!connection || !connection->claimInterface(place->interfaceNumber))
            return fail(io, opened.status() == usb::UsbStatus::Access ? kExitNoDevice : kExitDeviceFailed,
                        messages::cannotBeOpened(device.listed.path));
        // The device waits for the reset at most its wDetachTimeOut; the
        // request asks for exactly that.
        const std::uint16_t timeout = device.functional().detachTimeout;
        const usb::ControlSetup detach{usb::dfu::kRequestOut, usb::dfu::kDetach, timeout, place->interfaceNumber, 0};
        const usb::UsbStatus sent = connection->control(detach, nullptr, std::chrono::seconds(1)).status();
        // A device that detaches by itself may be gone before it answers.
        const bool willDetach = device.functional().attributes.willDetach;
        if (sent != usb::UsbStatus::Ok && !(willDetach && sent == usb::UsbStatus::NoDevice))
            return fail(io, kExitDeviceFailed, messages::kDetachRefused);
        if (!willDetach && !connection->resetDevice())
            return fail(io, kExitDeviceFailed, messages::kResetFailed);
    }

    // The device comes back at the same place on the bus (often with another
    // product id and address) as a DFU-mode interface.
    const auto samePlace = [&](const usb::DfuInterfaceInfo& listed) {
        const auto location = usb::parseInterfacePath(listed.path);
        return listed.dfuMode && location && location->bus == place->bus && location->ports == place->ports;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces()) {
            if (!samePlace(listed))
                continue;
            const Interface found = readInterface(listed);
            if (serial && (!found.info || found.serial() != serial))
                continue;
            io.out << listed.path << '\n';
            return kExitDone;
        }
        if (io.stop.load())
            return fail(io, kExitStopped, messages::kStoppedWaiting);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(io, kExitDeviceFailed,
                        messages::noDfuInterfaceAppeared(device.listed.path.substr(0, device.listed.path.find(':')),
                                                         waitSeconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace kivo::dfutool

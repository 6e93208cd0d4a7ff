// kivo-dfu detach: a run-time interface switched to DFU mode, and the
// DFU-mode interface found again at the same place on the bus.
//
// It never guesses which device is meant: without --device or --serial it
// switches only the one DFU interface attached, when that one is in
// run-time mode; otherwise it lists what is there and sends nothing. It
// names the device before it sends DETACH.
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
#include <iterator>

namespace kivo::dfutool {

using namespace device;

namespace {

// Without --wait: the device's wDetachTimeOut plus this, for its bootloader
// to start and the system to list it.
constexpr auto kComeBackMargin = std::chrono::seconds(5);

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

// `usb-1-3 ("KIVO DFU device", 1209:0001, serial "000000000001")`: the
// device as the user can tell it from others.
std::string described(const Interface& entry)
{
    std::string text = placeName(entry.listed.path) + " (";
    if (!entry.info)
        return text + messages::kCannotBeOpenedToRead + ")";
    const std::optional<std::string> name = entry.name() ? entry.name() : entry.listed.description;
    if (name)
        text += "\"" + printable(*name) + "\", ";
    const std::optional<std::string> serial = entry.serial();
    return text + messages::formatted("%04x:%04x", entry.descriptor().vendor, entry.descriptor().product) +
           ", serial " + (serial ? "\"" + printable(*serial) + "\"" : std::string("none")) + ")";
}

// No device named and not exactly one run-time interface attached: what is
// attached, one line each under the message; status 3, nothing sent.
int listCandidates(CommandIo& io, const std::vector<usb::DfuInterfaceInfo>& listed)
{
    std::string message = listed.empty()       ? messages::noDeviceAttached(false, false)
                          : listed.size() == 1 ? messages::kOnlyADfuModeInterface
                                               : messages::detachNeedsAChoice(listed.size());
    fail(io, kExitNoDevice, message);
    for (const usb::DfuInterfaceInfo& entry : listed)
        io.err << "  " << described(readInterface(entry))
               << (entry.dfuMode ? ", in DFU mode\n" : ", in run-time mode\n");
    return kExitNoDevice;
}

// The interfaces --device and --serial leave, read (all attached when
// neither is given); or the status after the refusal was printed.
std::variant<std::vector<Interface>, int> namedInterfaces(const DetachOptions& options, CommandIo& io,
                                                          const std::vector<usb::DfuInterfaceInfo>& listed)
{
    std::vector<Interface> named;
    for (const usb::DfuInterfaceInfo& entry : listed) {
        if (options.device && !atWantedPlace(*options.device, entry.path))
            continue;
        Interface read = readInterface(entry);
        if (options.serial && !(read.info && read.serial() == options.serial))
            continue;
        named.push_back(std::move(read));
    }
    if (!named.empty())
        return named;
    if (options.serial)
        return fail(io, kExitNoDevice, messages::noDeviceWithSerial(printable(*options.serial), false));
    return fail(io, kExitNoDevice, messages::noInterfaceAt(printable(*options.device)));
}

} // namespace

int detachCommand(const DetachOptions& options, CommandIo& io)
{
    const auto transport = DFU_Transport();
    const std::vector<usb::DfuInterfaceInfo> listed =
        transport ? transport->enumerateDfuInterfaces() : std::vector<usb::DfuInterfaceInfo>{};

    // The device to switch: the one named, or the only one attached.
    std::optional<Interface> chosen;
    if (options.device || options.serial) {
        std::variant<std::vector<Interface>, int> named = namedInterfaces(options, io, listed);
        if (const int* status = std::get_if<int>(&named))
            return *status;
        std::vector<Interface>& found = std::get<std::vector<Interface>>(named);
        std::vector<Interface> runTime;
        std::copy_if(found.begin(), found.end(), std::back_inserter(runTime),
                     [](const Interface& entry) { return !entry.listed.dfuMode; });
        const bool onePlace = std::all_of(found.begin(), found.end(), [&](const Interface& entry) {
            return placeName(entry.listed.path) == placeName(found.front().listed.path);
        });
        if (runTime.size() > 1 || (runTime.empty() && !onePlace)) {
            std::vector<usb::DfuInterfaceInfo> several;
            for (const Interface& entry : runTime.empty() ? found : runTime)
                several.push_back(entry.listed);
            return listCandidates(io, several);
        }
        if (runTime.empty()) {
            // Nothing to switch: the DFU-mode interface, as a switch would print it.
            const Interface& first = *std::min_element(
                found.begin(), found.end(), [](const auto& a, const auto& b) { return a.listed.path < b.listed.path; });
            io.err << messages::kNote << messages::alreadyInDfuMode(described(first)) << messages::kNothingSent << '\n';
            io.out << first.listed.path << '\n';
            return kExitDone;
        }
        chosen = std::move(runTime.front());
    } else {
        if (listed.size() != 1 || listed.front().dfuMode)
            return listCandidates(io, listed);
        chosen = readInterface(listed.front());
    }
    const Interface& device = *chosen;
    if (!device.info) {
        if (device.problem == dfu::RefusalReason::NoAccess)
            return fail(io, kExitNoDevice, messages::noAccess(device.listed.path));
        return fail(io, kExitNoDevice, messages::cannotBeRead(device.listed.path));
    }
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(device.listed.path);
    const std::optional<std::string> serial = device.serial();
    if (!place || !transport)
        return fail(io, kExitNoDevice, messages::cannotBeRead(device.listed.path));
    const std::uint16_t detachTimeout = device.functional().detachTimeout;
    // --wait is the time for the device to come back in DFU mode.
    const std::chrono::milliseconds window =
        options.wait ? *options.wait : std::chrono::milliseconds(detachTimeout) + kComeBackMargin;

    // What went wrong on the way, told only when the device does not come back.
    std::optional<std::string> cause;
    {
        auto opened = transport->open(device.listed.path);
        const std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
        if (!connection || !connection->claimInterface(place->interfaceNumber))
            return fail(io, opened.status() == usb::UsbStatus::Access ? kExitNoDevice : kExitDeviceFailed,
                        messages::cannotBeOpened(device.listed.path));
        io.err << messages::switching(described(device)) << '\n' << std::flush;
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

    usb::Clock& clock = transport->clock();
    const usb::Micros deadline = clock.now() + window;
    for (;;) {
        if (const auto path = returnedInterface(transport->enumerateDfuInterfaces(), *place, serial)) {
            io.out << *path << '\n';
            return kExitDone;
        }
        if (io.stop.load())
            return fail(io, kExitStopped, messages::kStoppedWaiting);
        if (clock.now() >= deadline)
            return fail(io, kExitDeviceFailed,
                        messages::notBackInDfuMode(cause, placeName(device.listed.path), window));
        clock.sleepFor(kListInterval);
    }
}

} // namespace kivo::dfutool

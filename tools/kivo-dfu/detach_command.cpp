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

#include <algorithm>
#include <iterator>

namespace kivo::dfutool {

using namespace device;

namespace {

// `usb-1-3 ("KIVO DFU device", 1209:0001, serial "000000000001")`: the
// device as the user can tell it from others.
std::string described(const Interface& entry)
{
    std::string text = placeName(entry.path) + " (";
    if (!entry.info)
        return text + messages::kCannotBeOpenedToRead + ")";
    const std::optional<std::string> name = entry.name() ? entry.name() : entry.description;
    if (name)
        text += "\"" + printable(*name) + "\", ";
    const std::optional<std::string> serial = entry.serial();
    return text + messages::formatted("%04x:%04x", entry.info->descriptor.vendor, entry.info->descriptor.product) +
           ", serial " + (serial ? "\"" + printable(*serial) + "\"" : std::string("none")) + ")";
}

// No device named and not exactly one run-time interface attached: what is
// attached, one line each under the message; status 3, nothing sent.
int listCandidates(CommandIo& io, const std::vector<Interface>& listed)
{
    std::string message = listed.empty()       ? messages::noDeviceAttached(false, false)
                          : listed.size() == 1 ? messages::kOnlyADfuModeInterface
                                               : messages::detachNeedsAChoice(listed.size());
    fail(io, kExitNoDevice, message);
    for (const Interface& entry : listed)
        io.err << "  " << described(entry.info ? entry : dfu::readInterface(entry))
               << (entry.dfuMode ? ", in DFU mode\n" : ", in run-time mode\n");
    return kExitNoDevice;
}

// The interfaces --device and --serial leave, read (all attached when
// neither is given); or the status after the refusal was printed.
std::variant<std::vector<Interface>, int> namedInterfaces(const DetachOptions& options, CommandIo& io,
                                                          const std::vector<Interface>& listed)
{
    std::vector<Interface> named;
    for (const Interface& entry : listed) {
        if (options.device && !dfu::atPlace(*options.device, entry.path))
            continue;
        Interface read = dfu::readInterface(entry);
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

// The run-time interface to switch, read: the one named, or the only one
// attached. None: what was printed instead (a list, a refusal, or the path
// of the one named that is in DFU mode already) and *exit holds the status.
std::optional<Interface> chooseRunTimeInterface(const DetachOptions& options, CommandIo& io, int* exit)
{
    const std::vector<Interface> listed = dfu::listInterfaces();
    if (!options.device && !options.serial) {
        if (listed.size() != 1 || listed.front().dfuMode) {
            *exit = listCandidates(io, listed);
            return std::nullopt;
        }
        return dfu::readInterface(listed.front());
    }
    std::variant<std::vector<Interface>, int> named = namedInterfaces(options, io, listed);
    if (const int* status = std::get_if<int>(&named)) {
        *exit = *status;
        return std::nullopt;
    }
    std::vector<Interface>& found = std::get<std::vector<Interface>>(named);
    std::vector<Interface> runTime;
    std::copy_if(found.begin(), found.end(), std::back_inserter(runTime),
                 [](const Interface& entry) { return !entry.dfuMode; });
    const bool onePlace = std::all_of(found.begin(), found.end(), [&](const Interface& entry) {
        return dfu::samePlace(entry.path, found.front().path);
    });
    if (runTime.size() > 1 || (runTime.empty() && !onePlace)) {
        *exit = listCandidates(io, runTime.empty() ? found : runTime);
        return std::nullopt;
    }
    if (runTime.empty()) {
        // Nothing to switch: the DFU-mode interface, as a switch would print it.
        const Interface& first =
            *std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        io.err << messages::kNote << messages::alreadyInDfuMode(described(first)) << messages::kNothingSent << '\n';
        io.out << first.path << '\n';
        *exit = kExitDone;
        return std::nullopt;
    }
    return std::move(runTime.front());
}

} // namespace

int detachCommand(const DetachOptions& options, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<Interface> chosen = chooseRunTimeInterface(options, io, &exit);
    if (!chosen)
        return exit;
    const Interface& device = *chosen;
    const RefusalContext context{Work::Detach, device.path};
    if (!device.info) {
        const dfu::Refusal unread{device.problem.value_or(dfu::RefusalReason::Unreadable)};
        const std::optional<Refusal> refused = refusalOf(unread, context);
        return fail(io, kExitNoDevice, refused ? refused->message : messages::cannotBeRead(device.path));
    }
    const std::optional<std::string> serial = device.serial();
    // --wait is the time for the device to come back in DFU mode.
    const std::chrono::milliseconds window = options.wait ? *options.wait : comeBackWindow(device);
    const DetachAttempt sent =
        sendDetach(device, [&] { io.err << messages::switching(described(device)) << '\n'
                                        << std::flush; });
    if (sent.refused)
        return fail(io, sent.refused->exit, sent.refused->message);
    if (sent.replugNeeded) // told at once, so the replug can happen while we wait
        io.err << messages::replugToSwitchNote() << '\n';
    const std::optional<std::string>& cause = sent.cause;

    // Only what appears at the device's place on the bus says it switched.
    if (const std::optional<std::string> path = dfu::watchForDfuMode(device.path, serial, window, io.stop)) {
        io.out << *path << '\n';
        return kExitDone;
    }
    if (io.stop.load())
        return fail(io, kExitStopped, messages::kStoppedWaiting);
    return fail(io, kExitDeviceFailed, messages::notBackInDfuMode(cause, placeName(device.path), window));
}

} // namespace kivo::dfutool

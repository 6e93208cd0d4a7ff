// kivo-dfu: shows what a .dfu file holds, makes .dfu files from .bin and
// Intel HEX build outputs, and lists, flashes, reads and detaches devices.
//
//   kivo-dfu info FILE [--json]
//   kivo-dfu make OUT.dfu [--vid HEX] [--pid HEX] [--device HEX]
//                 --alt N [--name TEXT] INPUT... [--alt N [--name TEXT] INPUT...]...
//   kivo-dfu list | flash | read | detach ... (device_commands.h)
//   kivo-dfu --version
//
// Exit status of info and make: 0 done, 1 a file could not be read, made or
// written (one line on standard error, nothing on standard output), 2 a
// usage error. The device commands' statuses: device_commands.h.
//
// The file commands (info, make) are in file_commands.h, the device
// commands in device_commands.h; this program picks one and gives it the
// transport and standard streams.
#include "device_commands.h"
#include "file_commands.h"
#include "messages.h"

#include "dfulib/dfu_backend.h"
#include "usb/libusb_transport.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace messages = kivo::dfutool::messages;

namespace {

std::atomic<bool> g_stopRequested{false};

void requestStop(int)
{
    g_stopRequested.store(true);
}

// The device commands run over libusb; Ctrl+C asks the running operation to
// stop, so the device is left in DFU mode rather than mid-request.
int runDeviceCommand(const std::string& command, const std::vector<std::string>& args)
{
    std::string error;
    auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport) {
        std::cerr << messages::kPrefix << messages::usbUnavailable(error) << '\n';
        return kivo::dfutool::kExitNoDevice;
    }
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    kivo::dfutool::CommandIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, g_stopRequested};
    int status = kivo::dfutool::kExitUsage;
    if (command == "list")
        status = kivo::dfutool::ListCommand(args, io);
    else if (command == "flash")
        status = kivo::dfutool::FlashCommand(args, io);
    else if (command == "read")
        status = kivo::dfutool::ReadCommand(args, io);
    else
        status = kivo::dfutool::DetachCommand(args, io);
    if (status == kivo::dfutool::kExitUsage)
        std::cerr << messages::kDeviceUsageHeading << messages::kDeviceUsage;
    std::cout.flush();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << messages::kFileUsage << messages::kDeviceUsage;
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << messages::versionLine(KIVO_VERSION);
        return 0;
    }
    if (!args.empty() && (args[0] == "list" || args[0] == "flash" || args[0] == "read" || args[0] == "detach"))
        return runDeviceCommand(args[0], {args.begin() + 1, args.end()});
    return kivo::dfutool::FileCommand(args, std::cout, std::cerr);
}

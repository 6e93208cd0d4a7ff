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
// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the console
// closing; os/stop_signals.h) ask make and the device commands to stop: a
// device operation ends within one request with the device back in dfuIDLE,
// a file being written is removed. A device command stopped so ends with
// its "stopped" result and status 128 + the signal's number; make ends by
// the signal, as it would have without the handler.
//
// Every command takes --help, "--opt=value" and "--". One file per
// command: info_command.cpp, make_command.cpp (file_commands.h) and the
// device commands (device_commands.h), whose options are declared in
// command_line.h; make's --alt groups are order-dependent, so info and make
// keep their own parsers (file_arguments.h).
#include "command_line.h"
#include "device_commands.h"
#include "file_commands.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_backend.h"
#include "os/console.h"
#include "os/stop_signals.h"
#include "usb/libusb_transport.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace messages = kivo::dfutool::messages;

namespace {

// The device commands run over libusb; a stop signal asks the running
// operation to stop, so the device is left in DFU mode rather than mid-request.
int runDeviceCommand(const std::string& command, const std::vector<std::string>& args)
{
    std::string error;
    auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport) {
        std::cerr << messages::kPrefix << messages::usbUnavailable(error) << '\n';
        return kivo::dfutool::kExitNoDevice;
    }
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    kivo::dfutool::CommandIo io{std::cout, std::cerr, kivo::os::standardErrorIsTerminal(), kivo::os::stopRequested()};
    if (const unsigned columns = kivo::os::standardErrorColumns(); io.terminal && columns > 0)
        io.columns = columns;
    int status = kivo::dfutool::kExitUsage;
    if (command == "list")
        status = kivo::dfutool::listCommand(args, io);
    else if (command == "flash")
        status = kivo::dfutool::flashCommand(args, io);
    else if (command == "read")
        status = kivo::dfutool::readCommand(args, io);
    else
        status = kivo::dfutool::detachCommand(args, io);
    if (status == kivo::dfutool::kExitUsage && io.commandLineError)
        std::cerr << messages::kDeviceUsageHeading << kivo::dfutool::deviceUsage();
    std::cout.flush();
    // Stopped by a signal: 128 + its number, as a shell reports a program
    // the signal ended, while the result and the device stay clean.
    if (status == kivo::dfutool::kExitStopped && kivo::os::stopSignalNumber() != 0)
        return 128 + kivo::os::stopSignalNumber();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    kivo::os::useBinaryStandardStreams();
    const std::vector<std::string> program = kivo::os::programArguments(argc, argv);
    const std::vector<std::string> args(program.begin() + std::min<std::size_t>(program.size(), 1), program.end());
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << messages::kFileUsage << kivo::dfutool::deviceUsage();
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << messages::versionLine(KIVO_VERSION);
        return 0;
    }
    if (!args.empty() && kivo::dfutool::findDeviceCommand(args[0])) {
        kivo::os::catchStopSignals();
        return runDeviceCommand(args[0], {args.begin() + 1, args.end()});
    }
    const bool make = !args.empty() && args[0] == "make";
    if (make)
        kivo::os::catchStopSignals();
    const int status = kivo::dfutool::runFileCommand(args, std::cout, std::cerr, kivo::os::stopRequested());
    // Once make has cleaned up: ends the program by the stop signal it
    // caught, so its parent sees what it would have seen without the handler.
    if (make)
        kivo::os::endByStopSignal();
    return status;
}

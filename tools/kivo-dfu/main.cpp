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
// Every command, its options and what runs it are declared in the table of
// command_table.cpp; this file gives the commands the system's pieces:
// the standard streams, the terminal's width, the system's USB devices, and
// the stop signals
// (os/: the same calls on every system).
//
// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the console
// closing; os/stop_signals.h) ask make and the device commands to stop: a
// device operation ends within one request with the device back in dfuIDLE,
// a file being written is removed. A device command stopped so ends with
// its "stopped" result and status 128 + the signal's number; make ends by
// the signal, as it would have without the handler.
#include "command_table.h"

#include "dfulib/dfu_backend.h"
#include "os/console.h"
#include "os/stop_signals.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- the terminal, and the end of a stopped command ----

// Standard error's terminal, for the progress bar: whether it is one, and its width.
void describeTerminal(kivo::dfutool::CommandIo& io)
{
    io.terminal = kivo::os::standardErrorIsTerminal();
    io.cursorMoves = io.terminal && kivo::os::standardErrorTakesCursorMoves();
    if (const unsigned columns = kivo::os::standardErrorColumns(); io.terminal && columns > 0)
        io.columns = columns;
}

// The exit status of a command run as `stopSignals` says: stopped by a
// signal, a device command exits with 128 + its number, as a shell reports
// a program the signal ended, while the result and the device stay clean;
// make ends by the signal itself.
int endAsStopped(kivo::dfutool::StopSignals stopSignals, int status)
{
    using kivo::dfutool::StopSignals;
    if (stopSignals == StopSignals::EndBySignal)
        kivo::os::endByStopSignal();
    if (stopSignals == StopSignals::EndWithStatus && status == kivo::dfutool::kExitStopped &&
        kivo::os::stopSignalNumber() != 0)
        return 128 + kivo::os::stopSignalNumber();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    kivo::os::useBinaryStandardStreams();
    const std::vector<std::string> program = kivo::os::programArguments(argc, argv);
    const std::vector<std::string> args(program.begin() + std::min<std::size_t>(program.size(), 1), program.end());
    const kivo::dfutool::Command* command = args.empty() ? nullptr : kivo::dfutool::findCommand(args.front());
    const kivo::dfutool::StopSignals stopSignals =
        command ? command->stopSignals() : kivo::dfutool::StopSignals::NotCaught;
    if (stopSignals != kivo::dfutool::StopSignals::NotCaught)
        kivo::os::catchStopSignals();
    kivo::dfutool::CommandIo io{std::cout, std::cerr, false, kivo::os::stopRequested()};
    describeTerminal(io);
    const int status =
        kivo::dfutool::runCommandLine(args, io, [](std::string* error) { return kivo::dfu::systemTransport(error); });
    std::cout.flush();
    return endAsStopped(stopSignals, status);
}

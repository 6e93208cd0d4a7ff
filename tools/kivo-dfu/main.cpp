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
// the standard streams, the terminal's width, libusb, and the stop signals.
//
// SIGINT, SIGTERM and SIGHUP ask make and the device commands to stop: a
// device operation ends within one request with the device back in dfuIDLE,
// a file being written is removed. A device command stopped so ends with
// its "stopped" result and status 128 + the signal's number; make ends by
// the signal, as it would have without the handler.
#include "command_table.h"

#include "usb/libusb_transport.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// ---- the system: stop signals and the terminal ----

std::atomic<bool> g_stopRequested{false};
volatile std::sig_atomic_t g_stopSignal = 0;

void requestStop(int signal)
{
    g_stopSignal = signal;
    g_stopRequested.store(true);
}

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// Once make has cleaned up: ends the program by the stop signal it caught,
// so its parent sees what it would have seen without the handler.
void endByStopSignal()
{
    const int signal = g_stopSignal;
    if (signal == 0)
        return;
    std::cout.flush();
    std::cerr.flush();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Standard error's terminal, for the progress bar: whether it is one, and its width.
void describeTerminal(kivo::dfutool::CommandIo& io)
{
    io.terminal = ::isatty(STDERR_FILENO) == 1;
    winsize size{};
    if (io.terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        io.columns = size.ws_col;
}

// The exit status of a command run as `stopSignals` says: stopped by a
// signal, a device command exits with 128 + its number, as a shell reports
// a program the signal ended, while the result and the device stay clean;
// make ends by the signal itself.
int endAsStopped(kivo::dfutool::StopSignals stopSignals, int status)
{
    using kivo::dfutool::StopSignals;
    if (stopSignals == StopSignals::EndBySignal)
        endByStopSignal();
    if (stopSignals == StopSignals::EndWithStatus && status == kivo::dfutool::kExitStopped && g_stopSignal != 0)
        return 128 + g_stopSignal;
    return status;
}

// ---- the program ----

std::shared_ptr<kivo::usb::Transport> openLibusb(std::string* error)
{
    return kivo::usb::makeLibusbTransport(error);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const kivo::dfutool::Command* command = args.empty() ? nullptr : kivo::dfutool::findCommand(args.front());
    const kivo::dfutool::StopSignals stopSignals =
        command ? command->stopSignals() : kivo::dfutool::StopSignals::NotCaught;
    if (stopSignals != kivo::dfutool::StopSignals::NotCaught)
        catchStopSignals();
    kivo::dfutool::CommandIo io{std::cout, std::cerr, false, g_stopRequested};
    describeTerminal(io);
    const int status = kivo::dfutool::runCommandLine(args, io, openLibusb);
    std::cout.flush();
    return endAsStopped(stopSignals, status);
}

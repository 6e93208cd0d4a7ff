// The device commands of kivo-dfu: list, flash, read, detach. They speak
// through the transport installed with DFU_UseTransport and run the update
// sequence (sequence/update_sequence.h); a library of its own so tests and
// benchmarks can run them over the simulated device. One file per command
// (list_command.cpp ...), what they share in device_common.h, their options
// in command_line.h.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace kivo::dfutool {

// Exit statuses of the device commands.
enum Exit : int {
    kExitDone = 0,
    kExitDeviceFailed = 1, // the device failed or went away during an operation
    kExitUsage = 2,
    kExitNoDevice = 3,    // none, several, or no access
    kExitFileRefused = 4, // invalid file, no image, outside memory, another device's suffix
    kExitMismatch = 5,    // read-back differs
    kExitStopped = 130,   // stopped by a signal; the program's status is 128 + its number (130 for Ctrl+C)
};

struct CommandIo {
    std::ostream& out;             // results (the JSON, the list, the path)
    std::ostream& err;             // progress and the one message line
    bool terminal;                 // err is a terminal: draw a progress bar
    const std::atomic<bool>& stop; // set (by SIGINT, SIGTERM, SIGHUP) to stop the running operation
    unsigned columns = 80;         // the terminal's width, for the progress bar
    // Set by a command whose status kExitUsage is a mistake in its command
    // line: the caller prints the usage under its line. Other refusals with
    // that status (--length 0, --address on a plain device) stand alone.
    bool commandLineError = false;
};

// The usage lines of all four, made from their declared options.
std::string deviceUsage();

// Each takes the arguments after the command's name and returns the exit status.
int listCommand(const std::vector<std::string>& args, CommandIo& io);
int flashCommand(const std::vector<std::string>& args, CommandIo& io);
int readCommand(const std::vector<std::string>& args, CommandIo& io);
int detachCommand(const std::vector<std::string>& args, CommandIo& io);

} // namespace kivo::dfutool

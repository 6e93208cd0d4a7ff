// The device commands of kivo-dfu: list, flash, read, detach. They speak
// through the transport installed with DFU_UseTransport and run the update
// sequence (sequence/update_sequence.h); a library of its own so tests and
// benchmarks can run them over the simulated device. One file per command
// (list_command.cpp ...), what they share in device_common.h; each
// command's options struct is here, its options are declared in the table
// of command_table.cpp, which also reads the command line and calls the
// command with what it says.
#pragma once

#include "command_line.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfutool {

// Exit statuses of the device commands.
enum Exit : int {
    kExitDone = 0,
    kExitDeviceFailed = 1, // the device failed or went away during an operation
    kExitUsage = 2,
    kExitNoDevice = 3, // none, several, or no access
    kExitFileRefused =
        4,             // invalid file, no image, outside memory, another device's suffix, an output or log not writable
    kExitMismatch = 5, // read-back differs
    kExitStopped = 130, // stopped by a signal; the program's status is 128 + its number (130 for Ctrl+C)
};

// Each field is what its option said; an optional one is empty when the
// option was not given.

// Which device flash, read and detach work on.
struct DeviceChoice {
    std::optional<std::string> device, serial;
    std::optional<std::chrono::milliseconds> wait; // --wait SECONDS, fractions to the millisecond
    bool operator==(const DeviceChoice&) const = default;
};

struct ListOptions {
    std::vector<std::string> operands; // none is right
    bool json = false;
    bool operator==(const ListOptions&) const = default;
};

struct FlashOptions : DeviceChoice {
    std::vector<std::string> operands; // FILE.dfu, once the check passed
    std::optional<std::uint8_t> alternate;
    bool noVerify = false, force = false, honourPoll = false, leave = false, json = false;
    bool all = false;                   // --all: every DFU-mode device attached, at once
    std::optional<std::string> log;     // --log LOG: one JSON line appended per board
    std::optional<std::string> station; // --station NAME: the log's "station" (default: the host name)
    bool operator==(const FlashOptions&) const = default;

    // --alt, or alternate setting 0.
    std::uint8_t alternateSetting() const { return alternate.value_or(0); }
};

// station: flash's options for each board (no device choice: every board
// is taken), and how long the station runs.
struct StationOptions : FlashOptions {
    std::optional<std::uint32_t> count; // --count N: end once N boards have ended
    bool detach = false;                // --detach: switch a board that arrives in run-time mode to DFU mode
    bool operator==(const StationOptions&) const = default;
};

struct ReadOptions : DeviceChoice {
    std::vector<std::string> operands; // OUT.bin, once the check passed
    std::optional<std::uint32_t> address, length;
    std::optional<std::uint8_t> alternate;
    bool json = false;
    bool operator==(const ReadOptions&) const = default;

    // --alt, or alternate setting 0.
    std::uint8_t alternateSetting() const { return alternate.value_or(0); }
};

struct DetachOptions : DeviceChoice {
    std::vector<std::string> operands; // none is right
    bool operator==(const DetachOptions&) const = default;
};

// Each runs with what its command line said and returns the exit status.
int listCommand(const ListOptions& options, CommandIo& io);
int flashCommand(const FlashOptions& options, CommandIo& io);
int readCommand(const ReadOptions& options, CommandIo& io);
int detachCommand(const DetachOptions& options, CommandIo& io);
int stationCommand(const StationOptions& options, CommandIo& io);

} // namespace kivo::dfutool

// kivo-dfu's file commands: info shows what a .dfu file holds, make builds
// one from binary and Intel HEX inputs. They touch no device, so tests and
// fuzz targets can run them directly. Each command's options struct is
// here, its options are declared in the table of command_table.cpp.
#pragma once

#include "command_line.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfutool {

// Exit statuses of info and make (and kExitStopped for make stopped while writing).
inline constexpr int kFileExitError = 1; // a file could not be read, made or written
inline constexpr int kFileExitUsage = 2;

// Why a file command ended without its result: the status and the one
// line for standard error (without the "kivo-dfu: " prefix).
struct FileFailure {
    int exitCode;
    std::string message;
    // With kFileExitUsage: the usage follows the line, for a mistake in the
    // command line; false for a refusal of what an input holds (a gap in
    // Intel HEX data for make --plain), whose line stands alone.
    bool showUsage = true;
};

// Prints a file command's failure as kivo-dfu does (nothing for make
// stopped by a signal: the program ends by the signal) and returns its
// exit status, 0 without a failure.
int endFileCommand(CommandIo& io, const std::optional<FileFailure>& failure);

struct InfoOptions {
    std::optional<std::string> file;
    bool json = false;
    bool operator==(const InfoOptions&) const = default;
};

struct MakeRequest {
    std::string output;
    std::optional<std::uint16_t> vendor, product, device;
    std::vector<TargetRequest> targets; // the --alt groups; none with --plain
    bool plain = false;                 // --plain: a plain DFU file of its one input, no targets
    std::vector<std::string> plainInputs;
    bool operator==(const MakeRequest&) const = default;
};

// info FILE [--json]: the report (or JSON) on io.out, warnings on io.err.
int infoCommand(const InfoOptions& options, CommandIo& io);

// make OUT.dfu ...: the file written whole or not at all, or written
// through where OUT.dfu is "-" (to io.out), a FIFO or a device node
// (file_output.h); a stop signal (io.stop) before the rename leaves nothing
// and returns kExitStopped.
int makeCommand(const MakeRequest& request, CommandIo& io);

} // namespace kivo::dfutool

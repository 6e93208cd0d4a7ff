// kivo-dfu's file commands: info shows what a .dfu file holds, make builds
// one from binary and Intel HEX inputs. They touch no device, so tests and
// fuzz targets can call them (and make's parser alone) directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kivo::dfutool {

// Exit statuses of info and make (and 130 for make stopped while writing).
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

// info FILE [--json]: the report (or JSON) on `out`, warnings on `err`;
// --help prints the usage on `out`.
std::optional<FileFailure> infoCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct TargetRequest {
    std::uint8_t alternate = 0;
    std::optional<std::string> name;
    std::vector<std::string> inputs;
};

struct MakeRequest {
    std::string output;
    std::optional<std::uint16_t> vendor, product, device;
    std::vector<TargetRequest> targets; // empty with --plain
    bool plain = false;                 // --plain: a plain DFU file of plainInput, no targets
    std::string plainInput;
    bool help = false; // --help or -h: print the usage, nothing else
};

// make's arguments (after "make") into a request; reads no file.
std::optional<FileFailure> parseMakeCommandLine(const std::vector<std::string>& args, MakeRequest& request);

// make OUT.dfu ...: the file written whole or not at all, or written
// through where OUT.dfu is "-" (to `out`), a FIFO or a device node
// (file_output.h); `stop` (a stop signal) before the rename leaves nothing
// and returns kExitStopped.
std::optional<FileFailure> makeCommand(const std::vector<std::string>& args, std::ostream& out,
                                       const std::atomic<bool>& stop);

// A command line (after the program's name) that is not a device command,
// --help or --version, run as kivo-dfu runs it: info, make, or a usage error
// for anything else. Results go to `out`; a failure is one line on `err`
// (with the usage after a usage error). Returns the exit status: 0, 1
// (kFileExitError), 2 (kFileExitUsage), or kExitStopped for make stopped.
int runFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>& stop);

} // namespace kivo::dfutool

// The command line of kivo-update-sim:
//
//   kivo-update-sim [--name TEXT] [--layout TEXT] [--transfer-size N]
//                   [--dfu-version HEX] [--no-verify] [--timing instant|realistic]
//                   [--fault FAULT]... [--runtime-device] [--screenshots DIR] --auto FILE.dfu
//
// --name takes any UTF-8 text (the device sends it as UTF-16LE);
// --runtime-device adds a second device with only a run-time interface.
//
// Faults (numbers in hex with 0x, or decimal):
//   unplug-erase:P  unplug-program:P  unplug-upload:P   the device goes at P percent of that phase
//   write-error:ADDR  erase-error:ADDR                  writing / erasing ADDR fails (errWRITE / errERASE)
//   corrupt:ADDR                                        the byte written at ADDR is stored inverted
//   stall:N  timeout:N                                  the Nth control request is stalled / unanswered
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::update_sim {

enum class Timing { Instant, Realistic };

struct FaultOption {
    enum class Kind { Unplug, WriteError, EraseError, Corrupt, Stall, Timeout };
    Kind kind = Kind::Stall;
    // Unplug only: the phase whose progress `value` (0..100) places the unplug.
    enum class UnplugPhase { Erase, Program, Upload };
    UnplugPhase unplugPhase = UnplugPhase::Erase;
    std::uint32_t value = 0; // percent, address or request number, by kind
};

struct Options {
    std::string name = "KIVO100";
    std::string layout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    std::uint16_t transferSize = 2048;
    std::uint16_t dfuVersion = 0x011A;
    bool verify = true;
    bool runtimeDevice = false; // a second device, still running its application
    Timing timing = Timing::Instant;
    std::vector<FaultOption> faults;
    std::optional<std::string> screenshotFolder;
    std::string file;
};

// What parsing made of the arguments: options to run, help to print, or a
// usage error (one line saying what is wrong).
struct ParseResult {
    std::optional<Options> options;
    bool helpAsked = false;
    std::string error;
};

ParseResult parseCommandLine(const std::vector<std::string>& arguments);

extern const char* const kUsage;

// A number in hex (0x...) or decimal, at most `max`; nullopt otherwise.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t max);

} // namespace kivo::update_sim

// The device commands' command lines: each command's options declared once
// (name, value, help), from which the parser, the usage lines and each
// command's --help are made. Parsing touches no device, so it can be run
// (tested, fuzzed) on its own: parseDeviceCommandLine().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfutool {

// One option of a command: "--alt" with value "N" (null for a flag).
struct OptionSpec {
    const char* name;
    const char* value;
    const char* help;
    bool required = false; // shown without brackets; the command checks it
};

struct CommandSpec {
    const char* name;     // "flash"
    const char* operands; // "FILE.dfu", "" for none
    const char* summary;  // one line for --help
    std::vector<OptionSpec> options;
};

// list, flash, read and detach, in the order the usage names them.
const std::vector<CommandSpec>& deviceCommandSpecs();
// The command's spec; null for a name that is no device command.
const CommandSpec* findDeviceCommand(const std::string& name);

// What a device command's options say; each option's field is set only
// when it was given.
struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> device, serial;
    std::optional<std::uint32_t> alternate, address, length;
    std::optional<std::chrono::milliseconds> wait; // --wait SECONDS, fractions to the millisecond
    bool json = false, noVerify = false, force = false, honourPoll = false, leave = false;
    bool help = false; // --help or -h: print the command's usage, nothing else

    // --alt (checked to be 0..255 when parsed), or alternate setting 0.
    std::uint8_t alternateSetting() const { return static_cast<std::uint8_t>(alternate.value_or(0)); }
};

// Parses the arguments after the command's name. Accepts "--opt value",
// "--opt=value" and "--" (everything after it is an operand). nullopt on a
// usage error, with its one line (without the "kivo-dfu: " prefix) in *error.
std::optional<Options> parseDeviceCommandLine(const CommandSpec& command, const std::vector<std::string>& args,
                                              std::string* error);

// Decimal or 0x hexadecimal, at most 32 bits: how every number on
// kivo-dfu's command line is read.
std::optional<std::uint32_t> parseNumber(const std::string& text);

// --wait's SECONDS: a number as parseNumber reads it, or decimal with a
// fraction ("2.5", "0.25"; digits past the millisecond are dropped). The
// parser takes at most kLongestWait.
inline constexpr std::chrono::seconds kLongestWait{7 * 24 * 3600};
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text);

// "       kivo-dfu flash FILE.dfu [--device PATH] ..." wrapped under the name.
std::string usageLines(const CommandSpec& command);
// The command's usage, summary and one line per option, for COMMAND --help.
std::string commandHelp(const CommandSpec& command);

} // namespace kivo::dfutool

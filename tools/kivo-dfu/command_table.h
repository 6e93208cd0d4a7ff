// kivo-dfu's commands, each declared once in command_table.cpp: its name,
// operands, options (each bound to a field of the command's options
// struct), checks, help and run function. The parser, COMMAND --help, the
// usage, the manual page's test and the dispatch all read this table.
//
// A new option: its field in its command's options struct
// (device_commands.h, file_commands.h) and its line in the command's entry
// (command_table.cpp). A new command: its options struct, its run function
// and its entry.
#pragma once

#include "command_line.h"
#include "device_commands.h"
#include "file_commands.h"

#include <string>
#include <vector>

namespace kivo::dfutool {

namespace commands {
extern const CommandOf<InfoOptions> info;
extern const CommandOf<MakeRequest> make;
extern const CommandOf<ListOptions> list;
extern const CommandOf<FlashOptions> flash;
extern const CommandOf<StationOptions> station;
extern const CommandOf<ReadOptions> read;
extern const CommandOf<DetachOptions> detach;
} // namespace commands

// Every command, in the order the usage names them, then --help and
// --version.
const std::vector<const Command*>& commandTable();

// The command of the table with this name (or alias); null for none.
const Command* findCommand(const std::string& name);

// Every command's usage, as --help prints it.
std::string programUsage();

// Runs one command line (the arguments after the program's name) as
// kivo-dfu does: the command it names, or a usage error for none or an
// unknown one. Results go to io.out; a failure is its line on io.err, with
// the usage under a mistake in the command line (after a device command's
// mistake, the device commands' usage only). The device commands get their
// transport from `transport`, once their command line was read. Returns the
// exit status (kExitStopped for a command a stop signal ended).
int runCommandLine(const std::vector<std::string>& commandLine, CommandIo& io, const TransportSource& transport);

} // namespace kivo::dfutool

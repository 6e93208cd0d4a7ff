// The file commands of kivo-dfu: info (what a .dfu file holds) and make (a
// .dfu file from .bin and Intel HEX build outputs). A library of its own so
// the fuzz target runs them as the program does.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kivo::dfutool {

// Runs the command line after the program's name when it is not a device
// command, --help or --version: `info ...`, `make ...`, or a usage error for
// anything else. Results go to `out`; a failure is one line on `err` (and the
// file usage text after a usage error). Returns the exit status: 0 done, 1 a
// file could not be read, made or written, 2 a usage error.
int FileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace kivo::dfutool

// What a command-line program gets from the system and gives back through
// its console, the same on every system: its arguments as UTF-8 text, its
// standard streams as bytes, and whether standard error is a terminal and
// how wide. Answers from the process's own state; nothing here blocks.
#pragma once

#include <string>
#include <vector>

namespace kivo::os {

// The program's arguments as UTF-8 text, argv[0] first. On POSIX systems
// argv as the system passes it (bytes, whatever they are). On Windows argv
// holds the ANSI code page's spelling, which cannot spell every file name,
// so the arguments are read again from the wide-character command line;
// argc and argv are then unused.
std::vector<std::string> programArguments(int argc, char** argv);

// Makes standard input, output and error carry bytes unchanged (Windows:
// binary mode, so no CR is put before each LF and no Ctrl+Z ends a read)
// and a console show the UTF-8 text written to it (Windows: the console's
// output code page is UTF-8 until the program ends). Nothing to do on
// POSIX systems. Call once at the start, before anything is written.
void useBinaryStandardStreams();

// Whether standard error is a terminal (on Windows: a console).
bool standardErrorIsTerminal();

// Whether standard error is a terminal that takes the ANSI cursor
// movements (several lines redrawn in place): POSIX, a terminal other than
// TERM=dumb; Windows, a console that takes virtual-terminal sequences once
// they are turned on (this call turns them on for the program's run).
bool standardErrorTakesCursorMoves();

// The width of the terminal standard error is, in columns; 0 when it is no
// terminal or the width is unknown.
unsigned standardErrorColumns();

} // namespace kivo::os

// The requests to stop that reach a running program from its user or the
// system, turned into one flag the program looks at between steps, so it
// can stop cleanly (a device back in dfuIDLE, no temporary file left).
//
// POSIX systems: SIGINT (Ctrl+C), SIGTERM (a time-out, CI, a service
// manager) and SIGHUP (a dropped terminal or SSH session).
// Windows, through the console's control handler: Ctrl+C and Ctrl+Break
// count as SIGINT; the console window closed, the user logging off and the
// system shutting down count as SIGHUP (the system ends the program a few
// seconds later whatever it does, so the handler holds the program only
// that long).
#pragma once

#include <atomic>

namespace kivo::os {

// The numbers the stops are reported with, on every system (those of
// POSIX, so the exit status 128 + the number means the same everywhere).
inline constexpr int kHangUpSignal = 1;
inline constexpr int kInterruptSignal = 2;
inline constexpr int kTerminateSignal = 15;

// Installs the handlers; once is enough, a second call does nothing.
void catchStopSignals();

// Set from the handlers when a stop is asked; never cleared. Without the
// handlers installed it stays false (the system's default action ends the
// program instead).
const std::atomic<bool>& stopRequested();

// The number of the last stop asked (kInterruptSignal, kTerminateSignal or
// kHangUpSignal), or 0 when none was.
int stopSignalNumber();

// For a program that has cleaned up after a stop: ends it as the stop
// would have ended it without the handler, so its parent sees that. POSIX:
// the signal's default action, raised again. Windows, which ends no
// program by a signal: exit status 128 + the number, as the device
// commands give. Standard output and error are flushed first. Returns
// only when no stop was asked.
void endByStopSignal();

} // namespace kivo::os

// One scripted update on a simulated device, as a person would run it:
// wait for the device check, Browse to FILE's folder, select FILE, press
// Update, answer every box with OK, until the dialog is idle again.
//
// The dialog is the program's own UpdateDialog over the in-process
// simulated device (SimTransport), with the system's device list and
// notices over that transport and the real folder search; only the folder
// chooser (answers FILE's folder) and the message boxes (printed, answered
// OK) are scripted. Instant timing runs the device on a virtual clock and
// ticks the dialog itself; realistic timing runs the dialog's own 300 ms
// timer in the Qt event loop against a device with real-time timings.
#pragma once

#include "options.h"

#include <optional>
#include <string>

namespace kivo::update_sim {

inline constexpr int kExitIdle = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotIdle = 3;

// What makes the options unusable before anything runs (FILE missing, its
// name not one the dialog would list for the device, the screenshot folder
// not makeable); nullopt when they are fine. Makes the screenshot folder.
std::optional<std::string> checkRunnable(const Options& options);

// Runs the update (a QApplication must exist) and prints the transcript on
// standard output. Returns kExitIdle when the dialog reached idle, whatever
// the outcome, or kExitNotIdle after printing the bound that was hit.
int runScriptedUpdate(const Options& options);

} // namespace kivo::update_sim

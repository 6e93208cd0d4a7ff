// What the device-answers fuzz target does with one device: every call of
// the device library, the mapping read from its layout strings, then bring
// to idle, erase, program and read back with the protocol engine (or, for a
// plain DFU 1.1 device, download, read back and leave with the plain
// engine), checking the properties that must hold whatever the device
// answers. The seed
// program runs the same driver against the simulated device and records its
// answers, so the seeds follow exactly this sequence of calls.
#pragma once

#include "usb/transport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kivo::fuzz {

// Options are the first byte of a fuzz input; bit 0 picks the polling rule,
// bit 1 (kPlainDfu) the plain DFU 1.1 conversation instead of the 1.1a one,
// with transfers of kPlainTransferSize bytes and, with bit 2
// (kPlainTolerant), a manifestation tolerant device.
// Under the early rule (bit 0 clear) each early GETSTATUS takes its answer
// from the input like every other request (a stall, a timeout, any state,
// status and poll timeout), so the engine's fallback after a misbehaving
// early poll is reached.
inline constexpr std::uint8_t kPlainDfu = 0x02;
inline constexpr std::uint8_t kPlainTolerant = 0x04;
inline constexpr std::uint16_t kPlainTransferSize = 64;

void driveDevice(const std::shared_ptr<usb::Transport>& transport, const std::string& path, std::uint8_t options);

// The place of the one fuzzed interface (the simulated transport's default).
std::string fuzzedInterfacePath();

} // namespace kivo::fuzz

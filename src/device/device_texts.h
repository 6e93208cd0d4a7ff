// The texts of device discovery and the device check that the design does
// not give (single-byte, ASCII).
#pragma once

namespace kivo::device_texts {

// Device label when the only DFU-class interfaces attached are run-time
// ones: a device is there but still runs its application.
inline constexpr const char* kApplicationRunning = "Runs application: switch to DFU mode";

} // namespace kivo::device_texts

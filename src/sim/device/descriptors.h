// The descriptors and strings a simulated device sends to GET_DESCRIPTOR,
// made from its configuration (in run-time or DFU mode, as config.dfuMode
// says).
#pragma once

#include "sim/sim_config.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::sim::device {

inline constexpr std::uint8_t kDescriptorDevice = 1;
inline constexpr std::uint8_t kDescriptorConfig = 2;
inline constexpr std::uint8_t kDescriptorString = 3;
inline constexpr std::uint8_t kDescriptorInterface = 4;

// The 18-byte device descriptor.
std::vector<std::uint8_t> deviceDescriptor(const SimConfig& config);
// The whole configuration: one DFU interface with an alternate setting per
// layout string, the DFU functional descriptor in the interfaces' extra bytes.
std::vector<std::uint8_t> configDescriptor(const SimConfig& config);
// String descriptor `index` in USB form (bLength, bDescriptorType 3,
// UTF-16LE); index 0 is the language list. nullopt: no such string (the
// request is stalled).
std::optional<std::vector<std::uint8_t>> stringDescriptor(const SimConfig& config, std::uint8_t index);

} // namespace kivo::sim::device

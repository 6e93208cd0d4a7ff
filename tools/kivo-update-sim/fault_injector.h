// Puts the command line's faults into the simulated device at the right
// moment. Address faults meant for a later phase are armed only when that
// phase sends its first data block: programming a sector and erasing it
// touch the same addresses, and a write error must not already fail the
// erase. Request-number faults count from the device's first request.
//
// An unplug at P percent of a phase becomes an unplug at the address the
// phase reaches when its progress shows P: the phase is planned with the
// same planner the operation library uses, and the operation library counts
// progress in bytes of that plan. This is exact whatever the timing, where a
// watcher on the dialog's progress bar would race the device.
#pragma once

#include "options.h"

#include "dfulib/image_store.h"
#include "dfulib/mapping.h"
#include "sim/sim_device.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::update_sim {

// The address at which the phase's progress shows `percent`: the first unit
// of work (sector, programming block, read-back block) that starts at or past
// that share of the phase's bytes, or the last unit when none does. nullopt
// when the image cannot be planned on the mapping (the dialog then refuses
// to start the update, so there is nothing to unplug from).
std::optional<std::uint32_t> unplugAddress(FaultOption::UnplugPhase phase, std::uint32_t percent,
                                           const dfu::Image& image, const dfu::Mapping& mapping);

struct InstalledFaults {
    // One line per fault left out, saying why.
    std::vector<std::string> leftOut;
    // Arms the faults of later phases; call it before the device handles
    // each request (from the device's request hook).
    std::function<void(const usb::ControlSetup&)> onRequest;
};

// Adds the faults of the start to `device` at once (call it before the
// device is attached, so request numbers count from its first request) and
// returns the observer that adds the others when their phase begins.
// `image` is the file's alternate-0 image and `mapping` the device's, for
// placing unplugs; without them unplug faults are left out.
InstalledFaults installFaults(sim::SimDevice& device, const std::vector<FaultOption>& faults,
                              const std::optional<dfu::Image>& image, const std::optional<dfu::Mapping>& mapping);

} // namespace kivo::update_sim

// What the reliability tests share: faults injected when an update phase
// begins, and one update run with the checks that must hold after any
// update, whatever the device did.
#pragma once

#include "dialog_rig.h"

#include "sim/sim_device.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kivo::test {

const char* phaseCaseName(Phase phase);

// Images the file library holds now.
std::size_t liveImages();

struct UpdateEnd {
    std::vector<std::string> boxes;
    std::string label;
    bool claimedSuccess = false; // a success box or label was shown
    bool deviceHoldsFirmware = false;
};

// Presses Update and ticks until the dialog is idle, then checks (with gtest
// expectations) that: the update ended; no operation is left and the device
// hears nothing more; every image made for the update was released, however
// it ended; and success was only claimed when the device memory equals
// `firmware`.
UpdateEnd runCheckedUpdate(DialogRig& rig, const dfu::DfuTarget& firmware);

// Takes every fault away and plugs an unplugged device back in.
void clearFaults(DialogRig& rig);

// A fresh rig with `firmware` written as a file and selected, Verify on,
// the device's memory holding old firmware (all 0x00).
struct SelectedFirmware {
    explicit SelectedFirmware(const dfu::DfuTarget& firmware, RigOptions options = {});
    DialogRig rig;
};

// Two elements in two sectors of the default device, the second not at a
// sector start.
dfu::DfuTarget twoElementFirmware(std::uint8_t seed = 1);

inline constexpr const char* kFirmwareFile = "KIVO100_app.dfu";

} // namespace kivo::test

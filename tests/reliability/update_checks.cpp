/*
 * Runs one update through the dialog and compares the state before and after it, so a test can
 * inject faults first and examine the returned UpdateEnd afterwards. SelectedFirmware prepares the
 * rig that runCheckedUpdate drives, and clearFaults makes the same rig usable for another run.
 * Failed checks are gtest expectations, so they are recorded and the run still returns its result.
 */
#include "update_checks.h"

#include "dfulib/image_registry.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace kivo::test {

namespace texts = update_texts;

const char* phaseCaseName(Phase phase)
{
    switch (phase) {
    case Phase::Erase: return "Erase";
    case Phase::Program: return "Program";
    case Phase::ReadBack: return "ReadBack";
    case Phase::Leave: return "Leave";
    }
    return "";
}

namespace {

bool contains(const std::vector<std::string>& texts, const char* text)
{
    // Compares whole strings by content, so a box that merely includes the text does not count.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

std::size_t liveImages()
{
    return dfu::imageRegistry().size();
}

UpdateEnd runCheckedUpdate(DialogRig& rig, const dfu::DfuTarget& firmware)
{
    UpdateDialog& dialog = rig.dialog();
    EXPECT_EQ(dialog.sourceImage(), ImageHandle{}) << "an image is held while no update runs";
    // The baseline is taken before OnUpdate, so images held elsewhere do not count as leaks.
    const std::size_t before = liveImages();

    dialog.OnUpdate();
    EXPECT_TRUE(rig.runUntilIdle()) << "the update never ended";
    EXPECT_FALSE(dialog.isOperationRunning());

    UpdateEnd end;
    end.boxes = rig.takeBoxes();
    end.label = rig.operationLabel();
    end.deviceHoldsFirmware = rig.deviceHolds(firmware);
    end.claimedSuccess = contains(end.boxes, texts::kVerifySuccessful) ||
                         contains(end.boxes, texts::kFinishedNoVerify) || end.label == texts::kUpdateSuccessful ||
                         end.label == texts::kVerifySuccessfulLabel;
    // One-way check: an update that reports failure passes even if the firmware did reach the
    // device.
    EXPECT_TRUE(!end.claimedSuccess || end.deviceHoldsFirmware) << "success claimed for firmware not on the device";

    EXPECT_EQ(dialog.sourceImage(), ImageHandle{});
    EXPECT_EQ(liveImages(), before) << "images made for the update are still held";

    // Nothing works on the device any more.
    const std::uint64_t requests = rig.device().controlRequestCount();
    for (int i = 0; i < 5; ++i)
        rig.tick();
    EXPECT_EQ(rig.device().controlRequestCount(), requests) << "the device is still being driven";
    EXPECT_TRUE(rig.takeBoxes().empty());
    return end;
}

void clearFaults(DialogRig& rig)
{
    // The hook is replaced before the faults are cleared, so a later request cannot arm them again
    // through it.
    rig.onRequest([](const usb::ControlSetup&) {});
    rig.device().clearFaults();
    if (rig.device().unplugged()) {
        rig.device().plugBackIn();
        rig.transport().attach(rig.sharedDevice());
    }
}

SelectedFirmware::SelectedFirmware(const dfu::DfuTarget& firmware, RigOptions options) : rig(std::move(options))
{
    rig.device().fillMemory(0x00);
    dfu::DfuFileModel model;
    model.targets = {firmware};
    rig.writeFirmware(kFirmwareFile, model);
    rig.start();
    EXPECT_TRUE(rig.browseAndSelect(kFirmwareFile));
    EXPECT_TRUE(rig.dialog().verifyEnabled());
    EXPECT_TRUE(rig.takeBoxes().empty());
}

dfu::DfuTarget twoElementFirmware(std::uint8_t seed)
{
    // The first element covers offsets 0 to 0x1387; the second starts at 0x4100, leaving a gap
    // between them.
    return makeTarget(0,
                      {makeBlock(kFlashStart, 5000, seed), makeBlock(kFlashStart + 0x4000 + 0x100, 3000, seed + 50)});
}

} // namespace kivo::test

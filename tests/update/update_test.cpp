// The Update command, the operation monitor and the read-back, end to end
// against the simulated device.

#include "dialog_rig.h"

#include "dfulib/dfufile.h"
#include "update/update_texts.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <set>

namespace kivo::test {
namespace {

namespace texts = update_texts;
using Texts = std::vector<std::string>;

constexpr const char* kFileName = "KIVO100_app.dfu";
constexpr std::uint8_t kOldFirmware = 0x00;

// Two elements in two different sectors, the second not at a sector start.
dfu::DfuTarget makeFirmware(std::uint8_t seed = 1)
{
    return makeTarget(0,
                      {makeBlock(kFlashStart, 5000, seed), makeBlock(kFlashStart + 0x4000 + 0x100, 3000, seed + 50)});
}

dfu::DfuFileModel fileOf(std::vector<dfu::DfuTarget> targets)
{
    dfu::DfuFileModel model;
    model.targets = std::move(targets);
    return model;
}

// A started dialog on the default device, with `model` selected.
struct Selected {
    explicit Selected(const dfu::DfuFileModel& model, RigOptions options = {}) : rig(std::move(options))
    {
        rig.device().fillMemory(kOldFirmware);
        rig.writeFirmware(kFileName, model);
        rig.start();
        EXPECT_TRUE(rig.browseAndSelect(kFileName));
        EXPECT_TRUE(rig.updateEnabled());
        EXPECT_TRUE(rig.takeBoxes().empty());
    }
    DialogRig rig;
};

const char* phaseLabel(Phase phase)
{
    switch (phase) {
    case Phase::Erase: return texts::kErasing;
    case Phase::Program: return texts::kProgramming;
    case Phase::ReadBack: return texts::kVerify;
    case Phase::Leave: break; // the dialog never leaves DFU mode
    }
    return "";
}

const char* phaseTestName(Phase phase)
{
    switch (phase) {
    case Phase::Erase: return "Erasing";
    case Phase::Program: return "Programming";
    case Phase::ReadBack: return "ReadingBack";
    case Phase::Leave: return "Leaving";
    }
    return "";
}

// Ticks until idle, noting every image the dialog or its operation holds on
// the way; returns them (0 left out).
std::set<ImageHandle> runNotingImages(DialogRig& rig)
{
    std::set<ImageHandle> seen;
    const bool idle = rig.tickUntil([&] {
        seen.insert(rig.dialog().sourceImage());
        seen.insert(rig.operationImage());
        return false;
    });
    EXPECT_TRUE(idle);
    seen.erase(0);
    return seen;
}

void expectAllReleased(const std::set<ImageHandle>& images)
{
    for (ImageHandle image : images)
        EXPECT_FALSE(imageAlive(image)) << "image " << image.value << " still held";
}

// Presses Update and ticks until the phase's operation has been launched
// (its label shows). False if the update ended before.
bool reachPhase(DialogRig& rig, Phase phase)
{
    rig.dialog().OnUpdate();
    const std::string label = phaseLabel(phase);
    return rig.tickUntil([&] { return rig.operationLabel() == label; }) && rig.dialog().isOperationRunning() &&
           rig.operationLabel() == label;
}

TEST(UpdateTest, FullUpdateWithVerifyProgramsTheFileAndSaysSoOnce)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    ASSERT_TRUE(s.rig.dialog().verifyEnabled());
    ASSERT_EQ(s.rig.dialog().sourceImage(), ImageHandle{}); // the first update after start-up
    // Ticks keep coming while a box is open: they must find nothing to poll.
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });

    s.rig.dialog().OnUpdate();
    EXPECT_EQ(s.rig.operationLabel(), texts::kErasing);
    const std::set<ImageHandle> images = runNotingImages(s.rig);

    // Erase, programming, read-back and reference images: all released.
    EXPECT_EQ(images.size(), 4u);
    expectAllReleased(images);
    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_EQ(s.rig.operationLabel(), texts::kVerifySuccessfulLabel);
    EXPECT_EQ(s.rig.progress(), 100);
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
}

TEST(UpdateTest, UpdateWithoutVerifyEndsAfterProgramming)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    s.rig.dialog().OnVerifyToggled();

    s.rig.dialog().OnUpdate();
    expectAllReleased(runNotingImages(s.rig));

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kFinishedNoVerify});
    EXPECT_EQ(s.rig.operationLabel(), texts::kUpdateSuccessful);
    EXPECT_EQ(s.rig.progress(), 100);
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
}

// Verify is taken when Update is pressed; a click during the update applies
// to the next one, and the boxes tell what this update did.
TEST(UpdateTest, AVerifyClickDuringTheUpdateAppliesToTheNextOne)
{
    struct Case {
        bool verifyAtStart;
        Texts boxes;
    };
    for (const Case& c : {Case{true, Texts{texts::kVerifySuccessful}}, Case{false, Texts{texts::kFinishedNoVerify}}}) {
        SCOPED_TRACE(c.verifyAtStart ? "Verify on at start" : "Verify off at start");
        const dfu::DfuTarget firmware = makeFirmware();
        Selected s(fileOf({firmware}));
        if (!c.verifyAtStart)
            s.rig.dialog().OnVerifyToggled();
        ASSERT_TRUE(reachPhase(s.rig, Phase::Program));
        s.rig.dialog().OnVerifyToggled();
        ASSERT_TRUE(s.rig.runUntilIdle());
        EXPECT_EQ(s.rig.takeBoxes(), c.boxes);
        EXPECT_TRUE(s.rig.deviceHolds(firmware));
    }
}

TEST(UpdateTest, TheFirstImageOfAlternateZeroIsProgrammedAndVerified)
{
    const dfu::DfuTarget first = makeTarget(0, {makeBlock(kFlashStart, 4000, 3)});
    const dfu::DfuTarget second = makeTarget(0, {makeBlock(kFlashStart, 4000, 77)});
    Selected s(fileOf({makeTarget(1, {makeBlock(kFlashStart, 4000, 120)}), first, second}));

    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(first));
}

TEST(UpdateTest, AByteStoredWrongFailsTheVerification)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    sim::SimFault corrupt;
    corrupt.kind = sim::SimFault::Kind::CorruptByte;
    corrupt.address = kFlashStart + 0x4000 + 0x100 + 1234; // inside the second element
    s.rig.device().addFault(corrupt);

    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), (Texts{texts::kDataNotMatching, texts::kVerifyFail}));
    EXPECT_EQ(s.rig.operationLabel(), texts::kVerify);
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
}

// The file is rewritten during programming with only its first element and
// the device stores one wrong byte in the second: the file read again for
// the read-back is not what was programmed, so nothing counts as verified.
TEST(UpdateTest, AFileRewrittenDuringTheUpdateIsNotTakenAsVerified)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    sim::SimFault corrupt;
    corrupt.kind = sim::SimFault::Kind::CorruptByte;
    corrupt.address = firmware.elements[1].address + 1234;
    s.rig.device().addFault(corrupt);
    ASSERT_TRUE(reachPhase(s.rig, Phase::Program));
    s.rig.writeFirmware(kFileName, fileOf({makeTarget(0, {firmware.elements[0]})}));

    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kFileChangedNotVerified});
    EXPECT_EQ(s.rig.operationLabel(), texts::kVerify);
    EXPECT_FALSE(s.rig.dialog().isOperationRunning());
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
}

// Another file selected while the update runs: the read-back still checks
// the file chosen when Update was pressed, the one that was programmed.
TEST(UpdateTest, AFileSelectedDuringTheUpdateIsNotTheOneVerified)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    const std::string other = "KIVO100_other.dfu";
    s.rig.writeFirmware(other, fileOf({makeFirmware(77)}));
    ASSERT_TRUE(reachPhase(s.rig, Phase::Program));
    ASSERT_TRUE(s.rig.browseAndSelect(other));
    ASSERT_NE(s.rig.dialog().filePath().find(other), std::string::npos);

    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
}

// Refusals at Update time: told in a box as well as in the status field,
// nothing launched, the device untouched, no label claiming an erase.
struct RefusalCase {
    const char* name;
    dfu::DfuFileModel model;
    std::string status;
    std::string box;
};

class UpdateRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UpdateRefusalTest, NothingIsErasedAndTheUserIsTold)
{
    const RefusalCase& c = GetParam();
    Selected s(c.model);

    s.rig.dialog().OnUpdate();

    EXPECT_EQ(s.rig.takeBoxes(), Texts{c.box});
    EXPECT_EQ(s.rig.dialog().statusText(), c.status);
    EXPECT_FALSE(s.rig.dialog().isOperationRunning());
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
    EXPECT_NE(s.rig.operationLabel(), texts::kErasing);
    EXPECT_EQ(s.rig.progress(), 0);
    EXPECT_EQ(s.rig.device().readMemory(kFlashStart, 16), std::vector<std::uint8_t>(16, kOldFirmware));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefusalTest,
    ::testing::Values(RefusalCase{"NoAlternateZeroImage", fileOf({makeTarget(1, {makeBlock(kFlashStart, 100)})}),
                                  texts::kNoImageForTarget, texts::kNoImageForTarget},
                      RefusalCase{"ElementPastTheEndOfFlash",
                                  fileOf({makeTarget(0, {makeBlock(kFlashStart + kFlashSize - 100, 200)})}),
                                  texts::kLaunchError, std::string(texts::kLaunchError) + texts::kOutsideMemory},
                      RefusalCase{"ElementOutsideAnyMemory", fileOf({makeTarget(0, {makeBlock(0x20000000, 64)})}),
                                  texts::kLaunchError, std::string(texts::kLaunchError) + texts::kOutsideMemory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateTest, NoDeviceIsRefusedWithTheBoxAndThePolishStatus)
{
    RigOptions options;
    options.attached = false;
    DialogRig rig(options);
    rig.start();

    // No file is selected either; the missing device is told first.
    rig.dialog().OnUpdate();

    EXPECT_EQ(rig.takeBoxes(), Texts{"No device"});
    EXPECT_EQ(rig.dialog().statusText(), "Nie znaleziono urz\xB9"
                                         "dzenia");
    EXPECT_FALSE(rig.dialog().isOperationRunning());
}

// Whether a device is there is the discovery's state, not the text shown: a
// device that calls itself "No device" is still updated.
TEST(UpdateTest, ADeviceDescribedAsNoDeviceIsStillUpdated)
{
    const dfu::DfuTarget firmware = makeFirmware();
    RigOptions options;
    options.description = std::string("No device");
    Selected s(fileOf({firmware}), options);
    ASSERT_TRUE(s.rig.dialog().devicePresent());

    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
}

TEST(UpdateTest, AFileWhosePathLacksTheExactNameIsRefused)
{
    DialogRig rig;
    rig.writeFirmware("kivo100_other.dfu", fileOf({makeFirmware()})); // listed: the search ignores case
    rig.start();
    ASSERT_TRUE(rig.browseAndSelect("kivo100_other.dfu"));
    ASSERT_EQ(rig.dialog().filePath().find("KIVO100"), std::string::npos);

    rig.dialog().OnUpdate();

    EXPECT_EQ(rig.takeBoxes(), Texts{texts::kWrongFileType});
    EXPECT_FALSE(rig.dialog().isOperationRunning());
}

TEST(UpdateTest, UpdatePressedDuringAnUpdateLeavesItRunning)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    for (Phase phase : {Phase::Erase, Phase::Program, Phase::ReadBack}) {
        SCOPED_TRACE(phaseLabel(phase));
        s.rig.device().fillMemory(kOldFirmware);
        ASSERT_TRUE(reachPhase(s.rig, phase));
        const std::uint64_t running = s.rig.dialog().runningOperation();
        const ImageHandle kept = s.rig.dialog().sourceImage();
        const ImageHandle used = s.rig.operationImage();

        s.rig.dialog().OnUpdate();

        EXPECT_EQ(s.rig.dialog().runningOperation(), running);
        EXPECT_EQ(s.rig.dialog().sourceImage(), kept);
        EXPECT_TRUE(imageAlive(used));
        EXPECT_TRUE(kept == 0 || imageAlive(kept));
        ASSERT_TRUE(s.rig.runUntilIdle());
        EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
        EXPECT_TRUE(s.rig.deviceHolds(firmware));
    }
}

// A device that fails (an error status, or gone) in each phase: the monitor
// stops the operation, releases the images of that phase once and says so:
// what happened where while the device stays, "disconnected" when it is gone.
struct PhaseFailureCase {
    const char* name;
    Phase phase;
    sim::SimFault::Kind kind;
    const char* box;
    const char* logPhase;
    const char* logStatus; // what the log line says the device sent
};

class PhaseFailureTest : public ::testing::TestWithParam<PhaseFailureCase> {};

TEST_P(PhaseFailureTest, TheOperationIsStoppedAndItsImagesReleased)
{
    const PhaseFailureCase& c = GetParam();
    Selected s(fileOf({makeFirmware()}));
    sim::SimFault fault;
    fault.kind = c.kind;
    fault.address = kFlashStart;
    fault.status = 0x03; // errWRITE
    s.rig.injectWhenPhaseBegins(c.phase, fault);
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });
    LogCapture log;

    ASSERT_TRUE(reachPhase(s.rig, c.phase));
    const ImageHandle kept = s.rig.dialog().sourceImage();
    const ImageHandle used = s.rig.operationImage();
    ASSERT_NE(used, ImageHandle{});
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{c.box});
    // One line names the phase; the ticks inside the box add none.
    const auto lines = log.take("kivo.update");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("phase=") + c.logPhase + " kind="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.logStatus), std::string::npos) << lines[0];
    EXPECT_EQ(s.rig.progress(), 0);
    EXPECT_EQ(s.rig.operationLabel(), phaseLabel(c.phase));
    EXPECT_FALSE(imageAlive(used));
    // A failed phase leaves no image behind, the prepared programming image
    // of a failed erase included.
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
    EXPECT_FALSE(imageAlive(kept));
    // The next tick polls nothing.
    s.rig.tick();
    EXPECT_TRUE(s.rig.takeBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhaseFailureTest,
    ::testing::Values(
        PhaseFailureCase{"ErrorStatusWhileErasing", Phase::Erase, sim::SimFault::Kind::StatusAtAddress,
                         "Update failed during erase:\nthe device reported a write error (errWRITE) at address "
                         "0x08000000.\nThe device stays in DFU mode; run Update again.",
                         "erase", " dfuStatus=errWRITE dfuState=dfuERROR "},
        PhaseFailureCase{"ErrorStatusWhileProgramming", Phase::Program, sim::SimFault::Kind::StatusAtAddress,
                         "Update failed during programming:\nthe device reported a write error (errWRITE) at address "
                         "0x08000000.\nThe device stays in DFU mode; run Update again.",
                         "programming", " dfuStatus=errWRITE dfuState=dfuERROR "},
        // The device stalls the read and then tells its status.
        PhaseFailureCase{"ErrorStatusWhileReadingBack", Phase::ReadBack, sim::SimFault::Kind::StatusAtAddress,
                         "Update failed during read-back:\nthe device refused a request (errWRITE) at address "
                         "0x08000000.\nThe device stays in DFU mode; run Update again.",
                         "read-back", " dfuStatus=errWRITE dfuState=dfuERROR "},
        PhaseFailureCase{"UnpluggedWhileErasing", Phase::Erase, sim::SimFault::Kind::UnplugAtAddress,
                         texts::kDeviceDisconnected, "erase", " dfuStatus=not-sent dfuState=not-sent "},
        PhaseFailureCase{"UnpluggedWhileProgramming", Phase::Program, sim::SimFault::Kind::UnplugAtAddress,
                         texts::kDeviceDisconnected, "programming", " dfuStatus=not-sent dfuState=not-sent "},
        PhaseFailureCase{"UnpluggedWhileReadingBack", Phase::ReadBack, sim::SimFault::Kind::UnplugAtAddress,
                         texts::kDeviceDisconnected, "read-back", " dfuStatus=not-sent dfuState=not-sent "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateTest, AFailedEraseKeepsNoImageAndTheNextUpdateSucceeds)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    sim::SimFault fault;
    fault.kind = sim::SimFault::Kind::StatusAtAddress;
    fault.address = kFlashStart;
    fault.status = 0x04; // errERASE
    s.rig.injectWhenPhaseBegins(Phase::Erase, fault);
    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());
    ASSERT_EQ(s.rig.takeBoxes(), Texts{"Update failed during erase:\nthe device reported an erase error (errERASE) at "
                                       "address 0x08000000.\nThe device stays in DFU mode; run Update again."});
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});

    s.rig.device().clearFaults();
    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
}

TEST(UpdateTest, TwoUpdatesInARowBothProgramTheirFile)
{
    Selected s(fileOf({makeFirmware(1)}));
    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());
    ASSERT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});

    const dfu::DfuTarget second = makeFirmware(40);
    s.rig.writeFirmware(kFileName, fileOf({second}));
    s.rig.dialog().OnUpdate();
    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(second));
}

// A programming launch refused after the erase: told, cleaned up, and not
// polled again. The refusal is provoked by releasing the prepared image.
TEST(UpdateTest, ARefusedProgrammingLaunchIsToldAndCleanedUp)
{
    Selected s(fileOf({makeFirmware()}));
    s.rig.dialog().OnUpdate();
    ImageHandle prepared = s.rig.dialog().sourceImage();
    ASSERT_TRUE(imageAlive(prepared));
    DFUFILE_DestroyImage(&prepared);

    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), Texts{std::string(texts::kLaunchError) + texts::kErasedNotProgrammed});
    EXPECT_EQ(s.rig.dialog().statusText(), texts::kLaunchError);
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
    EXPECT_EQ(s.rig.operationLabel(), texts::kIdleLabel);
    EXPECT_EQ(s.rig.progress(), 0);
}

// The file changes between programming and the read-back: whatever stops the
// read-back is told and nothing is left held; the label says "Verify" and the
// bar stays at the end of programming, as the design has it.
struct VerifyStartCase {
    const char* name;
    std::function<void(DialogRig&)> changeFile;
    Texts boxes;
};

class VerifyStartTest : public ::testing::TestWithParam<VerifyStartCase> {};

TEST_P(VerifyStartTest, AReadBackThatCannotStartIsToldAndCleanedUp)
{
    const VerifyStartCase& c = GetParam();
    Selected s(fileOf({makeFirmware()}));
    ASSERT_TRUE(reachPhase(s.rig, Phase::Program));
    c.changeFile(s.rig);

    ASSERT_TRUE(s.rig.runUntilIdle());

    EXPECT_EQ(s.rig.takeBoxes(), c.boxes);
    EXPECT_FALSE(s.rig.dialog().isOperationRunning());
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
    EXPECT_EQ(s.rig.operationLabel(), texts::kVerify);
    EXPECT_EQ(s.rig.progress(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyStartTest,
    ::testing::Values(VerifyStartCase{"FileGone",
                                      [](DialogRig& rig) { std::filesystem::remove(rig.dialog().filePath()); },
                                      {texts::kVerifyFileUnreadable, texts::kNoImageToVerify}},
                      VerifyStartCase{"NoAlternateZeroImageLeft",
                                      [](DialogRig& rig) {
                                          rig.writeFirmware(kFileName,
                                                            fileOf({makeTarget(2, {makeBlock(kFlashStart, 10)})}));
                                      },
                                      {texts::kNoImageToVerify}},
                      VerifyStartCase{"ReadBackRefused",
                                      [](DialogRig& rig) {
                                          rig.writeFirmware(kFileName,
                                                            fileOf({makeTarget(0, {makeBlock(0x20000000, 10)})}));
                                      },
                                      {texts::kVerifyLaunchError}}),
    [](const auto& info) { return std::string(info.param.name); });

// A removal notice during each phase: when the update's own device has gone
// the operation is stopped and every image it held released; when another
// device was removed the update goes on to the end.
class RemovalTest : public ::testing::TestWithParam<Phase> {};

TEST_P(RemovalTest, TheUpdatesOwnDeviceGoneStopsIt)
{
    Selected s(fileOf({makeFirmware()}));
    ASSERT_TRUE(reachPhase(s.rig, GetParam()));
    const std::set<ImageHandle> held{s.rig.dialog().sourceImage(), s.rig.operationImage()};

    s.rig.devices().setPresent(std::vector<platform::InterfaceEntry>{});
    s.rig.transport().detach(s.rig.sharedDevice());
    s.rig.notifyRemoval();

    EXPECT_FALSE(s.rig.dialog().isOperationRunning());
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
    expectAllReleased(held);
    EXPECT_EQ(s.rig.operationLabel(), texts::kIdleLabel);
    EXPECT_EQ(s.rig.progress(), 0);
    EXPECT_EQ(s.rig.deviceLabel(), "No device");
    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kDeviceDisconnected});
    s.rig.tick();
    EXPECT_TRUE(s.rig.takeBoxes().empty());
}

TEST_P(RemovalTest, AnotherDeviceRemovedLeavesTheUpdateRunning)
{
    const dfu::DfuTarget firmware = makeFirmware();
    Selected s(fileOf({firmware}));
    ASSERT_TRUE(reachPhase(s.rig, GetParam()));
    const std::uint64_t running = s.rig.dialog().runningOperation();

    s.rig.notifyRemoval();

    EXPECT_EQ(s.rig.dialog().runningOperation(), running);
    EXPECT_EQ(s.rig.operationLabel(), phaseLabel(GetParam()));
    ASSERT_TRUE(s.rig.runUntilIdle());
    EXPECT_EQ(s.rig.takeBoxes(), Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(s.rig.deviceHolds(firmware));
}

INSTANTIATE_TEST_SUITE_P(Phases, RemovalTest, ::testing::Values(Phase::Erase, Phase::Program, Phase::ReadBack),
                         [](const auto& info) { return std::string(phaseTestName(info.param)); });

} // namespace
} // namespace kivo::test

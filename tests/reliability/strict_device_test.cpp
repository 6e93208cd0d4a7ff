// Full updates through the dialog on devices as strict as real flash: both
// kinds of flash, the four ways a device takes an early status request, and a
// device error in each phase (or none). Whatever the device does, no byte is
// programmed twice without an erase between, no sector outside the firmware
// is erased, and success is shown only for firmware that is on the device.

#include "update_checks.h"

#include "update/update_texts.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <set>

namespace kivo::test {
namespace {

namespace texts = update_texts;
namespace ud = usb::dfu;
using Kind = sim::SimFault::Kind;

struct StrictCase {
    sim::FlashKind flash;
    sim::EarlyPoll earlyPoll;
    std::optional<Phase> faultPhase; // a device error in this phase, or none
};

const char* FlashName(sim::FlashKind flash)
{
    return flash == sim::FlashKind::RefusesReprogramming ? "StrictFlash" : "BitClearingFlash";
}

const char* EarlyPollName(sim::EarlyPoll earlyPoll)
{
    switch (earlyPoll) {
    case sim::EarlyPoll::Answers: return "Answers";
    case sim::EarlyPoll::StallDropsJob: return "StallDropsJob";
    case sim::EarlyPoll::StallFinishesJob: return "StallFinishesJob";
    case sim::EarlyPoll::HoldsUntilDone: return "HoldsUntilDone";
    }
    return "";
}

std::string CaseName(const StrictCase& c)
{
    return std::string(FlashName(c.flash)) + "_" + EarlyPollName(c.earlyPoll) + "_" +
           (c.faultPhase ? std::string("ErrorIn") + PhaseName(*c.faultPhase) : std::string("NoFault"));
}

void PrintTo(const StrictCase& c, std::ostream* os)
{
    *os << CaseName(c);
}

std::vector<StrictCase> AllCases()
{
    std::vector<StrictCase> cases;
    for (sim::FlashKind flash : {sim::FlashKind::RefusesReprogramming, sim::FlashKind::ClearsBits})
        for (sim::EarlyPoll earlyPoll : {sim::EarlyPoll::Answers, sim::EarlyPoll::StallDropsJob,
                                         sim::EarlyPoll::StallFinishesJob, sim::EarlyPoll::HoldsUntilDone})
            for (std::optional<Phase> phase : {std::optional<Phase>(), std::optional(Phase::Erase),
                                               std::optional(Phase::Program), std::optional(Phase::ReadBack)})
                cases.push_back({flash, earlyPoll, phase});
    return cases;
}

// The device error of each phase, in the second element's sector.
sim::SimFault ErrorIn(Phase phase)
{
    sim::SimFault fault;
    fault.kind = Kind::StatusAtAddress;
    fault.address = kFlashStart + 0x4100 + 10;
    fault.status = phase == Phase::Erase ? ud::kErrErase : phase == Phase::Program ? ud::kErrWrite : ud::kErrAddress;
    return fault;
}

RigOptions DeviceFor(const StrictCase& c)
{
    RigOptions options;
    options.config.flash = c.flash;
    options.config.earlyPoll = c.earlyPoll;
    options.config.timing.transferFixed = std::chrono::microseconds(500);
    return options;
}

bool Misbehaves(sim::EarlyPoll earlyPoll)
{
    return earlyPoll == sim::EarlyPoll::StallDropsJob || earlyPoll == sim::EarlyPoll::StallFinishesJob;
}

class StrictDeviceTest : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictDeviceTest, NothingProgrammedTwiceAndSuccessOnlyWhenTheDeviceHoldsTheFirmware)
{
    const StrictCase& c = GetParam();
    const dfu::DfuTarget firmware = TwoElementFirmware();
    SelectedFirmware s(firmware, DeviceFor(c));
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });

    // The early polls of the programming phase, counted from its first block.
    auto pollsBeforeProgramming = std::make_shared<std::atomic<std::int64_t>>(-1);
    sim::SimDevice* device = &s.rig.device();
    auto faults = std::make_shared<drive::PhaseFaults>(*device);
    if (c.faultPhase)
        faults->addWhen(*c.faultPhase, ErrorIn(*c.faultPhase));
    s.rig.onRequest([=](const usb::ControlSetup& setup) {
        if (drive::beginsPhase(Phase::Program, setup) && *pollsBeforeProgramming < 0)
            *pollsBeforeProgramming = static_cast<std::int64_t>(device->earlyPollCount());
        faults->observe(setup);
    });

    const UpdateEnd end = RunCheckedUpdate(s.rig, firmware);

    EXPECT_EQ(s.rig.device().bytesProgrammedTwice(), 0u);
    const std::set<std::uint32_t> touched = {kFlashStart, kFlashStart + 0x4000};
    for (const auto& [sector, erases] : s.rig.device().sectorErases())
        EXPECT_TRUE(touched.count(sector)) << "sector 0x" << std::hex << sector << " erased";
    if (!c.faultPhase) {
        EXPECT_EQ(end.boxes, std::vector<std::string>{texts::kVerifySuccessful});
        EXPECT_TRUE(end.deviceHoldsFirmware);
    } else {
        EXPECT_FALSE(end.claimedSuccess);
    }
    // A device error while programming is the device's verdict: reported at
    // once, the failing block sent exactly once.
    if (c.faultPhase == Phase::Program)
        EXPECT_EQ(s.rig.device().dataBlocksCovering(ErrorIn(Phase::Program).address), 1u);
    // A device that misbehaved on an early poll of the erase is honoured by
    // every later operation from its first job.
    if (Misbehaves(c.earlyPoll) && *pollsBeforeProgramming >= 0)
        EXPECT_EQ(static_cast<std::int64_t>(s.rig.device().earlyPollCount()), *pollsBeforeProgramming);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictDeviceTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<StrictCase>& info) { return CaseName(info.param); });

// What the device cannot do is refused before anything is erased, with a box
// that says why (and, for a device that cannot be read back, that Verify can
// be turned off).
TEST(StrictDeviceRefusals, UpdateTheDeviceCannotDoIsRefusedBeforeAnyErase)
{
    struct Case {
        const char* name;
        std::uint8_t attributes;
        bool verify;
        const char* detail; // nullptr: the update runs
    };
    const Case cases[] = {
        {"no download bit", 0x0A, true, texts::kCannotDownload},
        {"no download bit, Verify off", 0x0A, false, texts::kCannotDownload},
        {"no upload bit, Verify on", 0x09, true, texts::kCannotReadBack},
        {"no upload bit, Verify off", 0x09, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dfu::DfuTarget firmware = TwoElementFirmware();
        RigOptions options;
        options.config.attributes = c.attributes;
        SelectedFirmware s(firmware, options);
        if (!c.verify)
            s.rig.dialog().OnVerifyToggled();
        const UpdateEnd end = RunCheckedUpdate(s.rig, firmware);
        if (c.detail) {
            EXPECT_EQ(end.boxes, std::vector<std::string>{std::string(texts::kLaunchError) + c.detail});
            EXPECT_TRUE(s.rig.device().sectorErases().empty());
            EXPECT_EQ(s.rig.device().readMemory(kFlashStart, 1), std::vector<std::uint8_t>{0x00});
        } else {
            EXPECT_EQ(end.boxes, std::vector<std::string>{texts::kFinishedNoVerify});
            EXPECT_TRUE(end.deviceHoldsFirmware);
        }
    }
}

} // namespace
} // namespace kivo::test

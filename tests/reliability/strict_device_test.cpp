// Full updates through the dialog on devices as strict as real flash: both
// kinds of flash (and read-protected memory that uploads 0xFF), every way a
// device takes an early status request (from the erase on, or only from the
// programming on, so that a block's fate is in doubt), a device error in each
// phase or none, with Verify on and off. Whatever the device does, no byte is
// programmed twice without an erase between, no sector outside the firmware
// is erased, a device error is reported with its status, phase and address
// (the failing block sent exactly once), and success is shown only for
// firmware that is on the device.

#include "update_checks.h"

#include "update/failure_text.h"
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

enum class Memory { StrictFlash, BitClearingFlash, ReadProtectedBitClearingFlash };

struct StrictCase {
    Memory memory;
    sim::EarlyPoll earlyPoll;
    Phase earlyPollFrom;             // Erase: the device is like that from the start
    std::optional<Phase> faultPhase; // a device error in this phase, or none
    bool verify;
};

const char* memoryName(Memory memory)
{
    switch (memory) {
    case Memory::StrictFlash: return "StrictFlash";
    case Memory::BitClearingFlash: return "BitClearingFlash";
    case Memory::ReadProtectedBitClearingFlash: return "ReadProtectedFlash";
    }
    return "";
}

const char* earlyPollName(sim::EarlyPoll earlyPoll)
{
    switch (earlyPoll) {
    case sim::EarlyPoll::Answers: return "Answers";
    case sim::EarlyPoll::StallDropsJob: return "StallDropsJob";
    case sim::EarlyPoll::StallFinishesJob: return "StallFinishesJob";
    case sim::EarlyPoll::StallKeepsWorking: return "StallKeepsWorking";
    case sim::EarlyPoll::HoldsUntilDone: return "HoldsUntilDone";
    case sim::EarlyPoll::TimesOut: return "TimesOut";
    case sim::EarlyPoll::StallFailsJob: return "StallFailsJob";
    }
    return "";
}

std::string caseName(const StrictCase& c)
{
    return std::string(memoryName(c.memory)) + "_" + earlyPollName(c.earlyPoll) + "From" +
           phaseCaseName(c.earlyPollFrom) + "_" +
           (c.faultPhase ? std::string("ErrorIn") + phaseCaseName(*c.faultPhase) : std::string("NoFault")) +
           (c.verify ? "_Verify" : "_NoVerify");
}

void PrintTo(const StrictCase& c, std::ostream* os)
{
    *os << caseName(c);
}

std::vector<StrictCase> allCases()
{
    std::vector<StrictCase> cases;
    for (Memory memory : {Memory::StrictFlash, Memory::BitClearingFlash, Memory::ReadProtectedBitClearingFlash})
        for (sim::EarlyPoll earlyPoll :
             {sim::EarlyPoll::Answers, sim::EarlyPoll::StallDropsJob, sim::EarlyPoll::StallFinishesJob,
              sim::EarlyPoll::StallKeepsWorking, sim::EarlyPoll::HoldsUntilDone, sim::EarlyPoll::TimesOut})
            for (Phase from : {Phase::Erase, Phase::Program})
                for (std::optional<Phase> phase : {std::optional<Phase>(), std::optional(Phase::Erase),
                                                   std::optional(Phase::Program), std::optional(Phase::ReadBack)})
                    for (bool verify : {true, false})
                        cases.push_back({memory, earlyPoll, from, phase, verify});
    return cases;
}

// The device error of each phase, in the second element's sector.
sim::SimFault errorIn(Phase phase)
{
    sim::SimFault fault;
    fault.kind = Kind::StatusAtAddress;
    fault.address = kFlashStart + 0x4100 + 10;
    fault.status = phase == Phase::Erase ? ud::kErrErase : phase == Phase::Program ? ud::kErrWrite : ud::kErrAddress;
    return fault;
}

// Where the failing job works: the sector for the erase, the block or the
// read for the others (the second element starts at 0x4100).
std::uint32_t failingAddress(Phase phase)
{
    return phase == Phase::Erase ? kFlashStart + 0x4000 : kFlashStart + 0x4100;
}

RigOptions deviceFor(const StrictCase& c)
{
    RigOptions options;
    options.config.flash =
        c.memory == Memory::StrictFlash ? sim::FlashKind::RefusesReprogramming : sim::FlashKind::ClearsBits;
    if (c.memory == Memory::ReadProtectedBitClearingFlash)
        options.config.uploadConstant = 0xFF;
    if (c.earlyPollFrom == Phase::Erase)
        options.config.earlyPoll = c.earlyPoll;
    options.config.timing.transferFixed = std::chrono::microseconds(500);
    return options;
}

bool misbehaves(sim::EarlyPoll earlyPoll)
{
    return earlyPoll != sim::EarlyPoll::Answers && earlyPoll != sim::EarlyPoll::HoldsUntilDone;
}

class StrictDeviceTest : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictDeviceTest, NothingProgrammedTwiceAndSuccessOnlyWhenTheDeviceHoldsTheFirmware)
{
    const StrictCase& c = GetParam();
    const dfu::DfuTarget firmware = twoElementFirmware();
    SelectedFirmware s(firmware, deviceFor(c));
    if (!c.verify)
        s.rig.dialog().OnVerifyToggled();
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });

    // The early polls of the programming phase, counted from its first block.
    auto pollsBeforeProgramming = std::make_shared<std::atomic<std::int64_t>>(-1);
    sim::SimDevice* device = &s.rig.device();
    auto faults = std::make_shared<drive::PhaseFaults>(*device);
    if (c.earlyPollFrom == Phase::Program) {
        sim::SimFault takesEarlyPolls{Kind::TakesEarlyPolls};
        takesEarlyPolls.earlyPoll = c.earlyPoll;
        faults->addWhen(Phase::Program, takesEarlyPolls);
    }
    if (c.faultPhase && *c.faultPhase != Phase::ReadBack)
        faults->addWhen(*c.faultPhase, errorIn(*c.faultPhase));
    // The programming may read a block back to settle it: the read-back's
    // error joins at the first upload after the firmware's last block.
    const std::uint32_t lastByte = kFlashStart + 0x4100 + 3000 - 1;
    auto readBackFault = std::make_shared<std::atomic<bool>>(c.faultPhase == Phase::ReadBack);
    s.rig.onRequest([=](const usb::ControlSetup& setup) {
        if (drive::beginsPhase(Phase::Program, setup) && *pollsBeforeProgramming < 0)
            *pollsBeforeProgramming = static_cast<std::int64_t>(device->earlyPollCount());
        if (drive::beginsPhase(Phase::ReadBack, setup) && device->dataBlocksCovering(lastByte) > 0 &&
            readBackFault->exchange(false))
            device->addFault(errorIn(Phase::ReadBack));
        faults->observe(setup);
    });

    const UpdateEnd end = runCheckedUpdate(s.rig, firmware);

    EXPECT_EQ(s.rig.device().bytesProgrammedTwice(), 0u);
    const std::set<std::uint32_t> touched = {kFlashStart, kFlashStart + 0x4000};
    for (const auto& [sector, erases] : s.rig.device().sectorErases())
        EXPECT_TRUE(touched.count(sector)) << "sector 0x" << std::hex << sector << " erased";
    // A read-back over read-protected memory never matches.
    const bool readBackMatches = c.memory != Memory::ReadProtectedBitClearingFlash;
    const bool deviceError = c.faultPhase && (c.verify || *c.faultPhase != Phase::ReadBack);
    if (deviceError) {
        EXPECT_FALSE(end.claimedSuccess);
        // The device's own status, the phase and the address, as it said them.
        ASSERT_EQ(end.boxes.size(), 1u);
        const std::string& box = end.boxes.front();
        EXPECT_NE(box.find(sequence::phaseWords(*c.faultPhase).box), std::string::npos) << box;
        EXPECT_NE(box.find("(" + sequence::dfuStatusName(errorIn(*c.faultPhase).status) + ")"), std::string::npos)
            << box;
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", failingAddress(*c.faultPhase));
        EXPECT_NE(box.find(address), std::string::npos) << box;
    } else if (!c.verify) {
        EXPECT_EQ(end.boxes, std::vector<std::string>{texts::kFinishedNoVerify});
        EXPECT_TRUE(end.deviceHoldsFirmware);
    } else if (readBackMatches) {
        EXPECT_EQ(end.boxes, std::vector<std::string>{texts::kVerifySuccessful});
        EXPECT_TRUE(end.deviceHoldsFirmware);
    } else {
        EXPECT_FALSE(end.claimedSuccess);
        EXPECT_TRUE(end.deviceHoldsFirmware);
    }
    // A device error while programming is the device's verdict: reported at
    // once, the failing block sent exactly once.
    if (c.faultPhase == Phase::Program)
        EXPECT_EQ(s.rig.device().dataBlocksCovering(errorIn(Phase::Program).address), 1u);
    // A device that misbehaved on an early poll of the erase is honoured by
    // every later operation from its first job.
    if (c.earlyPollFrom == Phase::Erase && misbehaves(c.earlyPoll) && *pollsBeforeProgramming >= 0)
        EXPECT_EQ(static_cast<std::int64_t>(s.rig.device().earlyPollCount()), *pollsBeforeProgramming);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictDeviceTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<StrictCase>& info) { return caseName(info.param); });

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
        const dfu::DfuTarget firmware = twoElementFirmware();
        RigOptions options;
        options.config.attributes = c.attributes;
        SelectedFirmware s(firmware, options);
        if (!c.verify)
            s.rig.dialog().OnVerifyToggled();
        const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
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

// A device whose interface another program holds is reported as that, not
// as a removal, and nothing is erased.
TEST(StrictDeviceRefusals, ADeviceHeldByAnotherProgramIsReportedAsInUse)
{
    const dfu::DfuTarget firmware = twoElementFirmware();
    SelectedFirmware s(firmware, RigOptions{});
    s.rig.device().setClaimedByAnotherProgram(true);
    const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_NE(end.boxes[0].find(texts::kDeviceInUse), std::string::npos) << end.boxes[0];
    EXPECT_TRUE(s.rig.device().sectorErases().empty());
}

// A memory the device will not select (SET_INTERFACE stalled at the start of
// the erase) is a refused request of an attached device, not a removal.
TEST(StrictDeviceRefusals, AStalledSelectionOfTheMemoryIsReportedAsARefusedRequest)
{
    const dfu::DfuTarget firmware = twoElementFirmware();
    SelectedFirmware s(firmware, RigOptions{});
    sim::SimDevice* device = &s.rig.device();
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    s.rig.onRequest([=](const usb::ControlSetup& setup) {
        constexpr std::uint8_t kSetInterface = 11;
        if (setup.requestType == 0x01 && setup.request == kSetInterface && !stalled->exchange(true))
            device->addFault({Kind::StallRequest, 1});
    });
    const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_NE(end.boxes[0].find(texts::kRequestRefused), std::string::npos) << end.boxes[0];
    EXPECT_EQ(end.boxes[0].find(texts::kDeviceDisconnected), std::string::npos);
    EXPECT_TRUE(s.rig.device().sectorErases().empty());
}

// The firmware's last block in doubt on a device that answers uploads from
// its download buffer: it drops the block's job behind a stalled early poll,
// and a read-back of the block, the verification's included, would show it
// written. The block is programmed again, so success is shown only with the
// firmware on the device, Verify on or off.
TEST(StrictDeviceDoubt, ALastBlockInDoubtIsProgrammedAgainThoughItsReadBackWouldAgree)
{
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "Verify on" : "Verify off");
        const dfu::DfuTarget firmware = twoElementFirmware();
        RigOptions options;
        options.config.uploadsFromDownloadBuffer = true;
        options.config.timing = sim::slowPollTiming();
        SelectedFirmware s(firmware, options);
        if (!verify)
            s.rig.dialog().OnVerifyToggled();
        s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });
        sim::SimDevice* device = &s.rig.device();
        // The last block is the only one of 952 bytes. Made slower than the
        // engine has learned to expect, it is polled while still busy.
        auto armed = std::make_shared<std::atomic<bool>>(true);
        s.rig.onRequest([=](const usb::ControlSetup& setup) {
            if (setup.request == ud::kDnload && setup.length == 952 && armed->exchange(false)) {
                sim::SimFault drops{Kind::TakesEarlyPolls};
                drops.earlyPoll = sim::EarlyPoll::StallDropsJob;
                device->addFault(drops);
                device->addFault({Kind::SlowDevice, 0, 0, 0, 4.0});
            }
        });
        const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
        EXPECT_TRUE(end.claimedSuccess);
        EXPECT_TRUE(end.deviceHoldsFirmware);
        EXPECT_EQ(device->dataBlocksCovering(kFlashStart + 0x4100 + 3000 - 1), 2u);
        EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
    }
}

// A job that fails behind a stalled early poll, its status shown once the
// stall is cleared: the update ends with the device's own status, the phase
// and the job's address, and nothing is cleared and done again over it.
TEST(StrictDeviceDoubt, AJobThatFailsBehindAStalledEarlyPollIsReportedWithItsStatus)
{
    for (Phase phase : {Phase::Erase, Phase::Program}) {
        SCOPED_TRACE(phaseCaseName(phase));
        const dfu::DfuTarget firmware = twoElementFirmware();
        RigOptions options;
        if (phase == Phase::Erase)
            options.config.earlyPoll = sim::EarlyPoll::StallFailsJob;
        SelectedFirmware s(firmware, options);
        s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });
        if (phase == Phase::Program) {
            sim::SimFault fails{Kind::TakesEarlyPolls};
            fails.earlyPoll = sim::EarlyPoll::StallFailsJob;
            s.rig.injectWhenPhaseBegins(Phase::Program, fails);
        }
        const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
        EXPECT_FALSE(end.claimedSuccess);
        ASSERT_EQ(end.boxes.size(), 1u);
        const std::string& box = end.boxes.front();
        EXPECT_NE(box.find(sequence::phaseWords(phase).box), std::string::npos) << box;
        const std::uint8_t status = phase == Phase::Erase ? ud::kErrErase : ud::kErrWrite;
        EXPECT_NE(box.find("(" + sequence::dfuStatusName(status) + ")"), std::string::npos) << box;
        EXPECT_NE(box.find("0x08000000"), std::string::npos) << box;
        if (phase == Phase::Erase) {
            EXPECT_TRUE(s.rig.device().sectorErases().empty());
        } else {
            EXPECT_EQ(s.rig.device().dataBlocksCovering(kFlashStart), 1u);
            EXPECT_EQ(s.rig.device().sectorErases().count(kFlashStart), 1u);
            EXPECT_EQ(s.rig.device().sectorErases().at(kFlashStart), 1u);
        }
    }
}

} // namespace
} // namespace kivo::test

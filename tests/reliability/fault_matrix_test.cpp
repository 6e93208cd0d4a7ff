// The fault matrix: a full update with Verify on against the simulated
// device, for every fault kind at several points of every phase. Whatever
// the fault, the update ends, nothing is left running or held, success is
// never claimed for firmware that is not on the device, and once the fault
// is gone the next Update programs and verifies the firmware.

#include "update_checks.h"

#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace kivo::test {
namespace {

namespace texts = update_texts;
using Kind = sim::SimFault::Kind;

struct FaultCase {
    std::string name;
    Phase phase;
    sim::SimFault fault;
    bool verify = true;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Points inside the two elements: the first byte, a byte of the second
// block, the last byte of the second element (in another sector).
struct Point {
    const char* name;
    std::uint32_t address;
};
const Point kAddressPoints[] = {
    {"First", kFlashStart},
    {"Middle", kFlashStart + 2048 + 100},
    {"Last", kFlashStart + 0x4100 + 2999},
};
// Requests counted from the phase's first one.
const std::uint64_t kRequestPoints[] = {1, 3, 8};

sim::SimFault makeFault(Kind kind, std::uint64_t count = 0, std::uint32_t address = 0, std::uint8_t status = 0,
                        double factor = 1.0)
{
    sim::SimFault fault;
    fault.kind = kind;
    fault.count = count;
    fault.address = address;
    fault.status = status;
    fault.factor = factor;
    return fault;
}

std::vector<FaultCase> casesFor(Phase phase)
{
    std::vector<FaultCase> cases;
    const std::string prefix = phaseCaseName(phase);
    auto add = [&](const std::string& name, const sim::SimFault& fault) {
        cases.push_back({prefix + "_" + name, phase, fault});
    };
    for (const Point& point : kAddressPoints) {
        add(std::string("UnplugAt") + point.name, makeFault(Kind::UnplugAtAddress, 0, point.address));
        add(std::string("ErrWriteAt") + point.name, makeFault(Kind::StatusAtAddress, 0, point.address, 0x03));
        add(std::string("CorruptByteAt") + point.name, makeFault(Kind::CorruptByte, 0, point.address));
    }
    // Every DFU error code the device can report.
    for (std::uint8_t code = 0x01; code <= 0x0F; ++code) {
        char name[32];
        std::snprintf(name, sizeof name, "Status0x%02X", code);
        add(name, makeFault(Kind::StatusAtAddress, 0, kAddressPoints[1].address, code));
    }
    for (std::uint64_t count : kRequestPoints) {
        const std::string at = "AtRequest" + std::to_string(count);
        add("Unplug" + at, makeFault(Kind::UnplugAfterRequests, count));
        add("Stall" + at, makeFault(Kind::StallRequest, count));
        add("Timeout" + at, makeFault(Kind::TimeoutRequest, count));
        add("WrongStateStatus" + at, makeFault(Kind::WrongStateStatus, count));
    }
    add("SlowDevice", makeFault(Kind::SlowDevice, 0, 0, 0, 10.0));
    add("BusyThreeTimesItsPoll", makeFault(Kind::BusyBeyondPoll, 0, 0, 0, 3.0));
    // Far past every bound the program waits for a job.
    add("BusyForever", makeFault(Kind::BusyBeyondPoll, 0, 0, 0, 5000.0));
    return cases;
}

// Without Verify, success rests on the device's own word; the faults the
// device reports must still never end in success.
std::vector<FaultCase> casesWithoutVerify()
{
    std::vector<FaultCase> cases;
    for (Phase phase : {Phase::Erase, Phase::Program}) {
        const std::string prefix = std::string(phaseCaseName(phase)) + "_NoVerify_";
        cases.push_back(
            {prefix + "ErrWrite", phase, makeFault(Kind::StatusAtAddress, 0, kAddressPoints[2].address, 0x03), false});
        cases.push_back({prefix + "Unplug", phase, makeFault(Kind::UnplugAfterRequests, 3), false});
        cases.push_back({prefix + "Stall", phase, makeFault(Kind::StallRequest, 3), false});
        cases.push_back({prefix + "WrongStateStatus", phase, makeFault(Kind::WrongStateStatus, 3), false});
    }
    return cases;
}

// Every request takes bus time, as on real hardware; a wait for a device that
// never stops being busy then always ends at its bound.
RigOptions busTimedDevice()
{
    RigOptions options;
    options.config.timing.transferFixed = std::chrono::microseconds(500);
    return options;
}

class FaultMatrixTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrixTest, EndsSoundlyAndTheRetrySucceeds)
{
    const FaultCase& c = GetParam();
    const dfu::DfuTarget firmware = twoElementFirmware();
    SelectedFirmware s(firmware, busTimedDevice());
    if (!c.verify)
        s.rig.dialog().OnVerifyToggled();
    // Ticks keep coming while a box is open, as the dialog's timer does.
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });
    s.rig.injectWhenPhaseBegins(c.phase, c.fault);

    runCheckedUpdate(s.rig, firmware);

    clearFaults(s.rig);
    const UpdateEnd retry = runCheckedUpdate(s.rig, firmware);
    EXPECT_TRUE(retry.deviceHoldsFirmware);
    if (c.verify) {
        EXPECT_EQ(retry.boxes, std::vector<std::string>{texts::kVerifySuccessful});
        EXPECT_EQ(retry.label, texts::kVerifySuccessfulLabel);
    } else {
        EXPECT_EQ(retry.boxes, std::vector<std::string>{texts::kFinishedNoVerify});
        EXPECT_EQ(retry.label, texts::kUpdateSuccessful);
    }
    EXPECT_EQ(s.rig.dialog().sourceImage(), ImageHandle{});
}

auto CaseName = [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Erase, FaultMatrixTest, ::testing::ValuesIn(casesFor(Phase::Erase)), CaseName);
INSTANTIATE_TEST_SUITE_P(Program, FaultMatrixTest, ::testing::ValuesIn(casesFor(Phase::Program)), CaseName);
INSTANTIATE_TEST_SUITE_P(ReadBack, FaultMatrixTest, ::testing::ValuesIn(casesFor(Phase::ReadBack)), CaseName);
INSTANTIATE_TEST_SUITE_P(NoVerify, FaultMatrixTest, ::testing::ValuesIn(casesWithoutVerify()), CaseName);

} // namespace
} // namespace kivo::test

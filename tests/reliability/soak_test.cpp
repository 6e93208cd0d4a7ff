// The soak: many updates in a row on one dialog, most with a random fault
// (seeded, so a failure names its seed and update and can be replayed).
// Every update passes the checks of RunCheckedUpdate; at the end the file
// library holds exactly the images it held before the first one, and under
// the sanitizer build the leak check covers everything else.

#include "update_checks.h"

#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace kivo::test {
namespace {

namespace texts = update_texts;
using Kind = sim::SimFault::Kind;

struct SoakCase {
    const char* name;
    std::uint32_t seed;
    int updates;
};

void PrintTo(const SoakCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr Kind kKinds[] = {Kind::UnplugAfterRequests, Kind::UnplugAtAddress,  Kind::StatusAtAddress,
                           Kind::StallRequest,        Kind::TimeoutRequest,   Kind::CorruptByte,
                           Kind::SlowDevice,          Kind::WrongStateStatus, Kind::BusyBeyondPoll};

// A fault somewhere inside the firmware's two elements or its first requests.
sim::SimFault randomFault(std::mt19937& random)
{
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    sim::SimFault fault;
    fault.kind = kKinds[pick(0, std::size(kKinds) - 1)];
    fault.count = pick(1, 12);
    fault.address = pick(0, 1) == 0 ? kFlashStart + pick(0, 4999) : kFlashStart + 0x4100 + pick(0, 2999);
    fault.status = static_cast<std::uint8_t>(pick(1, 15));
    fault.factor = fault.kind == Kind::BusyBeyondPoll ? (pick(0, 3) == 0 ? 5000.0 : 3.0) : 8.0;
    return fault;
}

std::string describe(const sim::SimFault& fault, Phase phase)
{
    std::ostringstream text;
    text << "fault kind " << static_cast<int>(fault.kind) << " in " << phaseCaseName(phase) << ", count " << fault.count
         << ", address 0x" << std::hex << fault.address << ", status 0x" << int(fault.status) << std::dec << ", factor "
         << fault.factor;
    return text.str();
}

class SoakTest : public ::testing::TestWithParam<SoakCase> {};

TEST_P(SoakTest, ManyUpdatesWithRandomFaultsLeaveNothingBehind)
{
    const SoakCase& c = GetParam();
    std::mt19937 random(c.seed);
    const dfu::DfuTarget firmware = twoElementFirmware();
    RigOptions options;
    options.config.timing.transferFixed = std::chrono::microseconds(500);
    SelectedFirmware s(firmware, options);
    s.rig.boxes().setWhileOpen([&](const auto&) { s.rig.tick(); });
    const std::size_t imagesAtStart = liveImages();

    for (int update = 0; update < c.updates; ++update) {
        s.rig.device().fillMemory(0x00);
        const bool faulty = std::uniform_int_distribution<int>(0, 3)(random) != 0;
        const Phase phase = static_cast<Phase>(std::uniform_int_distribution<int>(0, 2)(random));
        const sim::SimFault fault = randomFault(random);
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", update " + std::to_string(update) + ": " +
                     (faulty ? describe(fault, phase) : std::string("no fault")));
        if (faulty)
            s.rig.injectWhenPhaseBegins(phase, fault);

        const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
        if (!faulty) {
            EXPECT_EQ(end.boxes, std::vector<std::string>{texts::kVerifySuccessful});
        }
        clearFaults(s.rig);
        if (::testing::Test::HasFailure())
            break; // one failure tells it; the rest would repeat it
    }

    const UpdateEnd last = runCheckedUpdate(s.rig, firmware);
    EXPECT_EQ(last.boxes, std::vector<std::string>{texts::kVerifySuccessful});
    EXPECT_EQ(liveImages(), imagesAtStart);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest,
                         ::testing::Values(SoakCase{"Seed1", 1, 150}, SoakCase{"Seed2", 2, 150},
                                           SoakCase{"Seed3", 20261215, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

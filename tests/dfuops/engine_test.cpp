// The polling rule of the protocol engine, on the slow-poll model on virtual
// time: early polling gets near the device's real speed, and a device that
// cannot take an early poll falls back to honoured timeouts without losing
// a block.
#include "ops_fixture.h"

#include "dfulib/dfu_protocol.h"
#include "usb/dfu_class.h"

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// The sectors of the test flash, as the host reads its layout.
std::vector<dfu::Sector> flashSectors()
{
    return dfu::parseMemoryLayout(kFlashLayout)->sectors;
}

struct EngineRun {
    usb::Micros programTime{0};
    std::uint64_t requests = 0;
    bool stillEarly = false;
    bool misbehaved = false;
    bool ok = false;
    dfu::Outcome failure; // of the download
};

// How the simulated device takes early polls and second programmings.
struct DeviceKind {
    sim::EarlyPoll earlyPoll = sim::EarlyPoll::Answers;
    sim::FlashKind flash = sim::FlashKind::RefusesReprogramming;
};

// Programs `blocks` on a fresh slow-poll device, timing only the download.
EngineRun program(const std::vector<dfu::DataBlock>& blocks, dfu::PollingRule rule, std::optional<sim::SimFault> fault,
                  std::shared_ptr<sim::SimDevice>* deviceOut, sim::SimTiming timing = sim::slowPollTiming(),
                  DeviceKind kind = {})
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config;
    config.layouts = {kFlashLayout};
    config.timing = timing;
    config.earlyPoll = kind.earlyPoll;
    config.flash = kind.flash;
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    if (fault)
        device->addFault(*fault);
    sim::SimTransport transport(clock);
    auto connection = transport.open(transport.attach(device)).valueOr(nullptr);
    std::atomic<bool> stop{false};
    dfu::DfuEngine engine(*connection, *clock, 0, config.transferSize, rule, stop);
    EngineRun run;
    const auto start = clock->now();
    const auto requestsBefore = device->controlRequestCount();
    run.ok = !engine.bringToIdle();
    if (run.ok) {
        run.failure = engine.download(blocks, flashSectors(), [](std::uint64_t) {});
        run.ok = !run.failure && !engine.bringToIdle();
    }
    run.misbehaved = engine.misbehavedOnEarlyPoll();
    run.programTime = clock->now() - start;
    run.requests = device->controlRequestCount() - requestsBefore;
    run.stillEarly = engine.pollingEarly();
    *deviceOut = device;
    return run;
}

std::vector<dfu::DataBlock> blocksOf(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    std::vector<dfu::DataBlock> blocks;
    for (std::size_t offset = 0; offset < data.size(); offset += 2048)
        blocks.push_back(
            {static_cast<std::uint32_t>(address + offset),
             std::vector<std::uint8_t>(data.begin() + offset, data.begin() + std::min(data.size(), offset + 2048))});
    return blocks;
}

TEST(PollingRule, EarlyPollingFinishesNearTheDevicesRealSpeed)
{
    const auto data = patternBytes(128 * 1024, 5);
    const auto blocks = blocksOf(kFlashBase + 0x20000, data);
    std::shared_ptr<sim::SimDevice> early, honouring;
    const EngineRun fast = program(blocks, dfu::PollingRule::EarlyWhenAnswered, std::nullopt, &early);
    const EngineRun slow = program(blocks, dfu::PollingRule::HonourTimeouts, std::nullopt, &honouring);
    ASSERT_TRUE(fast.ok);
    ASSERT_TRUE(slow.ok);
    EXPECT_TRUE(fast.stillEarly);
    EXPECT_EQ(early->readMemory(kFlashBase + 0x20000, 128 * 1024), data);
    EXPECT_EQ(honouring->readMemory(kFlashBase + 0x20000, 128 * 1024), data);

    // Per block the device needs 8 ms of work and about 6 ms of bus time
    // (DNLOAD with 2 KiB, two GETSTATUS); honouring waits the reported 104 ms.
    const auto perBlockFast = fast.programTime / blocks.size();
    const auto perBlockSlow = slow.programTime / blocks.size();
    EXPECT_LT(perBlockFast, 17ms);
    EXPECT_GT(perBlockSlow, 104ms);
}

// Misbehaviour on an early poll: the engine honours the timeouts from then on
// and settles the block in flight by reading it back, so no block is lost and
// none is programmed twice, on either kind of flash. A device that holds the
// request until it is done is no misbehaviour.
TEST(PollingRule, DeviceThatMisbehavesOnAnEarlyPollIsHonouredAndLosesNoBlock)
{
    struct Case {
        const char* name;
        std::optional<sim::SimFault> fault;
        sim::EarlyPoll earlyPoll;
        bool misbehaves;
    };
    const Case cases[] = {
        {"stall fault on every early poll", sim::SimFault{sim::SimFault::Kind::TakesEarlyPolls},
         sim::EarlyPoll::Answers, true},
        {"stalls and drops the job", std::nullopt, sim::EarlyPoll::StallDropsJob, true},
        {"stalls and finishes the job", std::nullopt, sim::EarlyPoll::StallFinishesJob, true},
        {"holds the request until done", std::nullopt, sim::EarlyPoll::HoldsUntilDone, false},
        // GETSTATUS 5 is the first early poll of the first block (1: idle
        // check, 2-3: set-address, 4: the block's start).
        {"answers an early poll in a wrong state", sim::SimFault{sim::SimFault::Kind::WrongStateStatus, 5},
         sim::EarlyPoll::Answers, true},
    };
    for (const Case& c : cases) {
        for (sim::FlashKind flash : {sim::FlashKind::RefusesReprogramming, sim::FlashKind::ClearsBits}) {
            SCOPED_TRACE(std::string(c.name) +
                         (flash == sim::FlashKind::ClearsBits ? ", flash clears bits" : ", strict flash"));
            const auto data = patternBytes(32 * 1024, 6);
            std::shared_ptr<sim::SimDevice> device;
            const EngineRun run = program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, c.fault,
                                          &device, sim::slowPollTiming(), {c.earlyPoll, flash});
            ASSERT_TRUE(run.ok);
            EXPECT_EQ(run.stillEarly, !c.misbehaves);
            EXPECT_EQ(run.misbehaved, c.misbehaves);
            EXPECT_EQ(device->readMemory(kFlashBase, 32 * 1024), data);
            EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
            EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
        }
    }
}

// A real error status answered to an early poll is the device's verdict: the
// download ends at once with it, and the block went out exactly once.
TEST(PollingRule, DeviceErrorOnAnEarlyPollIsReportedAtOnce)
{
    const auto data = patternBytes(16 * 1024, 7);
    const std::uint32_t failing = kFlashBase + 3 * 2048;
    for (std::uint8_t code : {usb::dfu::kErrWrite, usb::dfu::kErrProg, usb::dfu::kErrVerify, usb::dfu::kErrTarget}) {
        SCOPED_TRACE(int(code));
        sim::SimFault fault;
        fault.kind = sim::SimFault::Kind::StatusAtAddress;
        fault.address = failing + 10;
        fault.status = code;
        std::shared_ptr<sim::SimDevice> device;
        const EngineRun run = program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, fault, &device);
        ASSERT_TRUE(run.failure);
        EXPECT_EQ(run.failure->kind, DfuFailureKind::DeviceStatus);
        EXPECT_EQ(run.failure->status, code);
        EXPECT_EQ(run.failure->state, usb::dfu::kDfuError);
        EXPECT_EQ(run.failure->address, failing);
        EXPECT_EQ(device->dataBlocksCovering(failing), 1u);
        EXPECT_EQ(device->dataBlocksCovering(failing + 2048), 0u);
        EXPECT_TRUE(run.stillEarly);
        EXPECT_FALSE(run.misbehaved);
    }
}

// A device that is never busy: every block is done at the first poll, which
// moves to the finest step and stays there.
TEST(PollingRule, DeviceDoneAtOnceIsAskedAtTheFinestStep)
{
    sim::SimTiming timing = sim::slowPollTiming();
    timing.realWriteBusy = usb::Micros(0);
    const auto data = patternBytes(256 * 2048, 10);
    std::shared_ptr<sim::SimDevice> device;
    const EngineRun run =
        program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, std::nullopt, &device, timing);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.stillEarly);
    EXPECT_EQ(device->readMemory(kFlashBase, 256 * 2048), data);
    // DNLOAD (about 5 ms of bus time) and two GETSTATUS of 1 ms each.
    EXPECT_LT(run.programTime / 256, 8ms);
}

// bwPollTimeout is three bytes of untrusted input: no wait may run past the
// job's bound, whichever rule is in force.
TEST(PollingRule, AbsurdPollTimeoutsAreCappedByTheJobBound)
{
    sim::SimTiming timing = sim::slowPollTiming();
    timing.reportedWritePoll = std::chrono::milliseconds(0xFFFFFF); // about 4.7 hours
    const auto data = patternBytes(4 * 2048, 8);
    for (auto rule : {dfu::PollingRule::EarlyWhenAnswered, dfu::PollingRule::HonourTimeouts}) {
        std::shared_ptr<sim::SimDevice> device;
        const EngineRun run = program(blocksOf(kFlashBase, data), rule, std::nullopt, &device, timing);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(device->readMemory(kFlashBase, 4 * 2048), data);
        // One set-address and four blocks, each at most the write bound.
        EXPECT_LT(run.programTime, 5 * dfu::EngineLimits{}.writeBound + 1s);
    }
}

// A device that never finishes a job, on a clock that no request moves (no
// bus time charged): reaching dfuIDLE afterwards gives up at its bound
// instead of asking forever.
TEST(BringToIdle, ADeviceBusyForeverIsGivenUpOnAtTheBound)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config;
    config.layouts = {kFlashLayout};
    config.timing.transferFixed = usb::Micros{0};
    config.timing.transferPerByte = std::chrono::nanoseconds{0};
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    sim::SimTransport transport(clock);
    auto connection = transport.open(transport.attach(device)).valueOr(nullptr);
    std::atomic<bool> stop{false};
    dfu::DfuEngine engine(*connection, *clock, 0, config.transferSize, dfu::PollingRule::HonourTimeouts, stop);
    ASSERT_FALSE(engine.bringToIdle());

    sim::SimFault forever;
    forever.kind = sim::SimFault::Kind::BusyBeyondPoll;
    forever.factor = 1e9;
    device->addFault(forever);
    EXPECT_TRUE(engine.download(blocksOf(kFlashBase, patternBytes(2048, 3)), flashSectors(), [](std::uint64_t) {}));
    const dfu::Outcome idle = engine.bringToIdle();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->kind, DfuFailureKind::Timeout);
}

} // namespace

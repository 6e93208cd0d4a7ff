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

struct EngineRun {
    usb::Micros programTime{0};
    std::uint64_t requests = 0;
    bool stillEarly = false;
    bool misbehaved = false;
    bool ok = false;
    dfu::Outcome failure;        // of the download
    std::uint64_t confirmed = 0; // the download's confirmedBytes()
};

// How the simulated device takes early polls, second programmings and
// uploads, and its memory.
struct DeviceKind {
    sim::EarlyPoll earlyPoll = sim::EarlyPoll::Answers;
    sim::FlashKind flash = sim::FlashKind::RefusesReprogramming;
    std::optional<std::uint8_t> uploadConstant;
    const char* layout = kFlashLayout;
    bool uploadsFromDownloadBuffer = false;
};

std::uint64_t totalErases(const sim::SimDevice& device)
{
    std::uint64_t erases = 0;
    for (const auto& [sector, count] : device.sectorErases())
        erases += count;
    return erases;
}

// Programs `blocks` on a fresh slow-poll device, timing only the download.
EngineRun program(const std::vector<dfu::DataBlock>& blocks, dfu::PollingRule rule, std::optional<sim::SimFault> fault,
                  std::shared_ptr<sim::SimDevice>* deviceOut, sim::SimTiming timing = sim::slowPollTiming(),
                  DeviceKind kind = {})
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config;
    config.layouts = {kind.layout};
    config.timing = timing;
    config.earlyPoll = kind.earlyPoll;
    config.flash = kind.flash;
    config.uploadConstant = kind.uploadConstant;
    config.uploadsFromDownloadBuffer = kind.uploadsFromDownloadBuffer;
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
        run.failure = engine.download(blocks, dfu::parseMemoryLayout(kind.layout)->sectors, [](std::uint64_t) {});
        run.confirmed = engine.confirmedBytes();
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
// and settles the block in flight: by the device's word, or else by erasing
// its sector again and programming it anew.
// So no block is lost and none is programmed twice, on either kind of flash,
// whether the device drops the job, finishes it, keeps working behind the
// stall or says nothing, and whatever its uploads show (its memory, or a
// constant from read-protected memory). A device that holds the request until
// it is done is no misbehaviour.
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
        {"stalls and keeps working", std::nullopt, sim::EarlyPoll::StallKeepsWorking, true},
        {"keeps working past its reported time", sim::SimFault{sim::SimFault::Kind::BusyBeyondPoll, 0, 0, 0, 3.0},
         sim::EarlyPoll::StallKeepsWorking, true},
        {"times out", std::nullopt, sim::EarlyPoll::TimesOut, true},
        {"holds the request until done", std::nullopt, sim::EarlyPoll::HoldsUntilDone, false},
        // GETSTATUS 5 is the first early poll of the first block (1: idle
        // check, 2-3: set-address, 4: the block's start).
        {"answers an early poll in a wrong state", sim::SimFault{sim::SimFault::Kind::WrongStateStatus, 5},
         sim::EarlyPoll::Answers, true},
    };
    const std::optional<std::uint8_t> uploads[] = {std::nullopt, 0xFF, 0x00};
    for (const Case& c : cases) {
        for (sim::FlashKind flash : {sim::FlashKind::RefusesReprogramming, sim::FlashKind::ClearsBits}) {
            for (const std::optional<std::uint8_t>& upload : uploads) {
                SCOPED_TRACE(std::string(c.name) +
                             (flash == sim::FlashKind::ClearsBits ? ", flash clears bits" : ", strict flash") +
                             (upload ? ", uploads the constant " + std::to_string(*upload) : ""));
                const auto data = patternBytes(32 * 1024, 6);
                std::shared_ptr<sim::SimDevice> device;
                const EngineRun run = program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, c.fault,
                                              &device, sim::slowPollTiming(), {c.earlyPoll, flash, upload});
                ASSERT_TRUE(run.ok);
                EXPECT_EQ(run.stillEarly, !c.misbehaves);
                EXPECT_EQ(run.misbehaved, c.misbehaves);
                EXPECT_EQ(device->readMemory(kFlashBase, 32 * 1024), data);
                EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
                EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
                // Doubt costs one sector erased again at most.
                EXPECT_LE(totalErases(*device), 1u);
            }
        }
    }
}

// A block whose job the device did not confirm is done again, whatever its
// read-back would show: its sector erased and the block programmed anew,
// honouring every timeout. A device that answers uploads from its download
// buffer would show the block as written though the job was dropped; one
// that finished the job would show it too, truthfully, but it proves
// nothing either way.
TEST(PollingRule, ABlockInDoubtIsProgrammedAgainWhateverItsReadBackShows)
{
    struct Case {
        const char* name;
        sim::EarlyPoll earlyPoll;
        bool uploadsFromDownloadBuffer;
    };
    const Case cases[] = {
        {"drops the job, uploads from its buffer", sim::EarlyPoll::StallDropsJob, true},
        {"finishes the job, uploads from its buffer", sim::EarlyPoll::StallFinishesJob, true},
        {"finishes the job, uploads its memory", sim::EarlyPoll::StallFinishesJob, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = patternBytes(4 * 2048, 14);
        std::shared_ptr<sim::SimDevice> device;
        DeviceKind kind;
        kind.earlyPoll = c.earlyPoll;
        kind.uploadsFromDownloadBuffer = c.uploadsFromDownloadBuffer;
        const EngineRun run = program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, std::nullopt,
                                      &device, sim::slowPollTiming(), kind);
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.misbehaved);
        EXPECT_EQ(device->readMemory(kFlashBase, 4 * 2048), data);
        // The first block, in doubt, went twice with its sector erased between.
        EXPECT_EQ(device->dataBlocksCovering(kFlashBase), 2u);
        EXPECT_EQ(device->sectorErases(), (std::map<std::uint32_t, std::uint64_t>{{kFlashBase, 1}}));
        EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
    }
}

// Memory written without an erase (writable, not erasable): a block in doubt
// is simply sent again. What the device then says is its word: it writes
// the block, or, where its job was done after all and it takes no second
// programming, it refuses with its status, which ends the download there.
TEST(PollingRule, ABlockInDoubtInMemoryWrittenWithoutAnEraseIsSentAgain)
{
    struct Case {
        const char* name;
        sim::EarlyPoll earlyPoll;
        sim::FlashKind flash;
        std::optional<std::uint8_t> refusedWith;
    };
    const Case cases[] = {
        {"drops the job", sim::EarlyPoll::StallDropsJob, sim::FlashKind::RefusesReprogramming, std::nullopt},
        {"finishes the job, takes the same bytes again", sim::EarlyPoll::StallFinishesJob, sim::FlashKind::ClearsBits,
         std::nullopt},
        {"finishes the job, refuses a second programming", sim::EarlyPoll::StallFinishesJob,
         sim::FlashKind::RefusesReprogramming, usb::dfu::kErrProg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = patternBytes(4 * 2048, 12);
        std::shared_ptr<sim::SimDevice> device;
        const EngineRun run =
            program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, std::nullopt, &device,
                    sim::slowPollTiming(), {c.earlyPoll, c.flash, std::nullopt, "@RAM /0x08000000/04*016Ke"});
        EXPECT_EQ(device->dataBlocksCovering(kFlashBase), 2u);
        EXPECT_TRUE(device->sectorErases().empty());
        if (c.refusedWith) {
            ASSERT_TRUE(run.failure);
            EXPECT_EQ(run.failure->kind, DfuFailureKind::DeviceStatus);
            EXPECT_EQ(run.failure->report, (dfu::DeviceReport{*c.refusedWith, usb::dfu::kDfuError}));
            EXPECT_EQ(run.failure->address, kFlashBase);
            EXPECT_EQ(device->dataBlocksCovering(kFlashBase + 2048), 0u);
        } else {
            ASSERT_TRUE(run.ok);
            EXPECT_EQ(device->readMemory(kFlashBase, 4 * 2048), data);
        }
    }
}

// Whatever the device says while a block or sector is in doubt ends the
// phase with that word and the job's address, and nothing clears it: a job
// that fails behind a stalled early poll (its error shown once the stall is
// cleared) is not cleared and done again; a device that cannot be brought
// back to dfuIDLE fails at the block's address too.
TEST(PollingRule, ADeviceVerdictWhileAJobIsInDoubtEndsThePhase)
{
    struct Case {
        const char* name;
        bool erase;
        sim::EarlyPoll earlyPoll;
        std::optional<sim::SimFault> fault;
        DfuFailureKind kind;
        std::uint8_t status;
        std::uint32_t address;
    };
    // GETSTATUS 8 is the first that brings the device back to dfuIDLE after
    // the stalled early poll of the first block (1: idle check, 2-3:
    // set-address, 4: the block's start, 5: the early poll, 6-7: asking).
    const Case cases[] = {
        {"a block fails behind the stall", false, sim::EarlyPoll::StallFailsJob, std::nullopt,
         DfuFailureKind::DeviceStatus, usb::dfu::kErrWrite, kFlashBase + 0x4000},
        {"an erase fails behind the stall", true, sim::EarlyPoll::StallFailsJob, std::nullopt,
         DfuFailureKind::DeviceStatus, usb::dfu::kErrErase, kFlashBase + 0x4000},
        {"no way back to dfuIDLE", false, sim::EarlyPoll::StallDropsJob,
         sim::SimFault{sim::SimFault::Kind::WrongStateStatus, 8}, DfuFailureKind::Protocol, usb::dfu::kErrStalledPacket,
         kFlashBase + 0x4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config;
        config.layouts = {kFlashLayout};
        config.timing = sim::slowPollTiming();
        // Within the 104 ms reported: the job ends before the stall is cleared.
        config.timing.eraseBusy = {{0xFFFFFFFFu, 50ms}};
        config.earlyPoll = c.earlyPoll;
        auto device = std::make_shared<sim::SimDevice>(config, clock);
        if (c.fault)
            device->addFault(*c.fault);
        sim::SimTransport transport(clock);
        auto connection = transport.open(transport.attach(device)).valueOr(nullptr);
        std::atomic<bool> stop{false};
        dfu::DfuEngine engine(*connection, *clock, 0, config.transferSize, dfu::PollingRule::EarlyWhenAnswered, stop);
        ASSERT_FALSE(engine.bringToIdle());
        const std::vector<dfu::Sector> memory = dfu::parseMemoryLayout(kFlashLayout)->sectors;
        const dfu::Outcome failure = c.erase
                                         ? engine.erase({memory[1]}, [](std::uint64_t) {})
                                         : engine.download(blocksOf(kFlashBase + 0x4000, patternBytes(2 * 2048, 15)),
                                                           memory, [](std::uint64_t) {});
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, c.kind);
        ASSERT_TRUE(failure->report) << "the device's word is what ends it";
        EXPECT_EQ(failure->report->status, c.status);
        EXPECT_EQ(failure->address, c.address);
        // Nothing done again over it: no second send, no erase of the block's
        // sector, the erase not sent twice.
        EXPECT_EQ(device->dataBlocksCovering(kFlashBase + 0x4000), c.erase ? 0u : 1u);
        EXPECT_EQ(device->dataBlocksCovering(kFlashBase + 0x4800), 0u);
        EXPECT_TRUE(device->sectorErases().empty());
        if (c.kind == DfuFailureKind::DeviceStatus) {
            EXPECT_EQ(device->state(), usb::dfu::kDfuError);
        }
        EXPECT_EQ(engine.confirmedBytes(), 0u);
    }
}

// confirmedBytes counts the blocks the device confirmed in the order they
// went out, whatever their addresses: here the second element lies below
// the first, and the device fails the second block of the second element.
TEST(PollingRule, ConfirmedBytesCountTheBlocksInTheOrderSent)
{
    std::vector<dfu::DataBlock> blocks = blocksOf(kFlashBase + 0x8000, patternBytes(2 * 2048, 16));
    for (const dfu::DataBlock& low : blocksOf(kFlashBase, patternBytes(3 * 2048, 17)))
        blocks.push_back(low);
    std::shared_ptr<sim::SimDevice> device;
    sim::SimFault fault{sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 2048 + 10, usb::dfu::kErrWrite};
    const EngineRun run = program(blocks, dfu::PollingRule::EarlyWhenAnswered, fault, &device);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->address, kFlashBase + 2048);
    EXPECT_EQ(run.confirmed, 3u * 2048);

    const EngineRun whole = program(blocks, dfu::PollingRule::EarlyWhenAnswered, std::nullopt, &device);
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.confirmed, 5u * 2048);
}

// A device's verdict on a job is reported as it is, also when it comes after
// an early poll that stalled or timed out: the status recorded before
// anything clears it, with its address, the block sent exactly once, and no
// read-back taken for a verdict (an errVERIFY block that happens to read back
// equal still fails).
TEST(PollingRule, DeviceErrorAfterAMisbehavingEarlyPollIsReportedWithItsStatus)
{
    const auto data = patternBytes(4 * 2048, 13);
    for (sim::EarlyPoll earlyPoll :
         {sim::EarlyPoll::StallFinishesJob, sim::EarlyPoll::StallKeepsWorking, sim::EarlyPoll::TimesOut}) {
        for (std::uint8_t code : {usb::dfu::kErrWrite, usb::dfu::kErrVerify, usb::dfu::kErrTarget}) {
            SCOPED_TRACE(std::to_string(int(earlyPoll)) + ", status " + std::to_string(code));
            sim::SimFault fault;
            fault.kind = sim::SimFault::Kind::StatusAtAddress;
            fault.address = kFlashBase + 10;
            fault.status = code;
            std::shared_ptr<sim::SimDevice> device;
            const EngineRun run = program(blocksOf(kFlashBase, data), dfu::PollingRule::EarlyWhenAnswered, fault,
                                          &device, sim::slowPollTiming(), {earlyPoll});
            ASSERT_TRUE(run.failure);
            EXPECT_EQ(run.failure->kind, DfuFailureKind::DeviceStatus);
            EXPECT_EQ(run.failure->report, (dfu::DeviceReport{code, usb::dfu::kDfuError}));
            EXPECT_EQ(run.failure->address, kFlashBase);
            EXPECT_TRUE(run.misbehaved);
            EXPECT_EQ(device->dataBlocksCovering(kFlashBase), 1u);
            EXPECT_EQ(device->dataBlocksCovering(kFlashBase + 2048), 0u);
            EXPECT_TRUE(device->sectorErases().empty());
        }
    }
}

// A device that holds the status request until a long erase is done (8 s, past
// any fixed request time-out of a few seconds) is waited for.
TEST(PollingRule, AStatusRequestHeldThroughALongEraseIsWaitedFor)
{
    for (auto rule : {dfu::PollingRule::EarlyWhenAnswered, dfu::PollingRule::HonourTimeouts}) {
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config;
        config.layouts = {kFlashLayout};
        config.timing = sim::slowPollTiming();
        config.timing.eraseBusy = {{0xFFFFFFFFu, 8s}};
        config.earlyPoll = sim::EarlyPoll::HoldsUntilDone;
        auto device = std::make_shared<sim::SimDevice>(config, clock);
        sim::SimTransport transport(clock);
        auto connection = transport.open(transport.attach(device)).valueOr(nullptr);
        std::atomic<bool> stop{false};
        dfu::DfuEngine engine(*connection, *clock, 0, config.transferSize, rule, stop);
        ASSERT_FALSE(engine.bringToIdle());
        const std::vector<dfu::Sector> sector = {dfu::parseMemoryLayout(kFlashLayout)->sectors.front()};
        EXPECT_FALSE(engine.erase(sector, [](std::uint64_t) {}));
        EXPECT_EQ(device->sectorErases(), (std::map<std::uint32_t, std::uint64_t>{{kFlashBase, 1}}));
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
    EXPECT_TRUE(engine.download(blocksOf(kFlashBase, patternBytes(2048, 3)),
                                dfu::parseMemoryLayout(kFlashLayout)->sectors, [](std::uint64_t) {}));
    const dfu::Outcome idle = engine.bringToIdle();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->kind, DfuFailureKind::Timeout);
}

} // namespace

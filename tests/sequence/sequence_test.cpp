// The update sequence (erase, program, read back, compare) driven by polling
// over the in-process simulated device on a virtual clock.
#include "ops_fixture.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "drive/device.h"
#include "drive/files.h"
#include "sequence/image_scan.h"
#include "sequence/update_sequence.h"
#include "usb/dfu_class.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <type_traits>
#include <vector>

namespace kivo::test {
namespace {

using sequence::Event;
using sequence::Phase;
using sequence::Problem;
using Kind = Event::Kind;

static_assert(!std::is_copy_constructible_v<sequence::ImageOwner> &&
              std::is_move_constructible_v<sequence::ImageOwner>);
static_assert(!std::is_copy_constructible_v<sequence::OperationOwner>);
static_assert(!std::is_copy_constructible_v<sequence::FileOwner> &&
              std::is_nothrow_move_constructible_v<sequence::FileOwner> &&
              std::is_nothrow_move_assignable_v<sequence::FileOwner>);

// Every handle the counting owner below releases, in order.
std::vector<std::uint32_t> g_released;

void recordRelease(DfuFileHandle handle)
{
    g_released.push_back(handle.value);
}

using CountingOwner = sequence::HandleOwner<DfuFileHandle, &recordRelease>;

// Each way an owner can end: the handles released, exactly once each.
TEST(HandleOwner, ReleasesEachHandleExactlyOnce)
{
    g_released.clear();
    {
        CountingOwner first(DfuFileHandle(1));
        CountingOwner second(std::move(first)); // moved: only the new owner holds 1
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), DfuFileHandle(1));
        CountingOwner third(DfuFileHandle(2));
        third = std::move(second); // 2 released now; 1 moves on
        EXPECT_EQ(g_released, std::vector<std::uint32_t>({2}));
        auto& self = third;
        third = std::move(self); // moved over itself: keeps 1
        EXPECT_EQ(third.get(), DfuFileHandle(1));
        CountingOwner handedOn(DfuFileHandle(3));
        EXPECT_EQ(handedOn.release(), DfuFileHandle(3)); // the caller's from now on
        EXPECT_FALSE(handedOn);
        CountingOwner early(DfuFileHandle(4));
        early.reset();
        early.reset();
        EXPECT_EQ(g_released, std::vector<std::uint32_t>({2, 4}));
        CountingOwner empty;
        EXPECT_FALSE(empty);
    }
    EXPECT_EQ(g_released, std::vector<std::uint32_t>({2, 4, 1})) << "3 was handed on, the empty owners release nothing";
}
static_assert(!std::is_copy_constructible_v<sequence::UpdateSequence>);

class SequenceTest : public OpsFixture {
public:
    void writeFile(const std::vector<dfu::DfuTarget>& targets)
    {
        dfu::DfuFileModel model;
        model.targets = targets;
        drive::writeDfuFile(dfuFile, model);
    }

    sequence::Request request(bool verify = true)
    {
        MappingHandle mapping = 0;
        EXPECT_EQ(DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, nullptr), DFU_SUCCESS);
        sequence::Request r;
        r.devicePath = path;
        r.mapping = mapping;
        r.filePath = dfuFile;
        r.verify = verify;
        return r;
    }

    // Polls until the sequence ends (bounded in real time), as a caller on a
    // timer would, and returns every event.
    template <typename Runner>
    std::vector<Event> runToEnd(Runner& runner)
    {
        std::vector<Event> all;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            for (const Event& e : runner.poll())
                all.push_back(e);
            if (std::chrono::steady_clock::now() > bound) {
                ADD_FAILURE() << "the sequence did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (runner.running());
        for (const Event& e : runner.poll())
            all.push_back(e);
        return all;
    }

    static std::vector<std::pair<Kind, Phase>> milestones(const std::vector<Event>& events)
    {
        std::vector<std::pair<Kind, Phase>> out;
        for (const Event& e : events)
            if (e.kind != Kind::Progress)
                out.emplace_back(e.kind, e.phase);
        return out;
    }
};

const std::vector<std::uint8_t> kData = patternBytes(20000, 7);

TEST_F(SequenceTest, UpdateErasesProgramsReadsBackAndMatches)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const std::vector<std::pair<Kind, Phase>> expected = {
        {Kind::PhaseStarted, Phase::Erase},    {Kind::PhaseFinished, Phase::Erase},
        {Kind::PhaseStarted, Phase::Program},  {Kind::PhaseFinished, Phase::Program},
        {Kind::PhaseStarted, Phase::ReadBack}, {Kind::PhaseFinished, Phase::ReadBack},
        {Kind::Compared, Phase::ReadBack}};
    EXPECT_EQ(milestones(events), expected);
    EXPECT_EQ(events.back().comparison.outcome, sequence::Comparison::Outcome::Match);
    EXPECT_EQ(device->readMemory(kFlashBase, static_cast<std::uint32_t>(kData.size())), kData);
    EXPECT_EQ(update.imageBytes(), kData.size());
    // Progress never goes back within a phase.
    std::uint8_t last = 0;
    for (const Event& e : events) {
        if (e.kind == Kind::PhaseStarted)
            last = 0;
        if (e.kind == Kind::Progress) {
            EXPECT_GE(e.percent, last);
            last = e.percent;
        }
    }
    EXPECT_TRUE(update.poll().empty()) << "an ended sequence reports nothing more";
}

TEST_F(SequenceTest, WithoutVerifyEndsAfterProgramming)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request(false)), Problem::None);
    const auto steps = milestones(runToEnd(update));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(Kind::PhaseFinished, Phase::Program));
    EXPECT_EQ(device->readMemory(kFlashBase, static_cast<std::uint32_t>(kData.size())), kData);
}

TEST_F(SequenceTest, CorruptedByteIsTheFirstMismatchWithItsAddress)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    device->addFault({sim::SimFault::Kind::CorruptByte, 0, kFlashBase + 4321});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    ASSERT_EQ(events.back().kind, Kind::Compared);
    EXPECT_EQ(events.back().comparison.outcome, sequence::Comparison::Outcome::Mismatch);
    EXPECT_EQ(events.back().comparison.address, kFlashBase + 4321);
}

TEST_F(SequenceTest, DeviceFailureCarriesWhatTheDeviceSaidAndConfirmed)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    // Armed at the first data block, so the erase of that sector succeeds.
    drive::PhaseFaults faults(*device);
    faults.addWhen(Phase::Program, {sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 4096, usb::dfu::kErrWrite});
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) { faults.observe(setup); });
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const Event& last = events.back();
    ASSERT_EQ(last.kind, Kind::Failed);
    EXPECT_EQ(last.phase, Phase::Program);
    EXPECT_EQ(last.problem, Problem::DeviceFailed);
    EXPECT_EQ(last.failure.kind, DfuFailureKind::DeviceStatus);
    EXPECT_EQ(last.failure.report, (dfu::DeviceReport{usb::dfu::kErrWrite, usb::dfu::kDfuError}));
    EXPECT_EQ(last.failure.address, kFlashBase + 4096);
    // The two blocks before it are what the device confirmed.
    EXPECT_EQ(last.failure.bytesConfirmed, 4096u);
    EXPECT_EQ(last.bytes, 4096u);
    EXPECT_FALSE(update.running());
    device->setRequestHook(nullptr);
}

// Refusals happen in start(): the device sees no request at all.
struct Refusal {
    const char* name;
    std::vector<dfu::DfuTarget> targets;
    bool removeFile;
    std::uint8_t attributes;
    bool verify;
    Problem expected;
};

class SequenceRefusal : public SequenceTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SequenceRefusal, NothingReachesTheDevice)
{
    const Refusal& c = GetParam();
    writeFile(c.targets);
    if (c.removeFile)
        std::remove(dfuFile.c_str());
    if (c.attributes != device->config().attributes) {
        sim::SimConfig config = defaultConfig();
        config.attributes = c.attributes;
        attachDevice(config);
    }
    sequence::Request r = request(c.verify);
    const std::uint64_t before = device->controlRequestCount();
    sequence::UpdateSequence update;
    EXPECT_EQ(update.start(r), c.expected);
    EXPECT_FALSE(update.running());
    EXPECT_EQ(device->controlRequestCount(), before);
    EXPECT_EQ(device->readMemory(kFlashBase, 16), std::vector<std::uint8_t>(16, 0x00));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceRefusal,
    ::testing::Values(
        Refusal{"MissingFile", {{0, "", {{kFlashBase, kData}}}}, true, 0x0B, true, Problem::FileUnreadable},
        Refusal{"NoImageForAlternate", {{1, "", {{kFlashBase, kData}}}}, false, 0x0B, true, Problem::NoImage},
        // The first element fits; the second lies past the mapped flash.
        Refusal{"OutsideMemory",
                {{0, "", {{kFlashBase, kData}, {kFlashBase + 0x100000, patternBytes(16, 1)}}}},
                false,
                0x0B,
                true,
                Problem::OutsideMemory},
        Refusal{"NoDownloadBit", {{0, "", {{kFlashBase, kData}}}}, false, 0x0A, false, Problem::CannotDownload},
        Refusal{
            "VerifyWithoutUploadBit", {{0, "", {{kFlashBase, kData}}}}, false, 0x09, true, Problem::CannotReadBack}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, StopDuringProgrammingLeavesTheDeviceIdle)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (update.phase() != Phase::Program && std::chrono::steady_clock::now() < bound) {
        update.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::optional<Event> stopped = update.stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, Kind::Stopped);
    EXPECT_EQ(stopped->phase, Phase::Program);
    EXPECT_FALSE(update.running());
    EXPECT_EQ(device->state(), 2 /* dfuIDLE */);
    EXPECT_FALSE(update.stop()) << "a second stop has nothing to stop";
}

TEST_F(SequenceTest, MemoryReadReturnsWhatTheDeviceHolds)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request(false)), Problem::None);
    runToEnd(update);

    sequence::MemoryRead read;
    ASSERT_EQ(read.start(path, request().mapping, 0, kFlashBase + 100, 5000), Problem::None);
    const std::vector<Event> events = runToEnd(read);
    ASSERT_EQ(events.back().kind, Kind::PhaseFinished);
    EXPECT_EQ(read.data(), std::vector<std::uint8_t>(kData.begin() + 100, kData.begin() + 5100));
    EXPECT_EQ(read.start(path, request().mapping, 0, kFlashBase + 0x100000 - 4, 16), Problem::OutsideMemory);
}

// The refusal of data outside the memory names the first address outside,
// in address order, and the memory it lies outside of.
TEST_F(SequenceTest, OutsideMemoryNamesTheFirstAddressOutside)
{
    writeFile({{0, "", {{kFlashBase + 0x100000 + 0x20, patternBytes(16, 1)}, {kFlashBase + 0xFFFF0, kData}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::OutsideMemory);
    ASSERT_TRUE(update.outside());
    EXPECT_EQ(update.outside()->firstAddress, kFlashBase + 0x100000);
    EXPECT_EQ(update.outside()->memory.sectors.size(), 12u);

    sequence::MemoryRead read;
    ASSERT_EQ(read.start(path, request().mapping, 0, kFlashBase + 0x100000 - 4, 16), Problem::OutsideMemory);
    ASSERT_TRUE(read.outside());
    EXPECT_EQ(read.outside()->firstAddress, kFlashBase + 0x100000);
}

// A 1.1a update that leaves DFU mode starts the firmware at the first
// element of alternate 0's image, and the bus shows the device gone to its
// run-time mode.
TEST_F(SequenceTest, LeaveStartsTheFirmwareAndTheBusShowsItLeft)
{
    writeFile({{0, "", {{kFlashBase + 0x200, kData}}}});
    sequence::Request r = request();
    r.leave = true;
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(r), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const std::vector<std::pair<Kind, Phase>> expected = {
        {Kind::PhaseStarted, Phase::Erase},    {Kind::PhaseFinished, Phase::Erase},
        {Kind::PhaseStarted, Phase::Program},  {Kind::PhaseFinished, Phase::Program},
        {Kind::PhaseStarted, Phase::ReadBack}, {Kind::PhaseFinished, Phase::ReadBack},
        {Kind::Compared, Phase::ReadBack},     {Kind::PhaseStarted, Phase::Leave},
        {Kind::PhaseFinished, Phase::Leave}};
    EXPECT_EQ(milestones(events), expected);
    ASSERT_TRUE(events.back().leave);
    EXPECT_EQ(events.back().leave->outcome, dfu::LeaveWatch::Outcome::Left);
    EXPECT_EQ(device->firmwareStartedAt(), kFlashBase + 0x200);
    EXPECT_FALSE(device->config().dfuMode);
}

// "Left" is judged from what comes back on the bus alone: a device that
// answered the request that starts its firmware but comes back in DFU mode
// has not left; one gone before it answered has.
TEST_F(SequenceTest, LeftIsJudgedOnlyFromWhatComesBack)
{
    struct Case {
        const char* name;
        sim::LeavesBus leaves;
        std::optional<dfu::LeaveWatch::Outcome> watched;
        Kind end;
    };
    const Case cases[] = {
        {"answers and goes", sim::LeavesBus::AfterStatusAnswer, dfu::LeaveWatch::Outcome::Left, Kind::PhaseFinished},
        {"gone before its answer", sim::LeavesBus::DuringStatusRequest, dfu::LeaveWatch::Outcome::Left,
         Kind::PhaseFinished},
        {"answers and comes back in DFU mode", sim::LeavesBus::ComesBackInDfuMode, dfu::LeaveWatch::Outcome::CameBack,
         Kind::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimConfig config = defaultConfig();
        config.leavesBus = c.leaves;
        attachDevice(config);
        writeFile({{0, "", {{kFlashBase, kData}}}});
        sequence::Request r = request(false);
        r.leave = true;
        sequence::UpdateSequence update;
        ASSERT_EQ(update.start(r), Problem::None);
        const std::vector<Event> events = runToEnd(update);
        const Event& last = events.back();
        EXPECT_EQ(last.phase, Phase::Leave);
        EXPECT_EQ(last.kind, c.end);
        EXPECT_EQ(last.problem, c.end == Kind::Failed ? Problem::NotLeft : Problem::None);
        ASSERT_TRUE(last.leave);
        EXPECT_EQ(last.leave->outcome, c.watched);
        EXPECT_FALSE(update.running());
    }
}

// A device that refuses to start its firmware (the start address outside
// its memory) fails the Leave phase with what it said; the update before
// it is done, and the device stays in DFU mode.
TEST_F(SequenceTest, ALeaveTheDeviceRefusesFailsWithItsAnswer)
{
    sim::SimConfig config = defaultConfig();
    config.layouts.push_back("@Extra Flash  /0x09000000/01*016Kg");
    attachDevice(config);
    const std::vector<std::uint8_t> small(1024, 0x5A);
    writeFile({{0, "", {{0x20000000, small}}}, {1, "", {{0x09000000, small}}}});
    sequence::Request r = request();
    r.alternate = 1;
    r.leave = true;
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(r), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const Event& last = events.back();
    EXPECT_EQ(last.kind, Kind::Failed);
    EXPECT_EQ(last.phase, Phase::Leave);
    EXPECT_EQ(last.problem, Problem::DeviceFailed);
    EXPECT_EQ(last.failure.kind, DfuFailureKind::DeviceStatus);
    EXPECT_EQ(last.failure.address, 0x20000000u);
    EXPECT_TRUE(last.failure.report);
    EXPECT_EQ(device->firmwareStartedAt(), std::nullopt);
    EXPECT_TRUE(device->config().dfuMode);
}

// Leaving needs an image for alternate 0 to start: without one nothing is sent.
TEST_F(SequenceTest, LeaveWithoutAnImageToStartSendsNothing)
{
    sim::SimConfig config = defaultConfig();
    config.layouts.push_back("@Extra Flash  /0x09000000/01*016Kg");
    attachDevice(config);
    writeFile({{1, "", {{0x09000000, patternBytes(1024, 2)}}}});
    sequence::Request r = request();
    r.alternate = 1;
    r.leave = true;
    const std::uint64_t before = device->controlRequestCount();
    sequence::UpdateSequence update;
    EXPECT_EQ(update.start(r), Problem::NoStartAddress);
    EXPECT_FALSE(update.running());
    EXPECT_EQ(device->controlRequestCount(), before);
}

// An update from a file the caller has read once opens it no more: the
// image programmed and compared and the start address of a leave come from
// the bytes read. Leaving after an update of alternate 1 sets the start
// address with alternate 0, whose memory holds it, selected.
TEST_F(SequenceTest, AnUpdateFromAFileReadOnceOpensItNoMore)
{
    sim::SimConfig config = defaultConfig();
    config.layouts.push_back("@Extra Flash  /0x09000000/01*016Kg");
    attachDevice(config);
    const std::vector<std::uint8_t> extra = patternBytes(3000, 5);
    writeFile({{0, "", {{kFlashBase + 0x400, kData}}}, {1, "", {{0x09000000, extra}}}});
    const std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(dfuFile);
    ASSERT_TRUE(bytes);
    const std::optional<dfu::DfuFileModel> file = dfu::parseDfu(*bytes);
    ASSERT_TRUE(file);
    std::remove(dfuFile.c_str());
    sequence::Request r = request();
    r.alternate = 1;
    r.leave = true;
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(r, *file), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const std::vector<std::pair<Kind, Phase>> expected = {
        {Kind::PhaseStarted, Phase::Erase},    {Kind::PhaseFinished, Phase::Erase},
        {Kind::PhaseStarted, Phase::Program},  {Kind::PhaseFinished, Phase::Program},
        {Kind::PhaseStarted, Phase::ReadBack}, {Kind::PhaseFinished, Phase::ReadBack},
        {Kind::Compared, Phase::ReadBack},     {Kind::PhaseStarted, Phase::Leave},
        {Kind::PhaseFinished, Phase::Leave}};
    EXPECT_EQ(milestones(events), expected);
    EXPECT_EQ(device->firmwareStartedAt(), kFlashBase + 0x400);
    EXPECT_FALSE(device->config().dfuMode);
}

// PhaseFinished of programming carries the image's data bytes, all on the
// device, also where blocks of 0xFF were left out after the erase.
TEST_F(SequenceTest, ProgrammingFinishedCountsTheWholeImage)
{
    std::vector<std::uint8_t> data = kData;
    std::fill(data.begin() + 4096, data.begin() + 3 * 4096, 0xFF);
    writeFile({{0, "", {{kFlashBase, data}}}});
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    std::optional<std::uint64_t> sent, finished;
    for (const Event& e : runToEnd(update)) {
        if (e.phase == Phase::Program && e.kind == Kind::PhaseStarted)
            sent = e.bytes;
        if (e.phase == Phase::Program && e.kind == Kind::PhaseFinished)
            finished = e.bytes;
    }
    ASSERT_TRUE(sent && finished);
    EXPECT_LT(*sent, data.size()) << "blocks of 0xFF are not sent";
    EXPECT_EQ(*finished, data.size());
    EXPECT_EQ(device->readMemory(kFlashBase, static_cast<std::uint32_t>(data.size())), data);
}

// A device that cannot be had for the first phase (here held by another
// program) fails it with what happened and says nothing reached it; a
// failure once it was opened does not.
TEST_F(SequenceTest, AFirstPhaseWithoutTheDeviceSaysNothingReachedIt)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    device->setClaimedByAnotherProgram(true);
    sequence::UpdateSequence update;
    ASSERT_EQ(update.start(request()), Problem::None);
    const Event held = runToEnd(update).back();
    EXPECT_EQ(held.kind, Kind::Failed);
    EXPECT_EQ(held.phase, Phase::Erase);
    EXPECT_EQ(held.failure.kind, DfuFailureKind::InUse);
    EXPECT_FALSE(held.deviceOpened);

    device->setClaimedByAnotherProgram(false);
    device->addFault({sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase, usb::dfu::kErrErase});
    ASSERT_EQ(update.start(request()), Problem::None);
    const Event failed = runToEnd(update).back();
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.phase, Phase::Erase);
    EXPECT_EQ(failed.failure.kind, DfuFailureKind::DeviceStatus);
    EXPECT_TRUE(failed.deviceOpened);
}

// An alternate setting the device does not have is named as such, for an
// update and for a read of either kind of device; nothing is sent.
TEST_F(SequenceTest, AnAlternateTheDeviceLacksIsNamed)
{
    writeFile({{3, "", {{kFlashBase, kData}}}});
    sequence::Request r = request();
    r.alternate = 3;
    const std::uint64_t before = device->controlRequestCount();
    sequence::UpdateSequence update;
    EXPECT_EQ(update.start(r), Problem::OutsideMemory);
    EXPECT_FALSE(update.outside());
    EXPECT_EQ(update.refusal(), dfu::Refusal{dfu::RefusalReason::NoSuchAlternate});
    sequence::MemoryRead read;
    EXPECT_EQ(read.start(path, r.mapping, 3, kFlashBase, 16), Problem::OutsideMemory);
    EXPECT_EQ(read.refusal(), dfu::Refusal{dfu::RefusalReason::NoSuchAlternate});
    EXPECT_EQ(device->controlRequestCount(), before);

    attachDevice(sim::plainDfuConfig(64 * 1024, 0x07));
    EXPECT_EQ(read.start(path, 0, 1, 0, 16), Problem::OutsideMemory);
    EXPECT_EQ(read.refusal(), dfu::Refusal{dfu::RefusalReason::NoSuchAlternate});
}

// A plain device leaves DFU mode on a USB reset: on a system whose reset
// cannot make it enumerate again none is sent, and the Leave phase fails
// saying only a replug starts it. A device that waits for that reset after
// programming says so when programming finishes.
TEST_F(SequenceTest, APlainLeaveOnASystemWhoseResetCannotRestartTheDeviceSendsNothing)
{
    struct Case {
        const char* name;
        std::uint8_t attributes;
        bool verify;
        bool replugNeededAfterProgramming;
    };
    const Case cases[] = {{"tolerant, verified", 0x07, true, false}, {"waits for its reset", 0x01, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attachDevice(sim::plainDfuConfig(64 * 1024, c.attributes));
        transport->setResetsReenumerate(false);
        sequence::Request r;
        r.devicePath = path;
        r.verify = c.verify;
        r.leave = true;
        sequence::UpdateSequence update;
        ASSERT_EQ(update.startPlain(r, dfu::SharedBytes(kData)), Problem::None);
        const std::vector<Event> events = runToEnd(update);
        for (const Event& e : events)
            if (e.kind == Kind::PhaseFinished && e.phase == Phase::Program)
                EXPECT_EQ(e.replugNeeded, c.replugNeededAfterProgramming);
        const Event& last = events.back();
        EXPECT_EQ(last.kind, Kind::Failed);
        EXPECT_EQ(last.phase, Phase::Leave);
        EXPECT_EQ(last.problem, Problem::NeedsReplug);
        EXPECT_EQ(device->firmwareStartedAt(), std::nullopt);
        EXPECT_TRUE(device->config().dfuMode);
        EXPECT_EQ(device->readMemory(0, static_cast<std::uint32_t>(kData.size())), kData);
    }
}

// A plain DFU 1.1 device: no erase phase; the image is programmed from
// offset 0, read back and compared, and a device that is not manifestation
// tolerant leaves DFU mode on the USB reset of the Leave phase.
TEST_F(SequenceTest, APlainDeviceIsProgrammedReadBackAndLeaves)
{
    struct Case {
        const char* name;
        std::uint8_t attributes;
        bool verify;
        dfu::AfterManifest after;
        std::vector<std::pair<Kind, Phase>> steps;
    };
    const Case cases[] = {
        {"tolerant, verified",
         0x07,
         true,
         dfu::AfterManifest::InDfuIdle,
         {{Kind::PhaseStarted, Phase::Program},
          {Kind::PhaseFinished, Phase::Program},
          {Kind::PhaseStarted, Phase::ReadBack},
          {Kind::PhaseFinished, Phase::ReadBack},
          {Kind::Compared, Phase::ReadBack},
          {Kind::PhaseStarted, Phase::Leave},
          {Kind::PhaseFinished, Phase::Leave}}},
        {"waits for its reset",
         0x01,
         false,
         dfu::AfterManifest::WaitsForReset,
         {{Kind::PhaseStarted, Phase::Program},
          {Kind::PhaseFinished, Phase::Program},
          {Kind::PhaseStarted, Phase::Leave},
          {Kind::PhaseFinished, Phase::Leave}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attachDevice(sim::plainDfuConfig(64 * 1024, c.attributes));
        sequence::Request r;
        r.devicePath = path;
        r.verify = c.verify;
        r.leave = true;
        sequence::UpdateSequence update;
        ASSERT_EQ(update.startPlain(r, dfu::SharedBytes(kData)), Problem::None);
        const std::vector<Event> events = runToEnd(update);
        EXPECT_EQ(milestones(events), c.steps);
        for (const Event& e : events) {
            if (e.kind == Kind::PhaseFinished && e.phase == Phase::Program) {
                EXPECT_EQ(e.bytes, kData.size());
                EXPECT_EQ(e.afterManifest, c.after);
            }
            if (e.kind == Kind::Compared) {
                EXPECT_EQ(e.comparison.outcome, sequence::Comparison::Outcome::Match);
            }
        }
        ASSERT_TRUE(events.back().leave);
        EXPECT_EQ(events.back().leave->outcome, dfu::LeaveWatch::Outcome::Left);
        EXPECT_EQ(device->readMemory(0, static_cast<std::uint32_t>(kData.size())), kData);
        EXPECT_EQ(device->firmwareStartedAt(), 0u);
    }
}

// A plain device's verdict ends programming with its status, the failing
// block's offset and the blocks it confirmed before it.
TEST_F(SequenceTest, APlainDeviceFailureCarriesTheBlocksItConfirmed)
{
    attachDevice(sim::plainDfuConfig(64 * 1024, 0x07));
    device->addFault({sim::SimFault::Kind::StatusAtAddress, 0, 3 * 2048 + 5, usb::dfu::kErrProg});
    sequence::Request r;
    r.devicePath = path;
    sequence::UpdateSequence update;
    ASSERT_EQ(update.startPlain(r, dfu::SharedBytes(kData)), Problem::None);
    const std::vector<Event> events = runToEnd(update);
    const Event& last = events.back();
    ASSERT_EQ(last.kind, Kind::Failed);
    EXPECT_EQ(last.phase, Phase::Program);
    EXPECT_EQ(last.problem, Problem::DeviceFailed);
    EXPECT_EQ(last.failure.report, (dfu::DeviceReport{usb::dfu::kErrProg, usb::dfu::kDfuError}));
    EXPECT_EQ(last.failure.address, 3u * 2048);
    EXPECT_EQ(last.failure.bytesConfirmed, 3u * 2048);
    EXPECT_EQ(last.bytes, 3u * 2048);
}

// A plain device that cannot be read back, or leaves DFU mode after its
// manifestation, is refused before anything is sent when verify is on.
TEST_F(SequenceTest, APlainDeviceThatCannotBeVerifiedIsRefused)
{
    for (const std::uint8_t attributes : {std::uint8_t{0x05}, std::uint8_t{0x03}}) {
        SCOPED_TRACE(int(attributes));
        attachDevice(sim::plainDfuConfig(64 * 1024, attributes));
        sequence::Request r;
        r.devicePath = path;
        ASSERT_TRUE(dfu::deviceInfo(path, nullptr, dfu::MissingStrings::TakeAsItIs)); // its descriptors, read once
        const std::uint64_t before = device->controlRequestCount();
        sequence::UpdateSequence update;
        EXPECT_EQ(update.startPlain(r, dfu::SharedBytes(kData)), Problem::CannotReadBack);
        EXPECT_EQ(device->controlRequestCount(), before);
    }
}

// Reading a plain device gives the first bytes it uploads, fewer when its
// upload (the image last downloaded) ends earlier.
TEST_F(SequenceTest, MemoryReadOfAPlainDeviceReadsFromItsStart)
{
    attachDevice(sim::plainDfuConfig(64 * 1024, 0x07));
    sequence::Request r;
    r.devicePath = path;
    r.verify = false;
    sequence::UpdateSequence update;
    ASSERT_EQ(update.startPlain(r, dfu::SharedBytes(kData)), Problem::None);
    runToEnd(update);

    sequence::MemoryRead read;
    ASSERT_EQ(read.start(path, 0, 0, 0, 1000), Problem::None);
    ASSERT_EQ(runToEnd(read).back().kind, Kind::PhaseFinished);
    EXPECT_EQ(read.data(), std::vector<std::uint8_t>(kData.begin(), kData.begin() + 1000));

    ASSERT_EQ(read.start(path, 0, 0, 0, 30000), Problem::None);
    const std::vector<Event> events = runToEnd(read);
    ASSERT_EQ(events.back().kind, Kind::PhaseFinished);
    EXPECT_EQ(events.back().bytes, kData.size());
    EXPECT_EQ(read.data(), kData);
    EXPECT_EQ(read.start(path, 0, 0, 16, 100), Problem::OutsideMemory) << "a plain device has no addresses";
}

TEST_F(SequenceTest, OwnersReleaseTheirImageOnce)
{
    writeFile({{0, "", {{kFlashBase, kData}}}, {0, "second", {{kFlashBase, patternBytes(8, 2)}}}});
    sequence::ScannedImage scanned = sequence::findImageForAlternate(dfuFile, 0);
    ASSERT_TRUE(scanned.opened);
    ASSERT_TRUE(scanned.image);
    const ImageHandle handle = scanned.image.get();
    std::uint32_t count = 0;
    {
        sequence::ImageOwner moved = std::move(scanned.image);
        EXPECT_FALSE(scanned.image);
        ImageElement element{};
        ASSERT_EQ(DFUFILE_GetImageElement(moved.get(), 0, &element), DFU_SUCCESS);
        EXPECT_EQ(element.dataLength, kData.size()) << "the first image with the alternate is taken";
    }
    EXPECT_EQ(DFUFILE_GetImageNbElement(handle, &count), DFU_ERROR_BAD_HANDLE);
}

TEST_F(SequenceTest, FileOwnerClosesItsFileOnce)
{
    writeFile({{0, "", {{kFlashBase, kData}}}});
    const auto open = [&] {
        DfuFileHandle file = 0;
        std::uint32_t count = 0;
        EXPECT_EQ(DFUFILE_OpenExistingDFUFile(dfuFile.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
        return file;
    };
    const auto isOpen = [](DfuFileHandle file) {
        ImageHandle image = 0;
        const bool readable = DFUFILE_ReadImageFromDFUFile(file, 0, &image) == DFU_SUCCESS;
        sequence::ImageOwner read(image);
        return readable;
    };

    const DfuFileHandle moved = open();
    const DfuFileHandle replaced = open();
    {
        sequence::FileOwner owner(moved);
        sequence::FileOwner other(replaced);
        other = std::move(owner);
        EXPECT_FALSE(isOpen(replaced)) << "the file moved over is closed at once";
        EXPECT_TRUE(isOpen(moved)) << "the moved file stays open with its new owner";
    }
    EXPECT_FALSE(isOpen(moved));
    EXPECT_EQ(DFUFILE_CloseDFUFile(moved), DFU_ERROR_BAD_HANDLE) << "the library no longer knows it";

    const DfuFileHandle handedOn = open();
    {
        sequence::FileOwner owner(handedOn);
        EXPECT_EQ(owner.release(), handedOn);
    }
    ASSERT_TRUE(isOpen(handedOn)) << "a handle handed on is not closed";
    EXPECT_EQ(DFUFILE_CloseDFUFile(handedOn), DFU_SUCCESS);
}

} // namespace
} // namespace kivo::test

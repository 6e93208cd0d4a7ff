// A session with a device for one use: the typed refusal when the device
// cannot be had or cannot serve the use, the engine of its protocol when it
// can; and the operation run over one (busy devices, confirmed bytes).
#include "ops_fixture.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfuops.h"
#include "dfulib/operation.h"
#include "dfulib/session.h"
#include "dfulib/shared_bytes.h"
#include "usb/dfu_class.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

namespace kivo::test {
namespace {

using dfu::DeviceUse;
using dfu::RefusalReason;
using Kind = sim::SimFault::Kind;

struct SessionCase {
    const char* name;
    std::function<void(OpsFixture&)> arrange; // the device as the case needs it
    DeviceUse use;
    std::uint8_t alternate;
    dfu::Refusal expected;
};

void PrintTo(const SessionCase& c, std::ostream* os)
{
    *os << c.name;
}

sim::SimConfig changed(const OpsFixture& f, const std::function<void(sim::SimConfig&)>& change)
{
    sim::SimConfig config = f.defaultConfig();
    change(config);
    return config;
}

class SessionRefusal : public OpsFixture, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionRefusal, NamesWhyTheDeviceCannotBeHadForTheUse)
{
    const SessionCase& c = GetParam();
    c.arrange(*this);
    const std::string wanted = path;
    auto opened = dfu::Session::open({wanted, c.use, c.alternate});
    ASSERT_TRUE(std::holds_alternative<dfu::Refusal>(opened)) << "the session was opened";
    EXPECT_EQ(std::get<dfu::Refusal>(opened), c.expected);
    // Nothing is left claimed: the device can be had once it allows it.
    device->setClaimedByAnotherProgram(false);
    device->setRequestHook({});
}

// The hook that stalls the next SET_INTERFACE the device sees.
void stallTheSelection(OpsFixture& f)
{
    sim::SimDevice* device = f.device.get();
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    f.device->setRequestHook([=](const usb::ControlSetup& setup, std::uint64_t) {
        if (setup.requestType == 0x01 && setup.request == sim::kSetInterface && !stalled->exchange(true))
            device->addFault({Kind::StallRequest, 1});
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefusal,
    ::testing::Values(
        SessionCase{"NoDeviceAtThePath",
                    [](OpsFixture& f) { f.transport->detach(f.device); },
                    DeviceUse::Update,
                    0,
                    {RefusalReason::Gone}},
        SessionCase{"NotOursToOpen",
                    [](OpsFixture& f) { f.transport->setOpenError(f.device, usb::UsbStatus::Access); },
                    DeviceUse::Update,
                    0,
                    {RefusalReason::NoAccess}},
        SessionCase{"HeldByAnotherProgram",
                    [](OpsFixture& f) { f.device->setClaimedByAnotherProgram(true); },
                    DeviceUse::Read,
                    0,
                    {RefusalReason::InUse}},
        SessionCase{"SelectionStalled",
                    stallTheSelection,
                    DeviceUse::Read,
                    0,
                    {RefusalReason::RequestFailed, DfuFailureKind::Stall}},
        SessionCase{"UnsupportedVersion",
                    [](OpsFixture& f) { f.attachDevice(changed(f, [](sim::SimConfig& c) { c.dfuVersion = 0x0120; })); },
                    DeviceUse::Read,
                    0,
                    {RefusalReason::UnsupportedProtocol}},
        SessionCase{"RunTimeInterface",
                    [](OpsFixture& f) { f.attachDevice(changed(f, [](sim::SimConfig& c) { c.dfuMode = false; })); },
                    DeviceUse::Update,
                    0,
                    {RefusalReason::RunTimeMode}},
        SessionCase{"DetachOfAnInterfaceInDfuMode", [](OpsFixture&) {}, DeviceUse::Detach, 0, {RefusalReason::DfuMode}},
        SessionCase{"NoDownloadBit",
                    [](OpsFixture& f) { f.attachDevice(changed(f, [](sim::SimConfig& c) { c.attributes = 0x0A; })); },
                    DeviceUse::Update,
                    0,
                    {RefusalReason::CannotDownload}},
        SessionCase{"VerifyWithoutUploadBit",
                    [](OpsFixture& f) { f.attachDevice(changed(f, [](sim::SimConfig& c) { c.attributes = 0x09; })); },
                    DeviceUse::UpdateAndVerify,
                    0,
                    {RefusalReason::CannotUpload}},
        SessionCase{"PlainDeviceThatLeavesAfterManifesting",
                    [](OpsFixture& f) { f.attachDevice(sim::plainDfuConfig(64 * 1024, 0x03)); },
                    DeviceUse::UpdateAndVerify,
                    0,
                    {RefusalReason::NotManifestationTolerant}},
        SessionCase{"NoSuchAlternate", [](OpsFixture&) {}, DeviceUse::Read, 1, {RefusalReason::NoSuchAlternate}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the device check refuses is refused before the device is opened:
// no request reaches it beyond the descriptors read once.
TEST_F(OpsFixture, ARefusedUseSendsNothing)
{
    attachDevice(changed(*this, [](sim::SimConfig& c) { c.attributes = 0x0A; }));
    ASSERT_TRUE(dfu::deviceInfo(path, nullptr)); // the descriptors, read once
    const std::uint64_t before = device->controlRequestCount();
    auto opened = dfu::Session::open({path, DeviceUse::Update});
    ASSERT_TRUE(std::holds_alternative<dfu::Refusal>(opened));
    EXPECT_EQ(device->controlRequestCount(), before);
}

// A session of a DFU-mode use has the engine of the device's protocol and
// the memory selected; a detach session has none.
TEST_F(OpsFixture, ASessionHasTheEngineOfItsDevicesProtocol)
{
    {
        auto opened = dfu::Session::open({path, DeviceUse::Update});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
        dfu::Session& session = *std::get<std::unique_ptr<dfu::Session>>(opened);
        EXPECT_EQ(session.protocol(), dfu::DfuProtocol::Extended);
        ASSERT_NE(session.engine(), nullptr);
        EXPECT_EQ(session.engine()->bringToIdle(), std::nullopt);
        EXPECT_EQ(session.engine()->afterManifest(), std::nullopt);
        // Its memory mapping, the same handle the C-style call gives.
        MappingHandle mapping = 0;
        ASSERT_EQ(DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, nullptr), DFU_SUCCESS);
        EXPECT_EQ(dfu::deviceMapping(session.device()), mapping);
    }
    attachDevice(sim::plainDfuConfig(64 * 1024, 0x07));
    {
        auto opened = dfu::Session::open({path, DeviceUse::UpdateAndVerify});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
        dfu::Session& session = *std::get<std::unique_ptr<dfu::Session>>(opened);
        EXPECT_EQ(session.protocol(), dfu::DfuProtocol::Plain);
        ASSERT_NE(session.engine(), nullptr);
        // A plain device has no erase command: nothing to erase is done, a
        // sector to erase is refused without a request.
        const std::uint64_t before = device->controlRequestCount();
        EXPECT_EQ(session.engine()->erase({}, [](std::uint64_t) {}), std::nullopt);
        const dfu::Outcome refused = session.engine()->erase({{0, 1024, dfu::kErasable, 0}}, [](std::uint64_t) {});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind, DfuFailureKind::Refused);
        EXPECT_EQ(device->controlRequestCount(), before);
    }
    sim::SimConfig runTime = defaultConfig();
    runTime.dfuMode = false;
    attachDevice(runTime);
    auto opened = dfu::Session::open({path, DeviceUse::Detach});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
    EXPECT_EQ(std::get<std::unique_ptr<dfu::Session>>(opened)->engine(), nullptr);
}

// A plain engine downloads only an image cut in whole blocks from offset 0:
// blocks of another shape are refused before any request.
TEST_F(OpsFixture, APlainDownloadOfBlocksOfAnotherShapeIsRefused)
{
    attachDevice(sim::plainDfuConfig(64 * 1024, 0x07));
    auto opened = dfu::Session::open({path, DeviceUse::Update});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
    dfu::Engine& engine = *std::get<std::unique_ptr<dfu::Session>>(opened)->engine();
    const std::vector<std::uint8_t> data = patternBytes(4096, 3);
    const dfu::SharedBytes bytes(data);
    const std::vector<std::vector<dfu::DataBlock>> shapes = {
        {{2048, bytes.slice(0, 2048)}},                               // not from offset 0
        {{0, bytes.slice(0, 1024)}, {1024, bytes.slice(1024, 2048)}}, // a short block before the last
        {{0, bytes.slice(0, 2048)}, {4096, bytes.slice(2048, 2048)}}, // a gap
        {},
    };
    const std::uint64_t before = device->controlRequestCount();
    for (const auto& blocks : shapes) {
        const dfu::Outcome refused = engine.download(blocks, {}, [](std::uint64_t) {});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind, DfuFailureKind::Refused);
    }
    EXPECT_EQ(device->controlRequestCount(), before);
    EXPECT_EQ(engine.download({{0, bytes.slice(0, 2048)}, {2048, bytes.slice(2048, 2048)}}, {}, [](std::uint64_t) {}),
              std::nullopt);
    EXPECT_EQ(engine.confirmedBytes(), 4096u);
    EXPECT_EQ(device->readMemory(0, 4096), data);
}

// While an operation works on a device, a second one on it is refused as
// Busy; once the first has ended it starts.
TEST_F(OpsFixture, ASecondOperationOnABusyDeviceIsRefused)
{
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        if (setup.request == usb::dfu::kDnload && !release.load()) {
            holding.store(true);
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::vector<dfu::Sector> sectors = dfu::parseMemoryLayout(kFlashLayout)->sectors;
    dfu::Plan erase;
    erase.sectors = {sectors[0]};
    auto first = dfu::Operation::start({path, DeviceUse::Update}, erase, dfu::Operation::SessionAfter::Closed);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Operation>>(first));
    while (!holding.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = dfu::Operation::start({path, DeviceUse::Update}, erase, dfu::Operation::SessionAfter::Closed);
    ASSERT_TRUE(std::holds_alternative<dfu::Refusal>(second));
    EXPECT_EQ(std::get<dfu::Refusal>(second).reason, RefusalReason::Busy);
    release.store(true);
    std::get<std::unique_ptr<dfu::Operation>>(first)->stop();
    EXPECT_EQ(std::get<std::unique_ptr<dfu::Operation>>(first)->status().outcome, std::nullopt);
    device->setRequestHook({});
    auto third = dfu::Operation::start({path, DeviceUse::Update}, erase, dfu::Operation::SessionAfter::Closed);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Operation>>(third));
}

// An upload that fails tells the bytes it received before the failing
// block; one that succeeds, all of them.
TEST_F(OpsFixture, AnUploadTellsTheBytesItReceived)
{
    dfu::Plan read;
    read.job = dfu::Job::Upload;
    read.ranges = {{kFlashBase, 3 * 2048}, {kFlashBase + 0x8000, 2 * 2048}};
    const auto runToItsEnd = [&] {
        auto started = dfu::Operation::start({path, DeviceUse::Read}, read, dfu::Operation::SessionAfter::Closed);
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Operation>>(started));
        dfu::Operation& operation = *std::get<std::unique_ptr<dfu::Operation>>(started);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (operation.status().running && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        operation.stop();
        return operation.status();
    };
    device->addFault({Kind::StatusAtAddress, 0, kFlashBase + 0x8000 + 2048, usb::dfu::kErrTarget});
    const dfu::OperationStatus failed = runToItsEnd();
    ASSERT_TRUE(failed.outcome);
    EXPECT_EQ(failed.outcome->address, kFlashBase + 0x8000 + 2048);
    EXPECT_EQ(failed.outcome->bytesConfirmed, 4u * 2048);
    EXPECT_LT(failed.percent, 100);

    device->clearFaults();
    const dfu::OperationStatus done = runToItsEnd();
    EXPECT_EQ(done.outcome, std::nullopt);
    EXPECT_EQ(done.percent, 100);
    EXPECT_EQ(done.bytesConfirmed, 5u * 2048);
}

// The caller's stop signal stops the work as a stop request does, after
// the block in flight: the device confirmed exactly the blocks before it.
TEST_F(OpsFixture, AStopSignalEndsTheWorkAfterTheBlockInFlight)
{
    std::atomic<bool> signal{false};
    int dataBlocks = 0;
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        if (setup.request == usb::dfu::kDnload && setup.value >= 2 && ++dataBlocks == 3)
            signal.store(true);
    });
    // The first sector (16 KiB) erased, then programmed block by block.
    const auto waitForEnd = [](dfu::Operation& operation) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (operation.status().running && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return operation.status();
    };
    dfu::Plan erase;
    erase.sectors = {dfu::parseMemoryLayout(kFlashLayout)->sectors[0]};
    auto erasing = dfu::Operation::start({path, DeviceUse::Update}, erase, dfu::Operation::SessionAfter::Closed);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Operation>>(erasing));
    ASSERT_EQ(waitForEnd(*std::get<std::unique_ptr<dfu::Operation>>(erasing)).outcome, std::nullopt);
    const std::vector<std::uint8_t> data = patternBytes(8 * 2048, 4);
    const dfu::SharedBytes bytes(data);
    dfu::Plan program;
    program.job = dfu::Job::Download;
    for (std::uint32_t offset = 0; offset < data.size(); offset += 2048)
        program.blocks.push_back({kFlashBase + offset, bytes.slice(offset, 2048)});
    dfu::SessionRequest request{path, DeviceUse::Update};
    request.stopSignal = &signal;
    auto started = dfu::Operation::start(request, program, dfu::Operation::SessionAfter::Closed);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Operation>>(started));
    const dfu::OperationStatus status = waitForEnd(*std::get<std::unique_ptr<dfu::Operation>>(started));
    ASSERT_TRUE(status.outcome);
    EXPECT_EQ(status.outcome->kind, DfuFailureKind::Stopped);
    EXPECT_EQ(status.outcome->bytesConfirmed, 3u * 2048);
    EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
    EXPECT_EQ(device->readMemory(kFlashBase, 3 * 2048),
              std::vector<std::uint8_t>(data.begin(), data.begin() + 3 * 2048));
    device->setRequestHook({});
}

// A detach session sends DETACH, and the reset a device without
// will-detach needs where the system's reset makes it enumerate again;
// elsewhere it says only a replug switches the device.
TEST_F(OpsFixture, ADetachSaysWhenOnlyAReplugSwitchesTheDevice)
{
    for (const bool reenumerates : {true, false}) {
        SCOPED_TRACE(reenumerates ? "reset re-enumerates" : "reset cannot re-enumerate");
        sim::SimConfig runTime = defaultConfig();
        runTime.dfuMode = false;
        runTime.attributes = 0x03; // no will-detach: it waits for the reset
        attachDevice(runTime);
        transport->setResetsReenumerate(reenumerates);
        auto opened = dfu::Session::open({path, DeviceUse::Detach});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
        EXPECT_EQ(std::get<std::unique_ptr<dfu::Session>>(opened)->resetReenumerates(), reenumerates);
        const dfu::DetachSent sent = std::get<std::unique_ptr<dfu::Session>>(opened)->detach();
        EXPECT_EQ(sent.unanswered, std::nullopt);
        EXPECT_EQ(sent.resetFailed, std::nullopt);
        EXPECT_EQ(sent.replugNeeded, !reenumerates);
    }
}

} // namespace
} // namespace kivo::test

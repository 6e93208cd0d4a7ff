// The simulated device answers as a DFU 1.1a device does: descriptors,
// state machine (including refusals out of state), flash-like memory,
// reported versus real busy time, and the injected faults.
#include "sim_host.h"

#include "sim/sim_device.h"
#include "sim/sim_transport.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace std::chrono_literals;
namespace dfu = usb::dfu;
using test::Host;
using test::Status;
using usb::UsbStatus;

namespace {

constexpr std::uint32_t kBase = 0x08000000;

// A small device: two 1 KiB flash sectors, a read-only sector and a
// writable, non-erasable one; 64-byte transfers.
sim::SimConfig smallConfig()
{
    sim::SimConfig c;
    c.layouts = {"@Flash /0x08000000/02*001Kg,01*001Ka,01*001Ke", "@Option Bytes  /0x1FFFC000/01*016 e"};
    c.transferSize = 64;
    c.timing.reportedWritePoll = 50ms;
    c.timing.realWriteBusy = 4ms;
    c.timing.reportedErasePoll = 60ms;
    c.timing.eraseBusy = {{0xFFFFFFFFu, 30ms}};
    return c;
}

struct Fixture : ::testing::Test {
    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    sim::SimDevice dev{smallConfig(), clock};
    Host host{dev};
};

using SimDeviceTest = Fixture;

TEST_F(SimDeviceTest, ConfigurationDescribesOneDfuInterfacePerLayoutWithFunctionalDescriptor)
{
    const auto d = dev.configDescriptor();
    ASSERT_EQ(d[2] | d[3] << 8, d.size());
    std::vector<std::string> layouts;
    std::size_t functional = 0;
    for (std::size_t i = d[0]; i + 1 < d.size(); i += d[i]) {
        ASSERT_GT(d[i], 0);
        ASSERT_LE(i + d[i], d.size());
        if (d[i + 1] == 4) {
            EXPECT_EQ(d[i + 5], dfu::kInterfaceClass);
            EXPECT_EQ(d[i + 6], dfu::kInterfaceSubClass);
            EXPECT_EQ(d[i + 7], dfu::kProtocolDfuMode);
            const auto s = dev.stringDescriptor(d[i + 8]);
            ASSERT_TRUE(s);
            std::string text;
            for (std::size_t k = 2; k + 1 < s->size(); k += 2)
                text += static_cast<char>((*s)[k]);
            layouts.push_back(text);
        } else if (d[i + 1] == dfu::kFunctionalDescriptorType) {
            ASSERT_EQ(d[i], 9);
            EXPECT_EQ(d[i + 5] | d[i + 6] << 8, 64);     // wTransferSize
            EXPECT_EQ(d[i + 7] | d[i + 8] << 8, 0x011A); // bcdDFUVersion
            ++functional;
        }
    }
    EXPECT_EQ(layouts, smallConfig().layouts);
    EXPECT_EQ(functional, 2u);
}

TEST_F(SimDeviceTest, ThroughTheTransportStringFourIsTheNameAndAPermissionErrorIsReported)
{
    sim::SimTransport transport(clock);
    auto device = std::make_shared<sim::SimDevice>(smallConfig(), clock);
    const std::string path = transport.attach(device);
    auto connection = transport.open(path).valueOr(nullptr);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->stringDescriptor(4), "KIVO100");
    EXPECT_EQ(connection->deviceDescriptor().size(), 18u);
    EXPECT_GT(transport.controlTransferCount(), 0u);

    transport.setOpenError(device, usb::UsbStatus::Access);
    EXPECT_EQ(transport.open(path).status(), usb::UsbStatus::Access);

    transport.detach(device);
    EXPECT_EQ(connection->control({dfu::kRequestOut, dfu::kAbort, 0, 0, 0}, nullptr, 1s).status(), UsbStatus::NoDevice);
}

// Requests the state does not allow are stalled and leave dfuERROR with
// errSTALLEDPKT, from which CLRSTATUS recovers.
TEST_F(SimDeviceTest, OutOfStateRequestsStallIntoErrorAndClrStatusRecovers)
{
    struct Case {
        const char* name;
        std::function<void(Host&, usb::VirtualClock&)> reachState;
        std::function<UsbStatus(Host&)> request;
    };
    const auto idle = [](Host&, usb::VirtualClock&) {};
    const std::vector<Case> cases = {
        {"CLRSTATUS in dfuIDLE", idle, [](Host& h) { return h.out(dfu::kClrStatus, 0); }},
        {"UPLOAD in dfuDNLOAD-IDLE",
         [](Host& h, usb::VirtualClock& clk) { h.run(0, Host::command(dfu::kCmdSetAddress, kBase), clk); },
         [](Host& h) {
             std::vector<std::uint8_t> d;
             return h.in(dfu::kUpload, 2, &d, 64);
         }},
        {"DNLOAD longer than wTransferSize", idle,
         [](Host& h) { return h.out(dfu::kDnload, 2, std::vector<std::uint8_t>(65, 0)); }},
        {"DNLOAD block 1", idle, [](Host& h) { return h.out(dfu::kDnload, 1, {0}); }},
        {"unknown command", idle, [](Host& h) { return h.out(dfu::kDnload, 0, {0x77}); }},
        {"GETSTATE in dfuDNBUSY",
         [](Host& h, usb::VirtualClock&) {
             h.out(dfu::kDnload, 0, Host::command(dfu::kCmdSetAddress, kBase));
             h.getStatus();
         },
         [](Host& h) {
             std::vector<std::uint8_t> d;
             return h.in(dfu::kGetState, 0, &d, 1);
         }},
        {"DETACH in DFU mode", idle, [](Host& h) { return h.out(dfu::kDetach, 100); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimDevice device(smallConfig(), clock);
        Host h{device};
        c.reachState(h, *clock);
        EXPECT_EQ(c.request(h), UsbStatus::Stall);
        const Status s = h.getStatus();
        EXPECT_EQ(s.state, dfu::kDfuError);
        EXPECT_EQ(s.status, dfu::kErrStalledPacket);
        EXPECT_EQ(h.out(dfu::kAbort, 0), UsbStatus::Stall); // ABORT does not leave dfuERROR
        EXPECT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
        EXPECT_EQ(h.getStatus().state, dfu::kDfuIdle);
    }
}

// Memory behaves like flash: erase sets 0xFF, programming only clears bits,
// and the sector attributes of the layout are enforced. The flash that only
// clears bits is asked for by name; both kinds count second programmings.
TEST_F(SimDeviceTest, MemoryBehavesLikeFlash)
{
    sim::SimConfig lenient = smallConfig();
    lenient.flash = sim::FlashKind::ClearsBits;
    sim::SimDevice dev(lenient, clock);
    Host host{dev};
    dev.fillMemory(0x0F);
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdErase, kBase), *clock).state, dfu::kDnloadIdle);
    EXPECT_EQ(dev.readMemory(kBase, 1024), std::vector<std::uint8_t>(1024, 0xFF));
    EXPECT_EQ(dev.readMemory(kBase + 1024, 1), std::vector<std::uint8_t>{0x0F}); // next sector untouched
    EXPECT_EQ(dev.sectorErases(), (std::map<std::uint32_t, std::uint64_t>{{kBase, 1}}));

    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase + 1024), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.run(3, std::vector<std::uint8_t>(64, 0xF5), *clock).state, dfu::kDnloadIdle);
    // Block 3 lands one transfer size past the pointer; unerased 0x0F & 0xF5.
    EXPECT_EQ(dev.readMemory(kBase + 1024 + 64, 64), std::vector<std::uint8_t>(64, 0x05));
    EXPECT_EQ(dev.bytesProgrammedTwice(), 64u);
    EXPECT_EQ(dev.dataBlocksCovering(kBase + 1024 + 64), 1u);

    host.out(dfu::kAbort, 0);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(host.in(dfu::kUpload, 3, &read, 64), UsbStatus::Ok);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0x05));
    EXPECT_EQ(dev.state(), dfu::kUploadIdle);
    ASSERT_EQ(host.in(dfu::kUpload, 0, &read, 64), UsbStatus::Ok); // short reply ends the upload
    EXPECT_EQ(read, (std::vector<std::uint8_t>{0x00, dfu::kCmdSetAddress, dfu::kCmdErase, dfu::kCmdReadUnprotect}));
    EXPECT_EQ(dev.state(), dfu::kDfuIdle);

    struct Case {
        const char* name;
        std::uint8_t command;
        std::uint32_t address;
        std::uint8_t expectedStatus;
    };
    const Case cases[] = {
        {"erase read-only sector", dfu::kCmdErase, kBase + 2048, dfu::kErrTarget},
        {"erase non-erasable sector", dfu::kCmdErase, kBase + 3072, dfu::kErrTarget},
        {"erase unmapped", dfu::kCmdErase, kBase + 4096, dfu::kErrTarget},
        {"pointer unmapped", dfu::kCmdSetAddress, kBase - 64, dfu::kErrTarget},
        {"write read-only", 0x00, kBase + 2048, dfu::kErrTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s;
        if (c.command != 0x00) {
            s = host.run(0, Host::command(c.command, c.address), *clock);
        } else {
            ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, c.address), *clock).state, dfu::kDnloadIdle);
            s = host.run(2, std::vector<std::uint8_t>(64, 0), *clock);
        }
        EXPECT_EQ(s.state, dfu::kDfuError);
        EXPECT_EQ(s.status, c.expectedStatus);
        ASSERT_EQ(host.out(dfu::kClrStatus, 0), UsbStatus::Ok);
    }
    EXPECT_EQ(dev.readMemory(kBase + 2048, 2048), std::vector<std::uint8_t>(2048, 0x0F));

    // Writing past the end of the layout is refused; so is reading there.
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase + 3072), *clock).state, dfu::kDnloadIdle);
    Status past = host.run(2 + 1024 / 64, std::vector<std::uint8_t>(64, 0), *clock);
    EXPECT_EQ(past.state, dfu::kDfuError);
    EXPECT_EQ(past.status, dfu::kErrTarget);
    ASSERT_EQ(host.out(dfu::kClrStatus, 0), UsbStatus::Ok);
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase + 3072), *clock).state, dfu::kDnloadIdle);
    host.out(dfu::kAbort, 0);
    EXPECT_EQ(host.in(dfu::kUpload, 2 + 1024 / 64, &read, 64), UsbStatus::Stall);
    EXPECT_EQ(host.getStatus().status, dfu::kErrAddress);
}

// The default flash refuses a second programming without an erase between:
// the block fails with errPROG, nothing of it is stored, and it is counted.
TEST_F(SimDeviceTest, StrictFlashRefusesASecondProgrammingWithoutErase)
{
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.run(2, std::vector<std::uint8_t>(64, 0xF0), *clock).state, dfu::kDnloadIdle);
    EXPECT_EQ(dev.bytesProgrammedTwice(), 0u);
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    const Status again = host.run(2, std::vector<std::uint8_t>(64, 0x00), *clock);
    EXPECT_EQ(again.state, dfu::kDfuError);
    EXPECT_EQ(again.status, dfu::kErrProg);
    EXPECT_EQ(dev.bytesProgrammedTwice(), 64u);
    EXPECT_EQ(dev.readMemory(kBase, 64), std::vector<std::uint8_t>(64, 0xF0));
    ASSERT_EQ(host.out(dfu::kClrStatus, 0), UsbStatus::Ok);

    // After an erase the same bytes take a new programming.
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdErase, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.run(2, std::vector<std::uint8_t>(64, 0x00), *clock).state, dfu::kDnloadIdle);
    EXPECT_EQ(dev.bytesProgrammedTwice(), 64u);
    EXPECT_EQ(dev.readMemory(kBase, 64), std::vector<std::uint8_t>(64, 0x00));
}

// The ways a device takes a GETSTATUS that comes before its reported poll
// timeout while it is still busy, and what the flash holds afterwards.
TEST(SimDeviceEarlyPoll, EachBehaviourAnswersAsThatKindOfDeviceDoes)
{
    struct Case {
        const char* name;
        sim::EarlyPoll behaviour;
        UsbStatus earlyAnswer;
        std::uint8_t stateAfter;
        bool clockMovedToDone;
    };
    const Case cases[] = {
        {"answers", sim::EarlyPoll::Answers, UsbStatus::Ok, dfu::kDnBusy, false},
        {"stalls and drops the job", sim::EarlyPoll::StallDropsJob, UsbStatus::Stall, dfu::kDfuError, false},
        {"stalls and finishes the job", sim::EarlyPoll::StallFinishesJob, UsbStatus::Stall, dfu::kDfuError, false},
        {"stalls and keeps working", sim::EarlyPoll::StallKeepsWorking, UsbStatus::Stall, dfu::kDfuError, false},
        {"holds the request", sim::EarlyPoll::HoldsUntilDone, UsbStatus::Ok, dfu::kDnloadIdle, true},
        {"times out", sim::EarlyPoll::TimesOut, UsbStatus::Timeout, dfu::kDnBusy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config = smallConfig();
        config.earlyPoll = c.behaviour;
        sim::SimDevice device(config, clock);
        Host h{device};
        ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
        ASSERT_EQ(h.out(dfu::kDnload, 2, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
        ASSERT_EQ(h.getStatus().state, dfu::kDnBusy); // starts the 4 ms job, reports 50 ms
        const auto asked = clock->now();
        const Status early = h.getStatus();
        EXPECT_EQ(early.transfer, c.earlyAnswer);
        EXPECT_EQ(device.state(), c.stateAfter);
        if (c.earlyAnswer == UsbStatus::Ok)
            EXPECT_EQ(early.state, c.stateAfter);
        EXPECT_EQ(clock->now() - asked >= 4ms, c.clockMovedToDone);
        EXPECT_EQ(device.earlyPollCount(), 1u);
        // After the reported time a device answers as DFU 1.1 says.
        clock->advance(60ms);
        if (device.state() == dfu::kDfuError) {
            EXPECT_EQ(h.getStatus().status, dfu::kErrStalledPacket);
            ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
        } else {
            EXPECT_EQ(h.getStatus().state, dfu::kDnloadIdle);
        }
        EXPECT_EQ(device.earlyPollCount(), 1u);
        // Only the device that dropped the job has not written the block.
        const std::uint8_t expected = c.behaviour == sim::EarlyPoll::StallDropsJob ? 0xFF : 0x00;
        EXPECT_EQ(device.readMemory(kBase, 1), std::vector<std::uint8_t>{expected});
    }
}

// A job that goes on behind a stalled early poll: an UPLOAD meanwhile sees the
// block partly written, a DNLOAD that needs the flash waits for the job, and
// a job that fails leaves its own status once it ends.
TEST(SimDeviceEarlyPoll, AJobThatKeepsWorkingBehindAStallShowsWhatItHasDoneAndKeepsItsResult)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config = smallConfig();
    config.earlyPoll = sim::EarlyPoll::StallKeepsWorking;
    sim::SimDevice device(config, clock);
    Host h{device};
    auto startBlockAndStall = [&](std::uint16_t block) {
        ASSERT_EQ(h.out(dfu::kDnload, block, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
        ASSERT_EQ(h.getStatus().state, dfu::kDnBusy); // the 4 ms job starts
        ASSERT_EQ(h.getStatus().transfer, UsbStatus::Stall);
        ASSERT_EQ(h.getStatus().status, dfu::kErrStalledPacket);
        ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
    };
    ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(h.out(dfu::kAbort, 0), UsbStatus::Ok);
    const auto started = clock->now();
    startBlockAndStall(2);
    clock->advance(started + 2ms - clock->now());
    std::vector<std::uint8_t> read;
    ASSERT_EQ(h.in(dfu::kUpload, 2, &read, 64), UsbStatus::Ok);
    std::vector<std::uint8_t> half(32, 0x00);
    half.resize(64, 0xFF);
    EXPECT_EQ(read, half);
    ASSERT_EQ(h.out(dfu::kAbort, 0), UsbStatus::Ok);

    // The next write waits until the flash is free; the first job is whole.
    startBlockAndStall(3);
    ASSERT_EQ(h.out(dfu::kDnload, 4, std::vector<std::uint8_t>(64, 0x11)), UsbStatus::Ok);
    EXPECT_EQ(device.readMemory(kBase + 64, 64), std::vector<std::uint8_t>(64, 0x00));
    EXPECT_EQ(device.bytesProgrammedTwice(), 0u);

    // A write that fails behind the stall: its status is the device's state.
    clock->advance(60ms);
    ASSERT_EQ(h.getStatus().state, dfu::kDnBusy);
    clock->advance(60ms);
    ASSERT_EQ(h.getStatus().state, dfu::kDnloadIdle);
    device.addFault({sim::SimFault::Kind::StatusAtAddress, 0, kBase + 3 * 64, dfu::kErrWrite});
    startBlockAndStall(5);
    clock->advance(10ms);
    const Status after = h.getStatus();
    EXPECT_EQ(after.state, dfu::kDfuError);
    EXPECT_EQ(after.status, dfu::kErrWrite);
}

// A job that fails behind a stalled early poll: the device holds its first
// error, so the job's status shows only once the stall has been cleared
// (at CLRSTATUS, or at the job's end when that comes later). A block gets
// half way; an erase leaves its sector as it was.
TEST(SimDeviceEarlyPoll, AJobThatFailsBehindAStallShowsItsStatusOnceTheStallIsCleared)
{
    struct Case {
        const char* name;
        bool erase;
        bool clearedBeforeTheEnd;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"block, cleared after its end", false, false, dfu::kErrWrite},
        {"block, cleared while it runs", false, true, dfu::kErrWrite},
        {"erase, cleared after its end", true, false, dfu::kErrErase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config = smallConfig();
        config.earlyPoll = sim::EarlyPoll::StallFailsJob;
        sim::SimDevice device(config, clock);
        Host h{device};
        if (c.erase) {
            device.fillMemory(0x00);
            ASSERT_EQ(h.out(dfu::kDnload, 0, Host::command(dfu::kCmdErase, kBase)), UsbStatus::Ok);
        } else {
            ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
            ASSERT_EQ(h.out(dfu::kDnload, 2, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
        }
        ASSERT_EQ(h.getStatus().state, dfu::kDnBusy); // the job starts
        EXPECT_EQ(h.getStatus().transfer, UsbStatus::Stall);
        if (c.clearedBeforeTheEnd) {
            ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
            EXPECT_EQ(h.getStatus().state, dfu::kDfuIdle);
            clock->advance(40ms);
        } else {
            clock->advance(40ms);
            const Status held = h.getStatus();
            EXPECT_EQ(held.state, dfu::kDfuError);
            EXPECT_EQ(held.status, dfu::kErrStalledPacket);
            ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
        }
        const Status failed = h.getStatus();
        EXPECT_EQ(failed.state, dfu::kDfuError);
        EXPECT_EQ(failed.status, c.status);
        ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
        EXPECT_EQ(h.getStatus().state, dfu::kDfuIdle);
        if (c.erase) {
            EXPECT_EQ(device.readMemory(kBase, 1024), std::vector<std::uint8_t>(1024, 0x00));
        } else {
            std::vector<std::uint8_t> half(32, 0x00);
            half.resize(64, 0xFF);
            EXPECT_EQ(device.readMemory(kBase, 64), half);
        }
    }
}

// A device that answers uploads of its last downloaded block from its
// download buffer: the bytes sent, though the job was dropped and the
// memory holds none of them; the bytes beside them come from memory.
TEST(SimDeviceMemory, UploadsOfTheLastBlockCanComeFromTheDownloadBuffer)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config = smallConfig();
    config.earlyPoll = sim::EarlyPoll::StallDropsJob;
    config.uploadsFromDownloadBuffer = true;
    sim::SimDevice device(config, clock);
    Host h{device};
    ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase + 64), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(h.out(dfu::kDnload, 2, std::vector<std::uint8_t>(64, 0x5A)), UsbStatus::Ok);
    ASSERT_EQ(h.getStatus().state, dfu::kDnBusy);
    ASSERT_EQ(h.getStatus().transfer, UsbStatus::Stall); // the job is dropped
    ASSERT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
    ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(h.out(dfu::kAbort, 0), UsbStatus::Ok);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(h.in(dfu::kUpload, 2, &read, 64), UsbStatus::Ok);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0xFF));
    ASSERT_EQ(h.in(dfu::kUpload, 3, &read, 64), UsbStatus::Ok);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0x5A));
    EXPECT_EQ(device.readMemory(kBase + 64, 64), std::vector<std::uint8_t>(64, 0xFF));
}

// A device that holds an early poll longer than the host waits: the host
// gets no answer, the job goes on, and a later request sees its result.
TEST(SimDeviceEarlyPoll, AHoldLongerThanTheHostWaitsEndsInATimeoutAndTheJobGoesOn)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimConfig config = smallConfig();
    config.earlyPoll = sim::EarlyPoll::HoldsUntilDone;
    sim::SimDevice device(config, clock);
    Host h{device};
    ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(h.out(dfu::kDnload, 2, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
    ASSERT_EQ(h.getStatus().state, dfu::kDnBusy);
    std::uint8_t buffer[6] = {};
    std::size_t actual = 0;
    EXPECT_EQ(device.control({dfu::kRequestIn, dfu::kGetStatus, 0, 0, 6}, buffer, &actual, 1ms), UsbStatus::Timeout);
    EXPECT_EQ(device.state(), dfu::kDnBusy);
    clock->advance(4ms);
    EXPECT_EQ(h.getStatus().state, dfu::kDnloadIdle);
    EXPECT_EQ(device.readMemory(kBase, 1), std::vector<std::uint8_t>{0x00});
}

// Read-protected memory that answers every upload with a constant.
TEST(SimDeviceMemory, ReadProtectedMemoryUploadsAConstant)
{
    for (std::uint8_t constant : {std::uint8_t(0xFF), std::uint8_t(0x00)}) {
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config = smallConfig();
        config.uploadConstant = constant;
        sim::SimDevice device(config, clock);
        Host h{device};
        ASSERT_EQ(h.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
        ASSERT_EQ(h.run(2, std::vector<std::uint8_t>(64, 0x5A), *clock).state, dfu::kDnloadIdle);
        ASSERT_EQ(h.out(dfu::kAbort, 0), UsbStatus::Ok);
        std::vector<std::uint8_t> read;
        ASSERT_EQ(h.in(dfu::kUpload, 2, &read, 64), UsbStatus::Ok);
        EXPECT_EQ(read, std::vector<std::uint8_t>(64, constant));
        EXPECT_EQ(device.readMemory(kBase, 64), std::vector<std::uint8_t>(64, 0x5A));
    }
}

// ABORT is taken only in dfuIDLE, dfuDNLOAD-IDLE and dfuUPLOAD-IDLE.
TEST_F(SimDeviceTest, AbortInASyncStateStallsIntoError)
{
    ASSERT_EQ(host.out(dfu::kDnload, 0, Host::command(dfu::kCmdSetAddress, kBase)), UsbStatus::Ok);
    EXPECT_EQ(dev.state(), dfu::kDnloadSync);
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Stall);
    const Status s = host.getStatus();
    EXPECT_EQ(s.state, dfu::kDfuError);
    EXPECT_EQ(s.status, dfu::kErrStalledPacket);
}

// bmAttributes as configured; the functional descriptor after each alternate
// setting or only after the last.
TEST_F(SimDeviceTest, FunctionalDescriptorPlacementAndAttributes)
{
    for (bool each : {true, false}) {
        SCOPED_TRACE(each ? "after each" : "after the last");
        sim::SimConfig config = smallConfig();
        config.attributes = 0x05;
        config.functionalAfterEachAlternate = each;
        sim::SimDevice device(config, clock);
        const std::vector<std::uint8_t> d = device.configDescriptor();
        std::vector<std::size_t> interfaces, functionals;
        for (std::size_t pos = 0; pos + 1 < d.size() && d[pos] >= 2; pos += d[pos]) {
            if (d[pos + 1] == 4)
                interfaces.push_back(pos);
            if (d[pos + 1] == dfu::kFunctionalDescriptorType) {
                functionals.push_back(pos);
                EXPECT_EQ(d[pos + 2], 0x05);
            }
        }
        ASSERT_EQ(interfaces.size(), 2u);
        if (each) {
            ASSERT_EQ(functionals.size(), 2u);
            EXPECT_GT(functionals[0], interfaces[0]);
            EXPECT_LT(functionals[0], interfaces[1]);
        } else {
            ASSERT_EQ(functionals.size(), 1u);
        }
        EXPECT_GT(functionals.back(), interfaces.back());
    }
}

// The reported poll timeout and the real busy time are separate; the bus
// time of every request is charged to the clock.
TEST_F(SimDeviceTest, EarlyStatusRequestSeesBusyUntilTheRealBusyTimeHasPassed)
{
    sim::SimConfig config = smallConfig();
    config.timing.transferFixed = 1ms;
    config.timing.transferPerByte = 2us;
    sim::SimDevice device(config, clock);
    Host h{device};

    const auto t0 = clock->now();
    ASSERT_EQ(h.out(dfu::kDnload, 0, Host::command(dfu::kCmdSetAddress, kBase)), UsbStatus::Ok);
    EXPECT_EQ(clock->now() - t0, 1ms + 10us); // 5 data bytes
    Status s = h.getStatus();
    EXPECT_EQ(s.state, dfu::kDnBusy);
    EXPECT_EQ(s.pollMs, 50u);
    clock->advance(50ms);
    ASSERT_EQ(h.getStatus().state, dfu::kDnloadIdle);

    ASSERT_EQ(h.run(2, std::vector<std::uint8_t>(64, 0x00), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(h.out(dfu::kDnload, 3, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
    EXPECT_EQ(h.getStatus().state, dfu::kDnBusy);
    clock->advance(2ms);
    s = h.getStatus(); // 3 ms after the start: still busy, the rest of the reported time
    EXPECT_EQ(s.state, dfu::kDnBusy);
    EXPECT_EQ(s.pollMs, 47u);
    EXPECT_EQ(device.readMemory(kBase + 64, 1), std::vector<std::uint8_t>{0xFF}); // not written yet
    clock->advance(1ms);
    s = h.getStatus();
    EXPECT_EQ(s.state, dfu::kDnloadIdle);
    EXPECT_EQ(device.readMemory(kBase + 64, 1), std::vector<std::uint8_t>{0x00});
}

// Each fault kind shows as a real device would show it.
TEST_F(SimDeviceTest, InjectedFaults)
{
    using Kind = sim::SimFault::Kind;
    // An early status request on a device that cannot take one: stalled, and
    // the block in flight is lost.
    dev.addFault({Kind::TakesEarlyPolls});
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.out(dfu::kDnload, 2, std::vector<std::uint8_t>(64, 0x00)), UsbStatus::Ok);
    host.getStatus();
    clock->advance(2ms); // still busy: the stall comes only while the job runs
    EXPECT_EQ(host.getStatus().transfer, UsbStatus::Stall);
    EXPECT_EQ(dev.state(), dfu::kDfuError);
    EXPECT_EQ(dev.readMemory(kBase, 1), std::vector<std::uint8_t>{0xFF});
    dev.clearFaults();
    host.out(dfu::kClrStatus, 0);

    // Status error at an address, request faults counted from the addition.
    dev.addFault({Kind::StatusAtAddress, 0, kBase + 10, dfu::kErrWrite});
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    Status s = host.run(2, std::vector<std::uint8_t>(64, 0x00), *clock);
    EXPECT_EQ(s.state, dfu::kDfuError);
    EXPECT_EQ(s.status, dfu::kErrWrite);
    dev.clearFaults();
    host.out(dfu::kClrStatus, 0);

    dev.addFault({Kind::StallRequest, 2});
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Ok);
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Stall);
    dev.clearFaults();
    host.out(dfu::kClrStatus, 0);

    dev.addFault({Kind::WrongStateStatus, 1});
    EXPECT_EQ(host.getStatus().state, dfu::kManifest);
    EXPECT_EQ(host.getStatus().state, dfu::kDfuIdle);
    dev.clearFaults();

    // A request the device carries out although the host hears nothing back.
    dev.addFault({Kind::AnswerLost, 1});
    EXPECT_EQ(host.out(dfu::kDnload, 0, Host::command(dfu::kCmdSetAddress, kBase)), UsbStatus::Timeout);
    EXPECT_EQ(dev.state(), dfu::kDnloadSync);
    dev.clearFaults();
    host.getStatus();
    clock->advance(60ms);
    ASSERT_EQ(host.getStatus().state, dfu::kDnloadIdle);

    dev.addFault({Kind::CorruptByte, 0, kBase + 70});
    ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, kBase), *clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.run(3, std::vector<std::uint8_t>(64, 0xA5), *clock).state, dfu::kDnloadIdle);
    EXPECT_EQ(dev.readMemory(kBase + 69, 3), (std::vector<std::uint8_t>{0xA5, 0x5A, 0xA5}));
    dev.clearFaults();

    bool unplugNotified = false;
    dev.setUnplugHandler([&] { unplugNotified = true; });
    dev.addFault({Kind::UnplugAfterRequests, 1});
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Ok);
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::NoDevice);
    EXPECT_TRUE(unplugNotified);
    EXPECT_TRUE(dev.unplugged());
}

} // namespace

namespace {

TEST(SimTransportTest, HotplugEventsAndAttachmentsFollowThePlugging)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimTransport transport(clock);
    std::vector<usb::HotplugEvent> events;
    transport.setHotplugHandler([&](const usb::HotplugEvent& e) { events.push_back(e); });

    auto device = std::make_shared<sim::SimDevice>(smallConfig(), clock);
    const std::string path = transport.attach(device, {2, {1, 4}, 1, 0, true});
    EXPECT_EQ(path, "usb-2-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}");
    auto listed = transport.enumerateDfuInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    const std::uint64_t firstAttach = listed[0].attachId;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].arrived);
    EXPECT_TRUE(events[0].hasDfuInterface);

    // An unplug fault takes the device off the bus and says so.
    auto connection = transport.open(path).valueOr(nullptr);
    ASSERT_TRUE(connection);
    device->addFault({sim::SimFault::Kind::UnplugAfterRequests, 0});
    EXPECT_EQ(connection->control({dfu::kRequestOut, dfu::kAbort, 0, 0, 0}, nullptr, 1s).status(), UsbStatus::NoDevice);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].arrived);
    EXPECT_TRUE(transport.enumerateDfuInterfaces().empty());
    EXPECT_EQ(transport.open(path).status(), usb::UsbStatus::NotFound);

    // Plugged in again at the same place: a new attachment, the memory kept.
    device->clearFaults();
    device->plugBackIn();
    EXPECT_EQ(transport.attach(device, {2, {1, 4}, 1, 0, true}), path);
    listed = transport.enumerateDfuInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].attachId, firstAttach);
    EXPECT_EQ(events.size(), 3u);
    // The old connection stays dead; a new one works.
    EXPECT_EQ(connection->control({dfu::kRequestOut, dfu::kAbort, 0, 0, 0}, nullptr, 1s).status(), UsbStatus::NoDevice);
    auto again = transport.open(path).valueOr(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stringDescriptor(4), "KIVO100");
}

} // namespace

// The plain DFU 1.1 device (no extended commands) and leaving DFU mode:
// blocks strictly in order from 0, manifestation tolerant or waiting for its
// reset, uploads that end with a short frame, and the 1.1a device starting
// its firmware after the zero-length DNLOAD.
#include "sim_host.h"

#include "sim/sim_device.h"
#include "sim/sim_transport.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace dfu = usb::dfu;
using usb::UsbStatus;

constexpr std::uint8_t kTolerant = 0x07;    // can download, can upload, manifestation tolerant
constexpr std::uint8_t kNotTolerant = 0x03; // can download, can upload

sim::SimConfig plainConfig(std::uint8_t attributes = kTolerant)
{
    sim::SimConfig c = sim::plainDfuConfig(1024, attributes);
    c.transferSize = 64;
    c.timing.reportedWritePoll = 10ms;
    c.timing.realWriteBusy = 2ms;
    c.timing.reportedErasePoll = 30ms;
    c.plain->firstBlockBusy = 100ms; // longer than reported: the first block answers dfuDNBUSY again
    c.plain->manifestBusy = 40ms;
    c.plain->reportedManifestPoll = 40ms;
    return c;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

struct PlainFixture : ::testing::Test {
    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();

    // Blocks 0, 1, 2 ... of the image; every one must end in dfuDNLOAD-IDLE.
    static void download(Host& host, const std::vector<std::uint8_t>& image, usb::VirtualClock& clock)
    {
        for (std::size_t offset = 0, block = 0; offset < image.size(); offset += 64, ++block) {
            const auto end = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), offset + 64));
            const Status s = host.run(static_cast<std::uint16_t>(block),
                                      {image.begin() + static_cast<std::ptrdiff_t>(offset), end}, clock);
            ASSERT_EQ(s.state, dfu::kDnloadIdle) << "block " << block;
            ASSERT_EQ(s.status, dfu::kOk);
        }
    }
};

TEST_F(PlainFixture, DescriptorSaysDfu11WithoutLayoutString)
{
    sim::SimDevice dev(plainConfig(), clock);
    const auto d = dev.configDescriptor();
    ASSERT_GE(d.size(), 9u + 9u + 9u);
    EXPECT_EQ(d[9 + 8], 0); // iInterface: no layout string
    EXPECT_EQ(d[18 + 1], dfu::kFunctionalDescriptorType);
    EXPECT_EQ(d[18 + 7] | d[18 + 8] << 8, 0x0110);
}

// The image lands from the start of the application area; the first block
// erases the area first (one erase, old contents gone); the manifestation of
// a tolerant device ends in dfuIDLE; the upload returns exactly the image,
// its last frame short (here empty: the image fills whole frames).
TEST_F(PlainFixture, DownloadManifestThenUploadTheImageBack)
{
    for (const std::size_t size : {200u, 256u}) {
        SCOPED_TRACE(size);
        sim::SimDevice dev(plainConfig(), clock);
        Host host{dev};
        dev.fillMemory(0x00);
        const auto image = pattern(size, 7);
        download(host, image, *clock);
        EXPECT_EQ(dev.sectorErases(), (std::map<std::uint32_t, std::uint64_t>{{0, 1}}));
        EXPECT_EQ(dev.readMemory(0, static_cast<std::uint32_t>(size)), image);
        EXPECT_EQ(dev.readMemory(static_cast<std::uint32_t>(size), 1), std::vector<std::uint8_t>{0xFF});
        EXPECT_EQ(dev.bytesProgrammedTwice(), 0u);

        ASSERT_EQ(host.out(dfu::kDnload, static_cast<std::uint16_t>((size + 63) / 64)), UsbStatus::Ok);
        EXPECT_EQ(dev.state(), dfu::kManifestSync);
        Status s = host.getStatus();
        EXPECT_EQ(s.state, dfu::kManifest);
        EXPECT_EQ(s.pollMs, 40u);
        clock->advance(40ms);
        EXPECT_EQ(host.getStatus().state, dfu::kDfuIdle);

        std::vector<std::uint8_t> read, frame;
        std::uint16_t block = 0;
        do {
            ASSERT_EQ(host.in(dfu::kUpload, block++, &frame, 64), UsbStatus::Ok);
            read.insert(read.end(), frame.begin(), frame.end());
        } while (frame.size() == 64 && block < 100);
        EXPECT_EQ(read, image);
        EXPECT_EQ(frame.size(), size % 64);
        EXPECT_EQ(dev.state(), dfu::kDfuIdle);
    }
}

// Every request out of order is stalled into dfuERROR/errSTALLEDPKT, and
// nothing of it is written.
TEST_F(PlainFixture, RequestsOutOfOrderStallIntoError)
{
    const auto block = [](std::uint8_t fill, std::size_t size = 64) { return std::vector<std::uint8_t>(size, fill); };
    struct Case {
        const char* name;
        std::function<void(Host&, usb::VirtualClock&)> reachState;
        std::function<UsbStatus(Host&)> request;
    };
    const auto idle = [](Host&, usb::VirtualClock&) {};
    const auto firstBlockSent = [&](Host& h, usb::VirtualClock& clk) { h.run(0, block(0x11), clk); };
    const std::vector<Case> cases = {
        {"a download starting with block 1", idle, [&](Host& h) { return h.out(dfu::kDnload, 1, block(0x22)); }},
        {"block 2 after block 0", firstBlockSent, [&](Host& h) { return h.out(dfu::kDnload, 2, block(0x22)); }},
        {"block 0 again", firstBlockSent, [&](Host& h) { return h.out(dfu::kDnload, 0, block(0x22)); }},
        {"a block after a short one", [&](Host& h, usb::VirtualClock& clk) { h.run(0, block(0x11, 10), clk); },
         [&](Host& h) { return h.out(dfu::kDnload, 1, block(0x22)); }},
        {"zero-length DNLOAD in dfuIDLE", idle, [](Host& h) { return h.out(dfu::kDnload, 0); }},
        {"UPLOAD starting with block 1", idle,
         [](Host& h) {
             std::vector<std::uint8_t> d;
             return h.in(dfu::kUpload, 1, &d, 64);
         }},
        {"UPLOAD block 2 after block 0",
         [](Host& h, usb::VirtualClock&) {
             std::vector<std::uint8_t> d;
             h.in(dfu::kUpload, 0, &d, 64);
         },
         [](Host& h) {
             std::vector<std::uint8_t> d;
             return h.in(dfu::kUpload, 2, &d, 64);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimDevice dev(plainConfig(), clock);
        Host h{dev};
        c.reachState(h, *clock);
        EXPECT_EQ(c.request(h), UsbStatus::Stall);
        const Status s = h.getStatus();
        EXPECT_EQ(s.state, dfu::kDfuError);
        EXPECT_EQ(s.status, dfu::kErrStalledPacket);
        EXPECT_EQ(dev.dataBlocksCovering(64), 0u);
        EXPECT_EQ(h.out(dfu::kClrStatus, 0), UsbStatus::Ok);
    }
}

TEST_F(PlainFixture, BlockPastTheApplicationAreaFailsWithErrAddressAndAbortEndsAnUpload)
{
    sim::SimDevice dev(plainConfig(), clock);
    Host host{dev};
    download(host, pattern(1024, 0), *clock);
    const Status past = host.run(16, std::vector<std::uint8_t>(64, 0), *clock);
    EXPECT_EQ(past.state, dfu::kDfuError);
    EXPECT_EQ(past.status, dfu::kErrAddress);
    ASSERT_EQ(host.out(dfu::kClrStatus, 0), UsbStatus::Ok);

    std::vector<std::uint8_t> frame;
    ASSERT_EQ(host.in(dfu::kUpload, 0, &frame, 64), UsbStatus::Ok);
    EXPECT_EQ(frame, pattern(64, 0));
    EXPECT_EQ(dev.state(), dfu::kUploadIdle);
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Ok);
    EXPECT_EQ(dev.state(), dfu::kDfuIdle);
}

// Block numbers wrap after 0xFFFF: block 0 follows block 0xFFFF and its
// bytes land after those of block 0xFFFF, not over block 0's.
TEST_F(PlainFixture, BlockNumbersWrapAfter0xFFFF)
{
    constexpr std::uint32_t kBlocks = 0x10000 + 2;
    sim::SimConfig config = plainConfig();
    config.transferSize = 4;
    config.plain->applicationSize = kBlocks * 4;
    config.timing = {};
    config.timing.eraseBusy = {};
    config.plain->firstBlockBusy = 0us;
    sim::SimDevice dev(config, clock);
    Host host{dev};
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        const auto v = static_cast<std::uint8_t>(b);
        const Status s = host.run(static_cast<std::uint16_t>(b), {v, v, v, static_cast<std::uint8_t>(b >> 16)}, *clock);
        ASSERT_EQ(s.state, dfu::kDnloadIdle) << "block " << b;
    }
    EXPECT_EQ(dev.readMemory(0, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(dev.readMemory(0x10000 * 4, 8), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(dev.bytesProgrammedTwice(), 0u);
}

// Leaving DFU mode: the device comes back at the same place in run-time
// mode and runs the firmware from where it was told. A plain device that is
// not manifestation tolerant answers nothing once manifested until its USB
// reset; a 1.1a device starts on the GETSTATUS after the zero-length DNLOAD,
// leaving the bus right after its answer or before it.
struct LeaveCase {
    const char* name;
    sim::SimConfig config;
    std::function<void(Host&, usb::DeviceConnection&, usb::VirtualClock&)> leave;
    std::uint32_t startedAt;
};

class LeavingDfuMode : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(LeavingDfuMode, DeviceComesBackInRunTimeModeRunningItsFirmware)
{
    const LeaveCase& c = GetParam();
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimTransport transport(clock);
    auto device = std::make_shared<sim::SimDevice>(c.config, clock);
    transport.attach(device, {1, {4}, 1, 0, true});
    auto connection = transport.open(transport.enumerateDfuInterfaces().at(0).path).valueOr(nullptr);
    ASSERT_TRUE(connection);
    Host host{*device};
    c.leave(host, *connection, *clock);

    const auto list = transport.enumerateDfuInterfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].dfuMode);
    EXPECT_EQ(usb::parseInterfacePath(list[0].path)->ports, std::vector<std::uint8_t>{4});
    EXPECT_EQ(device->state(), dfu::kAppIdle);
    EXPECT_EQ(device->firmwareStartedAt(), c.startedAt);
}

void manifestWithoutTolerance(Host& host, usb::DeviceConnection& connection, usb::VirtualClock& clock)
{
    ASSERT_EQ(host.run(0, pattern(64, 1), clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.out(dfu::kDnload, 1), UsbStatus::Ok);
    ASSERT_EQ(host.getStatus().state, dfu::kManifest);
    clock.advance(40ms);
    // Waiting for its reset: no answer to any DFU request, not even ABORT.
    EXPECT_EQ(host.getStatus().transfer, UsbStatus::Timeout);
    EXPECT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Timeout);
    EXPECT_EQ(host.dev.state(), dfu::kManifestWaitReset);
    EXPECT_EQ(connection.resetDevice().status(), UsbStatus::Ok);
}

// Manifested, a tolerant device is back in dfuIDLE with a valid firmware:
// a USB reset starts it, as DFU 1.1's state table has it.
void manifestTolerantThenReset(Host& host, usb::DeviceConnection& connection, usb::VirtualClock& clock)
{
    ASSERT_EQ(host.run(0, pattern(64, 1), clock).state, dfu::kDnloadIdle);
    ASSERT_EQ(host.out(dfu::kDnload, 1), UsbStatus::Ok);
    ASSERT_EQ(host.getStatus().state, dfu::kManifest);
    clock.advance(40ms);
    ASSERT_EQ(host.getStatus().state, dfu::kDfuIdle);
    EXPECT_EQ(connection.resetDevice().status(), UsbStatus::Ok);
}

std::function<void(Host&, usb::DeviceConnection&, usb::VirtualClock&)> leave11a(UsbStatus statusRequest)
{
    return [statusRequest](Host& host, usb::DeviceConnection& connection, usb::VirtualClock& clock) {
        ASSERT_EQ(host.run(0, Host::command(dfu::kCmdSetAddress, 0x08004000), clock).state, dfu::kDnloadIdle);
        ASSERT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Ok);
        ASSERT_EQ(host.out(dfu::kDnload, 0), UsbStatus::Ok);
        EXPECT_EQ(host.dev.state(), dfu::kManifestSync);
        std::uint8_t reply[dfu::kStatusLength] = {};
        const auto moved = connection.control({dfu::kRequestIn, dfu::kGetStatus, 0, 0, dfu::kStatusLength}, reply, 1s);
        EXPECT_EQ(moved.status(), statusRequest);
        if (moved)
            EXPECT_EQ(reply[4], dfu::kManifest);
    };
}

sim::SimConfig leavingDuringTheRequest()
{
    sim::SimConfig config;
    config.leavesBus = sim::LeavesBus::DuringStatusRequest;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavingDfuMode,
    ::testing::Values(LeaveCase{"PlainAfterResetFromManifestWaitReset", plainConfig(kNotTolerant),
                                manifestWithoutTolerance, 0},
                      LeaveCase{"PlainTolerantAfterResetInIdle", plainConfig(kTolerant), manifestTolerantThenReset, 0},
                      LeaveCase{"ExtendedAfterTheStatusAnswer", sim::SimConfig{}, leave11a(UsbStatus::Ok), 0x08004000},
                      LeaveCase{"ExtendedDuringTheStatusRequest", leavingDuringTheRequest(),
                                leave11a(UsbStatus::NoDevice), 0x08004000}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an image manifested since its area was erased, the firmware is
// not known to be valid: a reset in dfuIDLE leaves the device in DFU mode,
// before any download and after a manifested one was followed by one cut
// short (its first block erased the area).
TEST_F(PlainFixture, ResetInIdleWithoutAValidFirmwareStaysInDfuMode)
{
    for (const bool downloadStarted : {false, true}) {
        SCOPED_TRACE(downloadStarted);
        sim::SimTransport transport(clock);
        auto device = std::make_shared<sim::SimDevice>(plainConfig(), clock);
        transport.attach(device);
        auto connection = transport.open(transport.enumerateDfuInterfaces().at(0).path).valueOr(nullptr);
        ASSERT_TRUE(connection);
        Host host{*device};
        if (downloadStarted) {
            ASSERT_EQ(host.run(0, pattern(64, 1), *clock).state, dfu::kDnloadIdle);
            ASSERT_EQ(host.out(dfu::kDnload, 1), UsbStatus::Ok);
            ASSERT_EQ(host.getStatus().state, dfu::kManifest);
            clock->advance(40ms);
            ASSERT_EQ(host.getStatus().state, dfu::kDfuIdle);
            ASSERT_EQ(host.run(0, pattern(64, 2), *clock).state, dfu::kDnloadIdle);
            ASSERT_EQ(host.out(dfu::kAbort, 0), UsbStatus::Ok);
        }
        ASSERT_EQ(device->state(), dfu::kDfuIdle);
        EXPECT_EQ(connection->resetDevice().status(), UsbStatus::Ok);
        EXPECT_TRUE(transport.enumerateDfuInterfaces().at(0).dfuMode);
        EXPECT_EQ(device->firmwareStartedAt(), std::nullopt);
    }
}

} // namespace
} // namespace kivo::test

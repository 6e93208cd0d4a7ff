// The plain DFU 1.1 engine and leaving DFU mode, on the strict simulated
// device on virtual time: an image flashed reads back equal, a device that
// is not manifestation tolerant is reported waiting for its reset, device
// errors carry their status and block, no wait outlives its bound whatever
// poll timeouts a device reports, and an upload ends at the first short frame.
#include "ops_fixture.h"

#include "dfulib/dfu_protocol.h"
#include "dfulib/plain_protocol.h"
#include "usb/dfu_class.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace ud = usb::dfu;

constexpr std::uint8_t kTolerant = 0x07;
constexpr std::uint8_t kNotTolerant = 0x03;
constexpr std::uint32_t kArea = 64 * 1024;

// A plain device behind the in-process transport, and an engine on it.
struct PlainRig {
    explicit PlainRig(sim::SimConfig config, dfu::PlainLimits limits = {})
        : device(std::make_shared<sim::SimDevice>(config, clock)),
          connection(transport.open(transport.attach(device)).valueOr(nullptr)),
          engine(*connection, *clock, 0, config.transferSize, (config.attributes & 0x04) != 0, stop, limits)
    {}

    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    sim::SimTransport transport{clock};
    std::shared_ptr<sim::SimDevice> device;
    std::unique_ptr<usb::DeviceConnection> connection;
    std::atomic<bool> stop{false};
    dfu::PlainDfuEngine engine;
};

sim::SimConfig plainConfig(std::uint8_t attributes = kTolerant)
{
    sim::SimConfig config = sim::plainDfuConfig(kArea, attributes);
    config.transferSize = 2048;
    return config;
}

// The image reads back equal, whether its last frame is short or empty; a
// tolerant device is back in dfuIDLE and every byte counted once.
TEST(PlainEngine, FlashedImageReadsBackEqual)
{
    for (const std::size_t size : {10000u, 8192u}) {
        SCOPED_TRACE(size);
        PlainRig rig(plainConfig());
        rig.device->fillMemory(0x00);
        const auto image = patternBytes(size, 3);
        std::uint64_t progress = 0;
        dfu::AfterManifest after{};
        ASSERT_EQ(rig.engine.download(
                      image, [&](std::uint64_t done) { progress = done; }, &after),
                  std::nullopt);
        EXPECT_EQ(after, dfu::AfterManifest::InDfuIdle);
        EXPECT_EQ(progress, size);
        EXPECT_EQ(rig.device->state(), ud::kDfuIdle);
        EXPECT_EQ(rig.device->bytesProgrammedTwice(), 0u);

        std::vector<std::uint8_t> read;
        ASSERT_EQ(rig.engine.upload(kArea, &read, [](std::uint64_t) {}), std::nullopt);
        EXPECT_EQ(read, image);
        EXPECT_EQ(rig.device->state(), ud::kDfuIdle);
    }
}

TEST(PlainEngine, DeviceNotManifestationTolerantIsReportedWaitingForItsResetAndLeavesOnIt)
{
    PlainRig rig(plainConfig(kNotTolerant));
    const auto image = patternBytes(5000, 9);
    dfu::AfterManifest after{};
    ASSERT_EQ(rig.engine.download(
                  image, [](std::uint64_t) {}, &after),
              std::nullopt);
    EXPECT_EQ(after, dfu::AfterManifest::WaitsForReset);
    EXPECT_EQ(rig.device->readMemory(0, 5000), image);

    EXPECT_EQ(rig.engine.leave(), std::nullopt);
    const auto list = rig.transport.enumerateDfuInterfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].dfuMode);
    EXPECT_EQ(rig.device->firmwareStartedAt(), 0u);
}

// A device's verdict ends the download with its status, state and the
// failing block's offset; a lost device ends it as unplugged.
TEST(PlainEngine, DeviceFailureMidDownloadIsReportedWithItsStatusAndBlock)
{
    struct Case {
        const char* name;
        sim::SimFault fault;
        dfu::Failure expected;
    };
    const Case cases[] = {
        {"errPROG in block 3",
         {sim::SimFault::Kind::StatusAtAddress, 0, 3 * 2048 + 5, ud::kErrProg},
         {DfuFailureKind::DeviceStatus, dfu::DeviceReport{ud::kErrProg, ud::kDfuError}, 3 * 2048, 3 * 2048}},
        {"errWRITE in block 0",
         {sim::SimFault::Kind::StatusAtAddress, 0, 100, ud::kErrWrite},
         {DfuFailureKind::DeviceStatus, dfu::DeviceReport{ud::kErrWrite, ud::kDfuError}, 0, 0}},
        {"unplugged at block 2",
         {sim::SimFault::Kind::UnplugAtAddress, 0, 2 * 2048},
         {DfuFailureKind::Unplugged, std::nullopt, 2 * 2048, 2 * 2048}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainRig rig(plainConfig());
        rig.device->addFault(c.fault);
        dfu::AfterManifest after{};
        const dfu::Outcome failure = rig.engine.download(
            patternBytes(10000, 1), [](std::uint64_t) {}, &after);
        ASSERT_TRUE(failure);
        // The blocks before the failing one are what the device confirmed.
        EXPECT_EQ(*failure, c.expected);
    }
}

// Poll timeouts are untrusted: a device that reports hours is asked again
// once the job's bound has passed (and its work is taken when done), one
// that stays busy beyond every bound fails with a time-out at that bound.
TEST(PlainEngine, AbsurdPollTimeoutsAreBoundedByTheJobsBound)
{
    dfu::PlainLimits limits;
    limits.firstBlockBound = 3s;
    limits.writeBound = 2s;
    limits.manifestBound = 4s;
    struct Case {
        const char* name;
        std::optional<sim::SimFault> fault;
        bool succeeds;
        usb::Micros atMost; // virtual time the download may take
    };
    const Case cases[] = {
        {"reports hours, done at once", std::nullopt, true, 3s + 2s + 4s + 1s},
        {"busy beyond every bound", sim::SimFault{sim::SimFault::Kind::SlowDevice, 0, 0, 0, 1e6}, false, 3s + 1s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimConfig config = plainConfig();
        config.timing.reportedWritePoll = std::chrono::milliseconds(0xFFFFFF);
        config.timing.reportedErasePoll = std::chrono::milliseconds(0xFFFFFF);
        config.plain->reportedManifestPoll = std::chrono::milliseconds(0xFFFFFF);
        PlainRig rig(config, limits);
        if (c.fault)
            rig.device->addFault(*c.fault);
        const auto start = rig.clock->now();
        dfu::AfterManifest after{};
        const dfu::Outcome failure = rig.engine.download(
            patternBytes(4096, 2), [](std::uint64_t) {}, &after);
        EXPECT_LE(rig.clock->now() - start, c.atMost);
        EXPECT_EQ(!failure, c.succeeds);
        if (c.succeeds)
            EXPECT_EQ(rig.device->readMemory(0, 4096), patternBytes(4096, 2));
        else
            EXPECT_EQ(failure->kind, DfuFailureKind::Timeout);
    }
}

// An upload ends at the first frame shorter than asked, or at the caller's
// limit (the device is then stopped with ABORT); either way it is in dfuIDLE.
TEST(PlainEngine, UploadEndsAtTheFirstShortFrameOrTheLimit)
{
    const auto image = patternBytes(10000, 4);
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::optional<sim::SimFault> fault;
        std::size_t expected;
    };
    const Case cases[] = {
        {"the image's end", kArea, std::nullopt, 10000},
        {"half a frame at 4096", kArea, sim::SimFault{sim::SimFault::Kind::ShortUpload, 0, 4096}, 4096 + 1024},
        {"the limit inside a frame", 3000, std::nullopt, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainRig rig(plainConfig());
        dfu::AfterManifest after{};
        ASSERT_EQ(rig.engine.download(
                      image, [](std::uint64_t) {}, &after),
                  std::nullopt);
        if (c.fault)
            rig.device->addFault(*c.fault);
        std::vector<std::uint8_t> read;
        ASSERT_EQ(rig.engine.upload(c.limit, &read, [](std::uint64_t) {}), std::nullopt);
        EXPECT_EQ(read, std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<long>(c.expected)));
        EXPECT_EQ(rig.device->state(), ud::kDfuIdle);
    }
}

// A transfer size of 0 in a device's descriptor would never end a transfer,
// an empty image has nothing to send: both are refused before any request.
TEST(PlainEngine, ZeroTransferSizeAndEmptyImageAreRefusedBeforeAnyRequest)
{
    for (const std::uint16_t transferSize : {std::uint16_t{0}, std::uint16_t{2048}}) {
        SCOPED_TRACE(transferSize);
        sim::SimConfig config = plainConfig();
        config.transferSize = transferSize;
        PlainRig rig(config);
        const auto before = rig.device->controlRequestCount();
        dfu::AfterManifest after{};
        const std::vector<std::uint8_t> image = transferSize == 0 ? patternBytes(100, 1) : std::vector<std::uint8_t>{};
        const dfu::Outcome download = rig.engine.download(
            image, [](std::uint64_t) {}, &after);
        ASSERT_TRUE(download);
        EXPECT_EQ(download->kind, transferSize == 0 ? DfuFailureKind::Protocol : DfuFailureKind::Refused);
        if (transferSize == 0) {
            std::vector<std::uint8_t> read;
            EXPECT_TRUE(rig.engine.upload(kArea, &read, [](std::uint64_t) {}));
        }
        EXPECT_EQ(rig.device->controlRequestCount(), before);
    }
}

// A 1.1a device leaves DFU mode and runs its firmware from the address given,
// whether it leaves the bus before the status answer or right after it; a
// start address outside its memory is refused with the device's status.
TEST(LeaveDfuMode, ExtendedDeviceStartsItsFirmwareAtTheAddressGiven)
{
    struct Case {
        const char* name;
        sim::LeavesBus leaves;
        std::uint32_t startAddress;
        std::optional<std::uint8_t> refusedWith;
    };
    const Case cases[] = {
        {"after the answer", sim::LeavesBus::AfterStatusAnswer, kFlashBase + 0x4000, std::nullopt},
        {"during the request", sim::LeavesBus::DuringStatusRequest, kFlashBase, std::nullopt},
        {"outside its memory", sim::LeavesBus::AfterStatusAnswer, 0x20000000, ud::kErrTarget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<usb::VirtualClock>();
        sim::SimConfig config;
        config.leavesBus = c.leaves;
        auto device = std::make_shared<sim::SimDevice>(config, clock);
        sim::SimTransport transport(clock);
        auto connection = transport.open(transport.attach(device)).valueOr(nullptr);
        ASSERT_TRUE(connection);
        std::atomic<bool> stop{false};
        dfu::DfuEngine engine(*connection, *clock, 0, config.transferSize, dfu::PollingRule::EarlyWhenAnswered, stop);
        const dfu::Outcome failure = engine.leave(c.startAddress);
        const auto list = transport.enumerateDfuInterfaces();
        ASSERT_EQ(list.size(), 1u);
        if (c.refusedWith) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind, DfuFailureKind::DeviceStatus);
            ASSERT_TRUE(failure->report);
            EXPECT_EQ(failure->report->status, *c.refusedWith);
            EXPECT_TRUE(list[0].dfuMode);
            EXPECT_EQ(device->firmwareStartedAt(), std::nullopt);
        } else {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_FALSE(list[0].dfuMode);
            EXPECT_EQ(device->firmwareStartedAt(), c.startAddress);
        }
    }
}

} // namespace
} // namespace kivo::test

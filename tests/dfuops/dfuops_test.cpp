// The operation library against the simulated device: whole updates, each
// fault, stops, relaunches and the launch checks.
#include "ops_fixture.h"

#include "drive/files.h"

#include "dfulib/dfu_container.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "dfulib/failure.h"
#include "dfulib/mapping.h"
#include "usb/dfu_class.h"

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace kivo::test;
namespace ud = usb::dfu;
using Kind = sim::SimFault::Kind;

namespace {

// Three elements: one inside the first 16 KiB sector, one across the end
// of sector 1 into sector 2, one across the 64 KiB sector into a 128 KiB one.
std::vector<Element> threeElements()
{
    return {{kFlashBase + 0x10, patternBytes(5000, 1)},
            {kFlashBase + 0x7F00, patternBytes(3000, 2)},
            {kFlashBase + 0x10000 + 0x100, patternBytes(70000, 3)}};
}

struct TransferSizeCase {
    std::uint16_t transferSize;
};

class TransferSizes : public OpsFixture, public ::testing::WithParamInterface<TransferSizeCase> {};

TEST_P(TransferSizes, UpdateProgramsTheImageErasesTouchedSectorsAndReadsItBack)
{
    sim::SimConfig config = defaultConfig();
    config.transferSize = GetParam().transferSize;
    attachDevice(config);
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    update(images);

    expectDeviceHolds(elements);
    // Touched sectors were erased around the data, untouched ones kept.
    EXPECT_EQ(device->readMemory(kFlashBase, 0x10), std::vector<std::uint8_t>(0x10, 0xFF));
    EXPECT_EQ(device->readMemory(kFlashBase + 0x7F00 + 3000, 0x100), std::vector<std::uint8_t>(0x100, 0xFF));
    EXPECT_EQ(device->readMemory(kFlashBase + 0xC000, 0x10), std::vector<std::uint8_t>(0x10, 0x00));
    EXPECT_EQ(device->readMemory(kFlashBase + 0x40000, 0x10), std::vector<std::uint8_t>(0x10, 0x00));

    const auto readBack = elementsOf(images.upload);
    ASSERT_EQ(readBack.size(), elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        EXPECT_EQ(readBack[i], elements[i].data) << "element " << i;
    EXPECT_EQ(device->state(), ud::kDfuIdle);
}

INSTANTIATE_TEST_SUITE_P(OpsTest, TransferSizes,
                         ::testing::Values(TransferSizeCase{64}, TransferSizeCase{1024}, TransferSizeCase{2048}));

using OpsTest = OpsFixture;

TEST_F(OpsTest, DeviceWithTransferSizeZeroIsRefused)
{
    sim::SimConfig config = defaultConfig();
    config.transferSize = 0;
    attachDevice(config);
    MappingHandle mapping = 0;
    EXPECT_NE(DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, nullptr), DFU_SUCCESS);
}

// More than 0xFFFF blocks in one element: the pointer must be set anew
// before the block number wraps, or data lands at the wrong address.
TEST_F(OpsTest, BlockNumbersNeverWrapWithinAnElement)
{
    sim::SimConfig config = defaultConfig();
    config.transferSize = 8;
    attachDevice(config);
    const std::vector<Element> elements = {{kFlashBase + 0x20000, patternBytes(8 * 0xFFFE + 200, 9)}};
    const UpdateImages images = makeImages(elements);
    update(images);
    expectDeviceHolds(elements);
    EXPECT_EQ(elementsOf(images.upload)[0], elements[0].data);
}

// An image for alternate setting 1 goes to that memory: the operation
// selects the plan's alternate setting (the option bytes here are writable,
// not erasable, and outside the flash of alternate 0).
TEST_F(OpsTest, ImageForAnotherAlternateSettingGoesToThatMemory)
{
    sim::SimConfig config = defaultConfig();
    config.layouts.push_back("@Option Bytes  /0x1FFFC000/01*016 e");
    // Many devices give the functional descriptor once, after the last
    // alternate setting (the other tests use one after each).
    config.functionalAfterEachAlternate = false;
    attachDevice(config);
    device->fillMemory(0xFF);
    const std::vector<std::uint8_t> optionBytes = {0xAA, 0x55, 0xF0, 0x0F, 0x12, 0x34, 0x56, 0x78};
    dfu::DfuFileModel model;
    model.targets.push_back({1, "Option Bytes", {{0x1FFFC000, optionBytes}}});
    drive::writeDfuFile(dfuFile, model);
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, nullptr), DFU_SUCCESS);
    DfuFileHandle file = 0;
    std::uint32_t count = 0;
    ASSERT_EQ(DFUFILE_OpenExistingDFUFile(dfuFile.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
    ImageHandle download = 0, upload = 0;
    ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, &download), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, &upload), DFU_SUCCESS);
    ownedImages.push_back(download);
    ownedImages.push_back(upload);
    DFUFILE_CloseDFUFile(file);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(download, mapping, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(upload, mapping, DFU_OP_UPLOAD, 0), DFU_SUCCESS);

    EXPECT_EQ(+runToEnd(launchRecord(DFU_OP_DOWNLOAD, download)).errorCode, DFU_SUCCESS);
    EXPECT_EQ(device->alternateSetting(), 1);
    EXPECT_EQ(+runToEnd(launchRecord(DFU_OP_UPLOAD, upload)).errorCode, DFU_SUCCESS);
    EXPECT_EQ(elementsOf(upload)[0], optionBytes);
    EXPECT_EQ(device->readMemory(0x1FFFC000, 8), std::vector<std::uint8_t>(8, 0x00)); // not in alternate 0
}

// Whatever state an earlier program or a broken transfer left the device
// in, an operation first brings it to dfuIDLE and then does its work.
TEST_F(OpsTest, OperationStartsFromAnyStateTheDeviceWasLeftIn)
{
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    auto send = [&](std::uint8_t type, std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data) {
        auto connection = transport->open(path).valueOr(nullptr);
        ASSERT_TRUE(connection);
        (void)connection->control({type, request, value, 0, static_cast<std::uint16_t>(data.size())}, data.data(),
                                  std::chrono::seconds(1));
    };
    const std::vector<std::uint8_t> setAddress = {ud::kCmdSetAddress, 0x00, 0x00, 0x00, 0x08};
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::uint8_t state;
    };
    const Case cases[] = {
        {"dfuERROR", [&] { send(ud::kRequestOut, ud::kClrStatus, 0, {}); }, ud::kDfuError},
        {"dfuDNLOAD-SYNC", [&] { send(ud::kRequestOut, ud::kDnload, 0, setAddress); }, ud::kDnloadSync},
        {"dfuDNBUSY",
         [&] {
             send(ud::kRequestOut, ud::kDnload, 0, setAddress);
             send(ud::kRequestIn, ud::kGetStatus, 0, std::vector<std::uint8_t>(6));
         },
         ud::kDnBusy},
        {"dfuUPLOAD-IDLE",
         [&] {
             send(ud::kRequestOut, ud::kDnload, 0, setAddress);
             send(ud::kRequestIn, ud::kGetStatus, 0, std::vector<std::uint8_t>(6));
             clock->advance(std::chrono::milliseconds(10));
             send(ud::kRequestIn, ud::kGetStatus, 0, std::vector<std::uint8_t>(6));
             send(ud::kRequestOut, ud::kAbort, 0, {});
             send(ud::kRequestIn, ud::kUpload, 2, std::vector<std::uint8_t>(2048));
         },
         ud::kUploadIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        ASSERT_EQ(device->state(), c.state);
        const OperationContext done = runToEnd(launchRecord(DFU_OP_ERASE, images.erase));
        EXPECT_EQ(+done.errorCode, DFU_SUCCESS);
        EXPECT_EQ(done.percent, 100);
        EXPECT_EQ(device->state(), ud::kDfuIdle);
    }
}

// A device that stalled an early poll is remembered by its USB identity:
// every later operation on it honours its timeouts from the first job, while
// a device of another identity is still polled early.
TEST_F(OpsTest, MisbehaviourOnAnEarlyPollIsRememberedForThatDeviceOnly)
{
    sim::SimConfig config = defaultConfig();
    config.earlyPoll = sim::EarlyPoll::StallFinishesJob;
    attachDevice(config);
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);

    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
    EXPECT_EQ(device->earlyPollCount(), 1u); // the first job's first early poll, stalled
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_DOWNLOAD, images.download)).errorCode, DFU_SUCCESS);
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_UPLOAD, images.upload)).errorCode, DFU_SUCCESS);
    EXPECT_EQ(device->earlyPollCount(), 1u);
    EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
    expectDeviceHolds(elements);

    // Another device release (bcdDevice) of the same kind is not known yet.
    config.bcdDevice = 0x0201;
    attachDevice(config);
    const UpdateImages other = makeImages(elements);
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, other.erase)).errorCode, DFU_SUCCESS);
    EXPECT_EQ(device->earlyPollCount(), 1u);
}

// Each fault: the operation fails (never 100 with success) with the right
// kind, the worker is joined by the stop, and after the fault is cleared the
// same operation succeeds on the same device.
struct FaultCase {
    const char* name;
    std::int32_t phase;
    sim::SimFault fault;
    dfu::PollingRule rule;
    DfuFailureKind kind; // None: the operation succeeds despite the fault
    std::uint8_t dfuStatus;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The polling rule set here lives in the test's own context.
class Faults : public OpsFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, FailureIsReportedAndTheDeviceRecovers)
{
    const FaultCase& c = GetParam();
    sim::SimConfig config = defaultConfig();
    config.timing.reportedWritePoll = std::chrono::milliseconds(20);
    config.timing.realWriteBusy = std::chrono::milliseconds(3);
    attachDevice(config);
    dfu::setPollingRule(c.rule);
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    const std::pair<std::int32_t, ImageHandle> steps[] = {
        {DFU_OP_ERASE, images.erase}, {DFU_OP_DOWNLOAD, images.download}, {DFU_OP_UPLOAD, images.upload}};

    for (auto [operation, image] : steps) {
        if (operation != c.phase) {
            ASSERT_EQ(+runToEnd(launchRecord(operation, image)).errorCode, DFU_SUCCESS);
            continue;
        }
        device->addFault(c.fault);
        const OperationContext failed = runToEnd(launchRecord(operation, image));
        EXPECT_EQ(+failed.operation, operation);
        EXPECT_EQ(failed.image, image);
        if (c.kind == DfuFailureKind::None) {
            EXPECT_EQ(+failed.errorCode, DFU_SUCCESS);
            EXPECT_EQ(failed.percent, 100);
        } else {
            EXPECT_EQ(+failed.errorCode, DFU_ERROR_DEVICE);
            EXPECT_LT(failed.percent, 100);
            EXPECT_EQ(failed.failureKind, static_cast<std::uint8_t>(c.kind));
            EXPECT_EQ(failed.dfuStatus, c.dfuStatus);
            if (c.fault.kind == Kind::StatusAtAddress || c.fault.kind == Kind::UnplugAtAddress) {
                EXPECT_LE(+failed.failureAddress, c.fault.address);
                EXPECT_GT(+failed.failureAddress + 0x20000u, c.fault.address);
            }
            // Recover: clear the fault (plug the device in again if it left)
            // and run the operation once more; programming starts again from
            // an erase, since flash takes no second programming without one.
            device->clearFaults();
            if (device->unplugged()) {
                device->plugBackIn();
                path = transport->attach(device);
            }
            if (operation == DFU_OP_DOWNLOAD)
                ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
            const OperationContext again = runToEnd(launchRecord(operation, image));
            ASSERT_EQ(+again.errorCode, DFU_SUCCESS);
            EXPECT_EQ(again.percent, 100);
        }
        device->clearFaults();
    }
    expectDeviceHolds(elements);
    const auto readBack = elementsOf(images.upload);
    for (std::size_t i = 0; i < elements.size(); ++i)
        EXPECT_EQ(readBack[i], elements[i].data) << "element " << i;
    EXPECT_EQ(device->state(), ud::kDfuIdle);
}

const FaultCase kFaultCases[] = {
    {"error status while erasing",
     DFU_OP_ERASE,
     {Kind::StatusAtAddress, 0, kFlashBase + 0x4000 + 5, ud::kErrErase},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::DeviceStatus,
     ud::kErrErase},
    {"error status while programming",
     DFU_OP_DOWNLOAD,
     {Kind::StatusAtAddress, 0, kFlashBase + 0x10100 + 5000, ud::kErrWrite},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::DeviceStatus,
     ud::kErrWrite},
    {"error status while programming, honouring",
     DFU_OP_DOWNLOAD,
     {Kind::StatusAtAddress, 0, kFlashBase + 0x10100 + 5000, ud::kErrVerify},
     dfu::PollingRule::HonourTimeouts,
     DfuFailureKind::DeviceStatus,
     ud::kErrVerify},
    {"read refused",
     DFU_OP_UPLOAD,
     {Kind::StatusAtAddress, 0, kFlashBase + 0x7F00 + 10, ud::kErrTarget},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Stall,
     ud::kErrTarget},
    {"short reply while reading",
     DFU_OP_UPLOAD,
     {Kind::ShortUpload, 0, kFlashBase + 0x10100 + 30000},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Protocol,
     0},
    {"stalled request while programming",
     DFU_OP_DOWNLOAD,
     {Kind::StallRequest, 30},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Stall,
     ud::kErrStalledPacket},
    {"stalled request while reading",
     DFU_OP_UPLOAD,
     {Kind::StallRequest, 12},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Stall,
     ud::kErrStalledPacket},
    {"request without answer",
     DFU_OP_DOWNLOAD,
     {Kind::TimeoutRequest, 30},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Timeout,
     0},
    {"unplugged after some requests",
     DFU_OP_DOWNLOAD,
     {Kind::UnplugAfterRequests, 25},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Unplugged,
     0},
    {"unplugged while erasing a sector",
     DFU_OP_ERASE,
     {Kind::UnplugAtAddress, 0, kFlashBase + 0x20000},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Unplugged,
     0},
    {"unplugged while reading",
     DFU_OP_UPLOAD,
     {Kind::UnplugAtAddress, 0, kFlashBase + 0x10100 + 40000},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Unplugged,
     0},
    {"device busy beyond every bound",
     DFU_OP_DOWNLOAD,
     {Kind::SlowDevice, 0, 0, 0, 10000.0},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::Timeout,
     0},
    {"wrong state while honouring",
     DFU_OP_DOWNLOAD,
     {Kind::WrongStateStatus, 10},
     dfu::PollingRule::HonourTimeouts,
     DfuFailureKind::Protocol,
     0},
    // Faults the operation must get through without a wrong result.
    {"slow device",
     DFU_OP_DOWNLOAD,
     {Kind::SlowDevice, 0, 0, 0, 4.0},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::None,
     0},
    {"busy past its reported poll",
     DFU_OP_DOWNLOAD,
     {Kind::BusyBeyondPoll, 0, 0, 0, 3.0},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::None,
     0},
    {"early poll stalled while programming",
     DFU_OP_DOWNLOAD,
     {Kind::TakesEarlyPolls},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::None,
     0},
    {"early poll stalled while erasing",
     DFU_OP_ERASE,
     {Kind::TakesEarlyPolls},
     dfu::PollingRule::EarlyWhenAnswered,
     DfuFailureKind::None,
     0},
};

INSTANTIATE_TEST_SUITE_P(OpsTest, Faults, ::testing::ValuesIn(kFaultCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// A byte the device stores wrongly is not the library's to notice while
// programming; the read-back must show the device's real byte.
TEST_F(OpsTest, ReadBackShowsAByteTheDeviceStoredWrongly)
{
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    const std::uint32_t corrupt = kFlashBase + 0x7F00 + 7;
    device->addFault({Kind::CorruptByte, 0, corrupt});
    update(images);
    const auto readBack = elementsOf(images.upload);
    ASSERT_EQ(readBack[1].size(), elements[1].data.size());
    EXPECT_EQ(readBack[1][7], static_cast<std::uint8_t>(~elements[1].data[7]));
    EXPECT_EQ(readBack[0], elements[0].data);
}

// Holds the worker at a chosen request until the test releases it, and
// records the requests that follow the release.
class RequestGate {
public:
    void arm(sim::SimDevice& device, std::function<bool(const usb::ControlSetup&)> holdAt)
    {
        device.setRequestHook([this, holdAt = std::move(holdAt)](const usb::ControlSetup& setup, std::uint64_t) {
            std::unique_lock lock(m_mutex);
            if (m_released) {
                m_after.push_back(setup);
                return;
            }
            if (m_reached || !holdAt(setup))
                return;
            m_reached = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        });
    }
    bool waitReached()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_reached; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<usb::ControlSetup> after()
    {
        std::lock_guard lock(m_mutex);
        return m_after;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
    std::vector<usb::ControlSetup> m_after;
};

bool isWork(const usb::ControlSetup& s)
{
    return (s.requestType == ud::kRequestOut && s.request == ud::kDnload && s.length > 0) ||
           (s.requestType == ud::kRequestIn && s.request == ud::kUpload);
}

// Counts work requests and holds at the n-th.
std::function<bool(const usb::ControlSetup&)> nthWorkRequest(int n)
{
    auto seen = std::make_shared<int>(0);
    return [seen, n](const usb::ControlSetup& s) { return isWork(s) && ++*seen == n; };
}

// Waits (bounded) until the handle is gone, which the stop call does right
// after telling the worker.
void waitUntilHandleGone(OperationHandle handle)
{
    OperationContext ignored{};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (DFUOPS_GetOperationStatus(handle, &ignored) != DFU_ERROR_BAD_HANDLE &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
}

struct StopCase {
    const char* name;
    std::int32_t phase;
};

class Stops : public OpsFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, StopEndsTheWorkWithinOneRequestAndTheRecordRelaunches)
{
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    const std::pair<std::int32_t, ImageHandle> steps[] = {
        {DFU_OP_ERASE, images.erase}, {DFU_OP_DOWNLOAD, images.download}, {DFU_OP_UPLOAD, images.upload}};
    for (auto [operation, image] : steps) {
        if (operation != GetParam().phase) {
            ASSERT_EQ(+runToEnd(launchRecord(operation, image)).errorCode, DFU_SUCCESS);
            continue;
        }
        RequestGate gate;
        gate.arm(*device, nthWorkRequest(4));
        const OperationContext record = launchRecord(operation, image);
        OperationHandle handle = 0;
        ASSERT_EQ(DFUOPS_LaunchOperation(&record, &handle), DFU_SUCCESS);
        ASSERT_TRUE(gate.waitReached());

        // A second operation on the same device is refused while one runs.
        OperationHandle second = 0;
        EXPECT_EQ(DFUOPS_LaunchOperation(&record, &second), DFU_ERROR_STATE);

        OperationContext stopped{};
        std::thread stopper([&] {
            const dfu::ContextScope inTestContext(context);
            EXPECT_EQ(DFUOPS_StopOperation(handle, &stopped), DFU_SUCCESS);
        });
        waitUntilHandleGone(handle);
        gate.release();
        stopper.join();
        device->setRequestHook({});

        for (const auto& s : gate.after())
            EXPECT_FALSE(isWork(s)) << "request " << int(s.request) << " block " << s.value << " after the stop";
        EXPECT_EQ(stopped.failureKind, static_cast<std::uint8_t>(DfuFailureKind::Stopped));
        EXPECT_LT(stopped.percent, 100);
        EXPECT_EQ(+stopped.operation, operation);
        EXPECT_EQ(stopped.image, image);
        EXPECT_EQ(device->state(), ud::kDfuIdle);

        // The stopped record, launched again, does the whole work (after an
        // erase for programming: flash takes no second programming without one).
        if (operation == DFU_OP_DOWNLOAD)
            ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
        const OperationContext again = runToEnd(stopped);
        ASSERT_EQ(+again.errorCode, DFU_SUCCESS);
        EXPECT_EQ(again.percent, 100);
        EXPECT_EQ(again.failureKind, 0);
    }
    expectDeviceHolds(elements);
    EXPECT_EQ(elementsOf(images.upload)[2], elements[2].data);
}

INSTANTIATE_TEST_SUITE_P(OpsTest, Stops,
                         ::testing::Values(StopCase{"erase", DFU_OP_ERASE}, StopCase{"download", DFU_OP_DOWNLOAD},
                                           StopCase{"upload", DFU_OP_UPLOAD}),
                         [](const auto& info) { return std::string(info.param.name); });

// The monitor's chain: a record filled by status and stop calls of one
// operation, launched with operation and image changed, reports the new
// operation from 0 with no error, whatever the old one left.
TEST_F(OpsTest, RelaunchedRecordStartsFromZeroWithoutTheOldError)
{
    const auto elements = threeElements();
    const UpdateImages images = makeImages(elements);
    device->addFault({Kind::StatusAtAddress, 0, kFlashBase + 0x20000, ud::kErrErase});
    OperationContext record = runToEnd(launchRecord(DFU_OP_ERASE, images.erase));
    ASSERT_EQ(+record.errorCode, DFU_ERROR_DEVICE);
    ASSERT_GT(record.percent, 0);
    device->clearFaults();

    record.operation = DFU_OP_ERASE;
    record.image = images.erase;
    RequestGate gate;
    gate.arm(*device, [](const usb::ControlSetup&) { return true; });
    OperationHandle handle = 0;
    ASSERT_EQ(DFUOPS_LaunchOperation(&record, &handle), DFU_SUCCESS);
    ASSERT_TRUE(gate.waitReached());
    OperationContext fresh{};
    ASSERT_EQ(DFUOPS_GetOperationStatus(handle, &fresh), DFU_SUCCESS);
    EXPECT_EQ(fresh.percent, 0);
    EXPECT_EQ(+fresh.errorCode, DFU_SUCCESS);
    EXPECT_EQ(fresh.failureKind, 0);
    EXPECT_EQ(+fresh.operation, DFU_OP_ERASE);
    gate.release();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        DFUOPS_GetOperationStatus(handle, &fresh);
    } while (fresh.percent != 100 && fresh.errorCode == DFU_SUCCESS && std::chrono::steady_clock::now() < giveUp);
    EXPECT_EQ(DFUOPS_StopOperation(handle, &fresh), DFU_SUCCESS);
    device->setRequestHook({});
    EXPECT_EQ(fresh.percent, 100);
    EXPECT_EQ(+fresh.errorCode, DFU_SUCCESS);

    record = fresh;
    record.operation = DFU_OP_DOWNLOAD;
    record.image = images.download;
    EXPECT_EQ(+runToEnd(record).errorCode, DFU_SUCCESS);
    expectDeviceHolds(elements);
}

// A device the worker cannot open is named as what it is, with the error
// code that says so: gone, not ours to open, or held by another program.
// Nothing reaches it.
TEST_F(OpsTest, ADeviceThatCannotBeOpenedIsNamedAsWhatItIs)
{
    struct Case {
        usb::UsbStatus openError;
        DfuFailureKind kind;
        DfuStatus errorCode;
    };
    const Case cases[] = {
        {usb::UsbStatus::NoDevice, DfuFailureKind::Unplugged, DFU_ERROR_DEVICE},
        {usb::UsbStatus::NotFound, DfuFailureKind::Unplugged, DFU_ERROR_DEVICE},
        {usb::UsbStatus::Access, DfuFailureKind::AccessDenied, DFU_ERROR_PERMISSION},
        {usb::UsbStatus::Busy, DfuFailureKind::InUse, DFU_ERROR_DEVICE},
    };
    const UpdateImages images = makeImages(threeElements());
    for (const Case& c : cases) {
        SCOPED_TRACE(usb::toString(c.openError));
        transport->setOpenError(device, c.openError);
        const std::uint64_t requestsBefore = device->controlRequestCount();
        const OperationContext failed = runToEnd(launchRecord(DFU_OP_ERASE, images.erase));
        EXPECT_EQ(failed.failureKind, static_cast<std::uint8_t>(c.kind));
        EXPECT_EQ(+failed.errorCode, c.errorCode);
        EXPECT_LT(failed.percent, 100);
        EXPECT_EQ(device->controlRequestCount(), requestsBefore);
    }
    transport->setOpenError(device, usb::UsbStatus::Ok);
    EXPECT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
}

// The record says whether the device sent the status and state of a
// failure: its error status is read back as sent, a device gone sent none
// (and its status and state bytes stay 0, never OK and appIDLE).
TEST_F(OpsTest, TheRecordSaysWhetherTheDeviceSentItsStatus)
{
    const UpdateImages images = makeImages(threeElements());
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
    device->addFault({Kind::StatusAtAddress, 0, kFlashBase + 0x10, ud::kErrWrite});
    const OperationContext refused = runToEnd(launchRecord(DFU_OP_DOWNLOAD, images.download));
    ASSERT_EQ(+refused.errorCode, DFU_ERROR_DEVICE);
    const dfu::Failure sent = dfu::failureOf(refused);
    EXPECT_EQ(sent.kind, DfuFailureKind::DeviceStatus);
    EXPECT_EQ(sent.report, (dfu::DeviceReport{ud::kErrWrite, ud::kDfuError}));
    EXPECT_EQ(sent.address, kFlashBase + 0x10);

    device->clearFaults();
    device->addFault({Kind::UnplugAtAddress, 0, kFlashBase + 0x7F00});
    const OperationContext gone = runToEnd(launchRecord(DFU_OP_UPLOAD, images.upload));
    ASSERT_EQ(+gone.errorCode, DFU_ERROR_DEVICE);
    const dfu::Failure notSent = dfu::failureOf(gone);
    EXPECT_EQ(notSent.kind, DfuFailureKind::Unplugged);
    EXPECT_EQ(notSent.report, std::nullopt);
    EXPECT_EQ(gone.dfuStatus, 0);
    EXPECT_EQ(gone.dfuState, 0);
}

// A download's record carries the bytes the device confirmed, counted in the
// order the blocks went out: here the second element lies below the first
// and the device fails the second block of the second element.
TEST_F(OpsTest, ADownloadRecordCarriesTheBytesTheDeviceConfirmed)
{
    const std::vector<Element> elements = {{kFlashBase + 0x8000, patternBytes(2 * 2048, 4)},
                                           {kFlashBase, patternBytes(3 * 2048, 5)}};
    const UpdateImages images = makeImages(elements);
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
    device->addFault({Kind::StatusAtAddress, 0, kFlashBase + 2048 + 10, ud::kErrWrite});
    const OperationContext failed = runToEnd(launchRecord(DFU_OP_DOWNLOAD, images.download));
    ASSERT_EQ(+failed.errorCode, DFU_ERROR_DEVICE);
    EXPECT_EQ(+failed.failureAddress, kFlashBase + 2048);
    EXPECT_EQ(confirmedDownloadBytes(failed), 3u * 2048);

    device->clearFaults();
    ASSERT_EQ(+runToEnd(launchRecord(DFU_OP_ERASE, images.erase)).errorCode, DFU_SUCCESS);
    const OperationContext done = runToEnd(launchRecord(DFU_OP_DOWNLOAD, images.download));
    ASSERT_EQ(+done.errorCode, DFU_SUCCESS);
    EXPECT_EQ(confirmedDownloadBytes(done), 5u * 2048);
    expectDeviceHolds(elements);
}

// Launch refuses a bad record before any USB traffic.
TEST_F(OpsTest, LaunchRefusesBadRecords)
{
    const UpdateImages planned = makeImages(threeElements());
    // An image planned on a mapping whose transfer size the device does not
    // have, and one planned on a larger memory than the device's.
    MappingHandle otherSize = 0, larger = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({kFlashLayout}, 1024, &otherSize), DFU_SUCCESS);
    ASSERT_EQ(DFUMAP_CreateMapping({"@Internal Flash  /0x08000000/16*128Kg"}, 2048, &larger), DFU_SUCCESS);
    ImageHandle wrongSize = 0, beyond = 0;
    ASSERT_EQ(DFUFILE_DuplicateImage(planned.download, &wrongSize), DFU_SUCCESS);
    ownedImages.push_back(wrongSize);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(wrongSize, otherSize, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    {
        dfu::DfuFileModel model;
        model.targets.push_back({0, "", {{kFlashBase + 0x100000, patternBytes(100, 4)}}});
        // Written through the fixture's file so the file library reads it.
        drive::writeDfuFile(dfuFile, model);
        DfuFileHandle file = 0;
        std::uint32_t count = 0;
        ASSERT_EQ(DFUFILE_OpenExistingDFUFile(dfuFile.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
        ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, &beyond), DFU_SUCCESS);
        ownedImages.push_back(beyond);
        DFUFILE_CloseDFUFile(file);
        ASSERT_EQ(DFUFILE_FilterImageForOperation(beyond, larger, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    }

    struct Case {
        const char* name;
        std::function<void(OperationContext&)> spoil;
        DfuStatus expected;
    };
    const Case cases[] = {
        {"DFU GUID wrong", [](OperationContext& r) { r.dfuGuid.data1 ^= 1; }, DFU_ERROR_BAD_ARGUMENT},
        {"GUIDs swapped",
         [](OperationContext& r) {
             const Guid dfu = r.dfuGuid;
             r.dfuGuid = r.appGuid;
             r.appGuid = dfu;
         },
         DFU_ERROR_BAD_ARGUMENT},
        {"path not terminated", [](OperationContext& r) { std::memset(r.devicePath, 'A', sizeof r.devicePath); },
         DFU_ERROR_BAD_ARGUMENT},
        {"path empty", [](OperationContext& r) { r.devicePath[0] = 0; }, DFU_ERROR_BAD_ARGUMENT},
        {"operation 1", [](OperationContext& r) { r.operation = 1; }, DFU_ERROR_BAD_ARGUMENT},
        {"operation 0", [](OperationContext& r) { r.operation = 0; }, DFU_ERROR_BAD_ARGUMENT},
        {"no image", [](OperationContext& r) { r.image = 0; }, DFU_ERROR_BAD_HANDLE},
        {"image planned for erase", [&](OperationContext& r) { r.image = planned.erase; }, DFU_ERROR_BAD_ARGUMENT},
        {"plan for another transfer size", [&](OperationContext& r) { r.image = wrongSize; }, DFU_ERROR_MEMORY},
        {"plan beyond the device's memory", [&](OperationContext& r) { r.image = beyond; }, DFU_ERROR_MEMORY},
        {"no device at the path",
         [](OperationContext& r) { std::strcpy(r.devicePath, "usb-9-9:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}"); },
         DFU_ERROR_DEVICE},
    };
    const std::uint64_t transfersBefore = transport->controlTransferCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationContext record = launchRecord(DFU_OP_DOWNLOAD, planned.download);
        c.spoil(record);
        OperationHandle handle = 0;
        EXPECT_EQ(DFUOPS_LaunchOperation(&record, &handle), c.expected);
        EXPECT_EQ(handle, OperationHandle{});
    }
    EXPECT_EQ(transport->controlTransferCount(), transfersBefore);
}

TEST(OperationRecord, FieldsSitAtTheirBytesLittleEndian)
{
    OperationContext record{};
    record.dfuGuid = DfuInterfaceGuid;
    record.appGuid = AppModeGuid;
    record.errorCode = DFU_SUCCESS;
    record.percent = 42;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    const std::uint8_t dfuGuidBytes[] = {0xAB, 0x09, 0xE8, 0x3F, 0x91, 0xFB, 0xB5, 0x4C,
                                         0xA6, 0x43, 0x69, 0x67, 0x0D, 0x52, 0x36, 0x6E};
    const std::uint8_t appGuidBytes[] = {0x12, 0x99, 0x97, 0xCB, 0x29, 0x50, 0x0A, 0x42,
                                         0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26};
    EXPECT_EQ(std::memcmp(bytes, dfuGuidBytes, 16), 0);
    EXPECT_EQ(std::memcmp(bytes + 16, appGuidBytes, 16), 0);
    EXPECT_EQ(bytes[308], 42);
    const std::uint8_t success[] = {0x00, 0x00, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(bytes + 337, success, 4), 0);
}

} // namespace

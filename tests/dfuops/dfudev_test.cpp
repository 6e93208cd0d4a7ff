// The device library: descriptors and strings read once per attachment and
// answered from memory afterwards, also while an operation works.
#include "ops_fixture.h"

#include "dfulib/dfudev.h"
#include "dfulib/dfuops.h"
#include "usb/dfu_class.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace kivo::test;

namespace {

struct CheckResult {
    DfuStatus open = 0;
    std::uint8_t device[18] = {};
    std::uint8_t dfu[9] = {};
    char name[20] = {};
    MappingHandle mapping = 0;
};

// What the dialog's device check asks, in its order.
CheckResult checkDevice(const std::string& path)
{
    CheckResult r;
    DeviceHandle handle = 0;
    r.open = DFUDEV_Open(path.c_str(), &handle);
    if (r.open != DFU_SUCCESS)
        return r;
    EXPECT_EQ(DFUDEV_GetDeviceDescriptor(&handle, r.device), DFU_SUCCESS);
    std::uint32_t interfaceNumber = 0, alternates = 0;
    EXPECT_EQ(DFUDEV_GetDFUDescriptor(&handle, &interfaceNumber, &alternates, r.dfu), DFU_SUCCESS);
    std::uint32_t count = 0;
    EXPECT_EQ(DFUOPS_CreateMappingFromDevice(path.c_str(), &r.mapping, &count), DFU_SUCCESS);
    DFUDEV_GetStringDescriptor(&handle, 4, r.name, sizeof r.name);
    EXPECT_EQ(DFUDEV_Close(&handle), DFU_SUCCESS);
    return r;
}

using DeviceLibraryTest = OpsFixture;

TEST_F(DeviceLibraryTest, DescriptorsAndStringsAreReadOnceAndThenAnsweredFromMemory)
{
    const CheckResult first = checkDevice(path);
    ASSERT_EQ(first.open, DFU_SUCCESS);
    EXPECT_EQ(first.device[0], 18);
    EXPECT_EQ(first.device[1], 1);
    EXPECT_EQ(first.dfu[1], usb::dfu::kFunctionalDescriptorType);
    EXPECT_EQ(first.dfu[7] | first.dfu[8] << 8, 0x011A);
    EXPECT_STREQ(first.name, "KIVO100");
    const std::uint64_t transfers = transport->controlTransferCount();
    EXPECT_GT(transfers, 0u);

    for (int tick = 0; tick < 20; ++tick) {
        const CheckResult again = checkDevice(path);
        EXPECT_STREQ(again.name, "KIVO100");
        EXPECT_EQ(again.mapping, first.mapping);
    }
    // The dialog keeps paths in upper case.
    std::string upper = path;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(checkDevice(upper).open, DFU_SUCCESS);
    EXPECT_EQ(transport->controlTransferCount(), transfers);
}

TEST_F(DeviceLibraryTest, ChecksWhileAnOperationRunsCauseNoTraffic)
{
    const UpdateImages images = makeImages({{kFlashBase, patternBytes(40000, 7)}});
    ASSERT_EQ(checkDevice(path).open, DFU_SUCCESS);

    // Hold the worker in the middle of the erase, then run the checks.
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    device->setRequestHook([&](const usb::ControlSetup& s, std::uint64_t) {
        std::unique_lock lock(mutex);
        if (reached || s.request != usb::dfu::kDnload)
            return;
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    const OperationContext record = launchRecord(DFU_OP_ERASE, images.erase);
    OperationHandle handle = 0;
    ASSERT_EQ(DFUOPS_LaunchOperation(&record, &handle), DFU_SUCCESS);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
    }
    const std::uint64_t transfers = transport->controlTransferCount();
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_STREQ(checkDevice(path).name, "KIVO100");
    EXPECT_EQ(transport->controlTransferCount(), transfers);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    OperationContext done{};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DFUOPS_GetOperationStatus(handle, &done);
    } while (done.percent != 100 && done.errorCode == DFU_SUCCESS && std::chrono::steady_clock::now() < giveUp);
    DFUOPS_StopOperation(handle, &done);
    device->setRequestHook({});
    EXPECT_EQ(done.percent, 100);
}

TEST_F(DeviceLibraryTest, OpenProblemsAreTold)
{
    struct Case {
        const char* name;
        std::function<std::string(OpsFixture&)> arrange;
        DfuStatus status;
    };
    const Case cases[] = {
        {"access denied",
         [](OpsFixture& f) {
             f.transport->setOpenError(f.device, usb::UsbStatus::Access);
             return f.path;
         },
         DFU_ERROR_PERMISSION},
        {"no device there",
         [](OpsFixture&) { return std::string("usb-3-2:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}"); },
         DFU_ERROR_DEVICE},
        {"descriptors unreadable",
         [](OpsFixture& f) {
             f.device->addFault({sim::SimFault::Kind::StallRequest, 1});
             return f.path;
         },
         DFU_ERROR_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attachDevice(defaultConfig()); // a new attachment: nothing known yet
        const std::string target = c.arrange(*this);
        DeviceHandle handle = 0;
        EXPECT_EQ(DFUDEV_Open(target.c_str(), &handle), c.status);
        device->clearFaults();
        transport->setOpenError(device, usb::UsbStatus::Ok);
        EXPECT_EQ(checkDevice(path).open, DFU_SUCCESS); // and it is found once the problem is gone
    }
}

TEST_F(DeviceLibraryTest, ANewDeviceAtTheSamePlaceIsReadAnew)
{
    ASSERT_STREQ(checkDevice(path).name, "KIVO100");
    sim::SimConfig other = defaultConfig();
    other.name = "KIVO200 with a long name";
    attachDevice(other);
    // Cut to the caller's 20 bytes, terminator included.
    EXPECT_STREQ(checkDevice(path).name, "KIVO200 with a long");
}

// One request stalled during the first look at the device, wherever it falls,
// must never leave the device known with a wrong name or without its mapping:
// the check fails for that moment and the next one reads the device again.
TEST_F(DeviceLibraryTest, ARequestStalledOnTheFirstLookIsReadAgain)
{
    for (std::uint64_t stalled = 1; stalled <= 12; ++stalled) {
        SCOPED_TRACE("request " + std::to_string(stalled));
        attachDevice(defaultConfig());
        device->addFault({sim::SimFault::Kind::StallRequest, stalled});
        CheckResult r;
        for (int tick = 0; tick < 3 && r.open != DFU_SUCCESS; ++tick)
            r = checkDevice(path);
        ASSERT_EQ(r.open, DFU_SUCCESS);
        EXPECT_STREQ(r.name, "KIVO100");
        EXPECT_NE(r.mapping, MappingHandle{});
    }
}

// A device that really has no name string is taken, nameless, after a few tries.
TEST_F(DeviceLibraryTest, ADeviceThatNeverGivesItsNameIsTakenWithoutOne)
{
    attachDevice(defaultConfig());
    // Every request for string 4 is stalled.
    sim::SimDevice* raw = device.get();
    device->setRequestHook([raw](const usb::ControlSetup& setup, std::uint64_t) {
        if (setup.request == 6 && setup.value == 0x0304)
            raw->addFault({sim::SimFault::Kind::StallRequest, 1});
    });
    int failedChecks = 0;
    CheckResult r;
    while ((r = checkDevice(path)).open != DFU_SUCCESS && failedChecks < 10)
        ++failedChecks;
    EXPECT_EQ(failedChecks, 2);
    EXPECT_STREQ(r.name, "");
}

TEST_F(DeviceLibraryTest, StaleHandlesAndBadArgumentsAreRefused)
{
    DeviceHandle handle = 0;
    ASSERT_EQ(DFUDEV_Open(path.c_str(), &handle), DFU_SUCCESS);
    ASSERT_EQ(DFUDEV_Close(&handle), DFU_SUCCESS);
    std::uint8_t descriptor[18];
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(DFUDEV_Close(&handle), DFU_ERROR_BAD_HANDLE);
    EXPECT_EQ(DFUDEV_GetDeviceDescriptor(&handle, descriptor), DFU_ERROR_BAD_HANDLE);
    EXPECT_EQ(DFUDEV_GetStringDescriptor(&handle, 4, text, sizeof text), DFU_ERROR_BAD_HANDLE);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(DFUDEV_GetDeviceDescriptor(nullptr, descriptor), DFU_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(DFUDEV_Open(nullptr, &handle), DFU_ERROR_BAD_ARGUMENT);
}

// A guard puts back what was installed before it, also when guards nest.
TEST_F(DeviceLibraryTest, ScopedTransportPutsBackThePreviousTransport)
{
    ASSERT_EQ(DFU_Transport(), transport);
    auto other = std::make_shared<sim::SimTransport>(clock);
    {
        const dfu::ScopedTransport outer(other);
        EXPECT_EQ(DFU_Transport(), other);
        {
            const dfu::ScopedTransport none(nullptr);
            EXPECT_EQ(DFU_Transport(), nullptr);
        }
        EXPECT_EQ(DFU_Transport(), other);
    }
    EXPECT_EQ(DFU_Transport(), transport);
}

// A context's handles and transport are its own: a nested context starts
// empty, and the outer one is untouched when it ends.
TEST_F(DeviceLibraryTest, AContextKeepsItsOwnHandlesAndTransport)
{
    DeviceHandle outer = 0;
    ASSERT_EQ(DFUDEV_Open(path.c_str(), &outer), DFU_SUCCESS);
    {
        dfu::Context fresh;
        const dfu::ContextScope scope(fresh);
        EXPECT_EQ(DFU_Transport(), nullptr);
        std::uint8_t descriptor[18];
        EXPECT_EQ(DFUDEV_GetDeviceDescriptor(&outer, descriptor), DFU_ERROR_BAD_HANDLE);
        DeviceHandle inner = 0;
        EXPECT_NE(DFUDEV_Open(path.c_str(), &inner), DFU_SUCCESS);
        const dfu::ScopedTransport installed(transport);
        ASSERT_EQ(DFUDEV_Open(path.c_str(), &inner), DFU_SUCCESS);
        EXPECT_EQ(DFUDEV_Close(&inner), DFU_SUCCESS);
    }
    EXPECT_EQ(DFU_Transport(), transport);
    EXPECT_EQ(DFUDEV_Close(&outer), DFU_SUCCESS);
}

} // namespace

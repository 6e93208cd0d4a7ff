/*
 * Drives erase, program and read-back operations through the DFUOPS and DFUFILE calls against a
 * simulated device, then compares its memory with what was sent. Setup installs a transport and
 * attaches a device, whose path later goes into both the mapping and the launch records. Elements
 * are written to a .dfu file and read back as one filtered image per operation. Each image is then
 * launched and polled until it ends. Image handles collect in the fixture and are released at
 * teardown.
 */
#include "ops_fixture.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "drive/files.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kivo::test {

// A xorshift generator, so equal seeds give equal bytes and a shorter length gives a prefix of a
// longer one. The + 1 keeps seed 0 from leaving the state at zero, where it would stay: it starts
// at 1, becomes 0x42021, and the first byte is 0x21.
std::vector<std::uint8_t> patternBytes(std::size_t length, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

sim::SimConfig OpsFixture::defaultConfig() const
{
    sim::SimConfig config;
    config.layouts = {kFlashLayout};
    config.transferSize = 2048;
    return config;
}

void OpsFixture::SetUp()
{
    clock = std::make_shared<usb::VirtualClock>();
    transport = std::make_shared<sim::SimTransport>(clock);
    transportInstalled.emplace(transport);
    // The process id keeps test processes running side by side from overwriting each other's file.
    dfuFile = ::testing::TempDir() + "ops_fixture_" + std::to_string(::getpid()) + ".dfu";
    attachDevice(defaultConfig());
}

void OpsFixture::TearDown()
{
    for (ImageHandle& image : ownedImages)
        DFUFILE_DestroyImage(&image);
    transportInstalled.reset();
    std::remove(dfuFile.c_str());
}

void OpsFixture::attachDevice(sim::SimConfig config)
{
    // Empty on the first call, from SetUp. Later calls also change the path, so make images and
    // launch records after the swap.
    if (device)
        transport->detach(device);
    device = std::make_shared<sim::SimDevice>(std::move(config), clock);
    device->fillMemory(0x00); // the old firmware
    path = transport->attach(device);
}

UpdateImages OpsFixture::makeImages(const std::vector<Element>& elements, bool dontSendFF)
{
    dfu::DfuFileModel model;
    dfu::DfuTarget target;
    target.name = "test";
    for (const Element& e : elements)
        target.elements.push_back({e.address, e.data});
    model.targets.push_back(target);
    drive::writeDfuFile(dfuFile, model);

    MappingHandle mapping = 0;
    std::uint32_t alternates = 0;
    EXPECT_EQ(DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, &alternates), DFU_SUCCESS);
    DfuFileHandle file = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(DFUFILE_OpenExistingDFUFile(dfuFile.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
    UpdateImages out;
    const std::pair<ImageHandle*, std::int32_t> wanted[] = {
        {&out.erase, DFU_OP_ERASE}, {&out.download, DFU_OP_DOWNLOAD}, {&out.upload, DFU_OP_UPLOAD}};
    // Filtering works on the image behind the handle, so each operation reads its own copy from
    // the file. Only erase and download follow dontSendFF; the upload image is filtered with 0.
    for (auto [image, operation] : wanted) {
        EXPECT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, image), DFU_SUCCESS);
        EXPECT_EQ(DFUFILE_FilterImageForOperation(*image, mapping, operation,
                                                  operation == DFU_OP_UPLOAD ? 0 : (dontSendFF ? 1 : 0)),
                  DFU_SUCCESS)
            << DFUFILE_LastError();
        ownedImages.push_back(*image);
    }
    DFUFILE_CloseDFUFile(file);
    return out;
}

OperationContext OpsFixture::launchRecord(std::int32_t operation, ImageHandle image) const
{
    OperationContext record{};
    record.dfuGuid = DfuInterfaceGuid;
    record.appGuid = AppModeGuid;
    record.operation = operation;
    record.dontSendFF = operation == DFU_OP_ERASE ? 1 : 0;
    record.image = image;
    // The record starts zeroed and the last byte is never written, so even a path that gets cut
    // short stays terminated.
    std::strncpy(record.devicePath, path.c_str(), sizeof record.devicePath - 1);
    return record;
}

OperationContext OpsFixture::runToEnd(const OperationContext& record)
{
    OperationHandle handle = 0;
    // Starting from the launch record gives the caller something defined if no handle comes back.
    OperationContext status = record;
    EXPECT_EQ(DFUOPS_LaunchOperation(&record, &handle), DFU_SUCCESS);
    if (handle == 0)
        return status;
    // The operation runs on virtual time; this real-time bound only keeps a
    // broken build from hanging the test run.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint8_t lastPercent = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        DFUOPS_GetOperationStatus(handle, &status);
        EXPECT_GE(status.percent, lastPercent) << "percent went back";
        lastPercent = status.percent;
        if (status.percent == 100 || status.errorCode != DFU_SUCCESS)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached after success, error or the time limit alike, so the operation is stopped in each
    // case.
    EXPECT_EQ(DFUOPS_StopOperation(handle, &status), DFU_SUCCESS);
    return status;
}

void OpsFixture::update(const UpdateImages& images)
{
    const std::pair<std::int32_t, ImageHandle> steps[] = {
        {DFU_OP_ERASE, images.erase}, {DFU_OP_DOWNLOAD, images.download}, {DFU_OP_UPLOAD, images.upload}};
    for (auto [operation, image] : steps) {
        const OperationContext done = runToEnd(launchRecord(operation, image));
        // A failed assertion leaves only this function: the remaining steps are skipped, but the
        // calling test carries on. The unary plus passes a value rather than a reference to the
        // field.
        ASSERT_EQ(+done.errorCode, DFU_SUCCESS) << "operation " << operation << " failure kind "
                                                << int(done.failureKind) << " status " << int(done.dfuStatus);
        ASSERT_EQ(done.percent, 100);
    }
}

std::vector<std::vector<std::uint8_t>> OpsFixture::elementsOf(ImageHandle image)
{
    std::uint32_t count = 0;
    EXPECT_EQ(DFUFILE_GetImageNbElement(image, &count), DFU_SUCCESS);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Asked twice: with a null data pointer to learn the length, then with a buffer of that
        // size to receive the bytes.
        ImageElement element{};
        EXPECT_EQ(DFUFILE_GetImageElement(image, i, &element), DFU_SUCCESS);
        std::vector<std::uint8_t> data(element.dataLength);
        element.data = data.data();
        EXPECT_EQ(DFUFILE_GetImageElement(image, i, &element), DFU_SUCCESS);
        out.push_back(std::move(data));
    }
    return out;
}

void OpsFixture::expectDeviceHolds(const std::vector<Element>& elements)
{
    for (const Element& e : elements)
        EXPECT_EQ(device->readMemory(e.address, static_cast<std::uint32_t>(e.data.size())), e.data)
            << "element at 0x" << std::hex << e.address;
}

} // namespace kivo::test

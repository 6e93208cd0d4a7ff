#include "device_driver.h"

#include "../common/fuzz_check.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfudev.h"
#include "dfulib/dfuops.h"
#include "dfulib/filter.h"
#include "dfulib/mapping.h"
#include "dfulib/plain_protocol.h"
#include "usb/interface_path.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kivo::fuzz {

namespace {

// The largest image the driver programs: enough for several blocks and a
// sector boundary on small layouts, small enough to keep runs fast.
constexpr std::uint32_t kImageBytes = 4096;

// Every device library call, with string buffers of the sizes callers use
// and the edge sizes around them; each buffer is exactly its size, so a
// write past it is caught by the address sanitizer.
void checkDeviceLibrary(const std::string& path)
{
    DeviceHandle device = 0;
    if (DFUDEV_Open(path.c_str(), &device) != DFU_SUCCESS)
        return;
    std::uint8_t deviceDescriptor[18] = {};
    DFUDEV_GetDeviceDescriptor(&device, deviceDescriptor);
    std::uint32_t interfaceNumber = 0;
    std::uint32_t alternateCount = 0;
    std::uint8_t functional[9] = {};
    DFUDEV_GetDFUDescriptor(&device, &interfaceNumber, &alternateCount, functional);
    for (std::uint32_t index : {4u, std::uint32_t{deviceDescriptor[15]}, 0u, 255u}) {
        for (std::uint32_t size : {0u, 1u, 2u, 41u, 253u, 260u}) {
            auto buffer = std::make_unique<char[]>(size);
            std::memset(buffer.get(), 'x', size);
            DFUDEV_GetStringDescriptor(&device, index, buffer.get(), size);
            require(size == 0 || std::memchr(buffer.get(), 0, size) != nullptr, "strings end inside their buffer");
        }
    }
    require(DFUDEV_Close(&device) == DFU_SUCCESS, "an open device closes");
}

dfu::Mapping deviceMapping(const std::string& path)
{
    MappingHandle handle = 0;
    std::uint32_t alternates = 0;
    if (DFUOPS_CreateMappingFromDevice(path.c_str(), &handle, &alternates) == DFU_SUCCESS) {
        std::optional<dfu::Mapping> mapping = DFUMAP_Get(handle);
        require(mapping.has_value(), "a created mapping can be read");
        require(mapping->transferSize >= 1 && mapping->transferSize <= 65535, "transfer size 1..65535");
        if (!mapping->alternates.empty() && !mapping->alternates[0].sectors.empty())
            return *mapping;
    }
    // A device whose mapping is refused still gets its protocol answers
    // exercised, on a small fixed memory.
    dfu::Mapping fallback;
    fallback.transferSize = 64;
    fallback.alternates.push_back(*dfu::parseMemoryLayout("@Flash/0x08000000/8*1Kg"));
    return fallback;
}

// An image over the first sector the whole sequence can use, crossing into
// the next ones where they follow.
std::optional<dfu::Image> imageFor(const dfu::Mapping& mapping)
{
    const std::vector<dfu::Sector>& sectors = mapping.alternates[0].sectors;
    auto usable = std::find_if(sectors.begin(), sectors.end(), [](const dfu::Sector& s) { return s.access == 7; });
    if (usable == sectors.end())
        return std::nullopt;
    const std::uint64_t room = (std::uint64_t{1} << 32) - usable->address;
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>({kImageBytes, 2ull * mapping.transferSize + 3, room}));
    dfu::Image image;
    std::vector<std::uint8_t> data(length);
    for (std::uint32_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    image.elements.push_back({usable->address, std::move(data)});
    return image;
}

// Progress of one phase: never backwards, never past the phase's work.
struct ProgressCheck {
    std::uint64_t total = 0;
    std::uint64_t last = 0;
    dfu::ProgressFn function()
    {
        return [this](std::uint64_t done) {
            require(done >= last, "progress never goes back");
            require(done <= total, "progress never passes the work");
            last = done;
        };
    }
};

void requireFailureNamed(const dfu::Outcome& outcome)
{
    require(!outcome || outcome->kind != DfuFailureKind::None, "a failure says what kind it is");
}

void runEngine(usb::Transport& transport, const std::string& path, const dfu::Mapping& mapping, std::uint8_t options)
{
    const std::optional<dfu::Image> image = imageFor(mapping);
    if (!image)
        return;
    const auto erasePlan = dfu::planOperation(*image, mapping, DFU_OP_ERASE, false);
    const auto downloadPlan = dfu::planOperation(*image, mapping, DFU_OP_DOWNLOAD, false);
    const auto uploadPlan = dfu::planOperation(*image, mapping, DFU_OP_UPLOAD, false);
    if (!erasePlan || !downloadPlan || !uploadPlan)
        return;

    std::unique_ptr<usb::DeviceConnection> connection = transport.open(path).valueOr(nullptr);
    if (!connection || !connection->claimInterface(0) || !connection->setAlternateSetting(0, 0))
        return;
    const std::atomic<bool> stop{false};
    const auto rule = (options & 1) ? dfu::PollingRule::HonourTimeouts : dfu::PollingRule::EarlyWhenAnswered;
    dfu::DfuEngine engine(*connection, transport.clock(), 0, static_cast<std::uint16_t>(mapping.transferSize), rule,
                          stop);

    requireFailureNamed(engine.bringToIdle());

    ProgressCheck erase;
    for (const dfu::Sector& s : erasePlan->sectors)
        erase.total += s.size;
    requireFailureNamed(engine.erase(erasePlan->sectors, erase.function()));

    ProgressCheck download;
    for (const dfu::DataBlock& b : downloadPlan->blocks)
        download.total += b.data.size();
    requireFailureNamed(engine.download(downloadPlan->blocks, mapping.alternates[0].sectors, download.function()));

    ProgressCheck upload;
    for (const dfu::AddressRange& r : uploadPlan->ranges)
        upload.total += r.length;
    std::vector<std::vector<std::uint8_t>> readBack;
    const dfu::Outcome uploaded = engine.upload(uploadPlan->ranges, &readBack, upload.function());
    requireFailureNamed(uploaded);
    if (!uploaded) {
        require(readBack.size() == uploadPlan->ranges.size(), "a read-back has one buffer per range");
        for (std::size_t i = 0; i < readBack.size(); ++i)
            require(readBack[i].size() == uploadPlan->ranges[i].length, "a read-back is exactly as long as asked");
    }
    requireFailureNamed(engine.bringToIdle());
}

// The plain DFU 1.1 conversation: download an image, read it back from a
// device that stays in DFU mode, leave by a reset. The transfer size and
// whether the device is manifestation tolerant are the caller's (from the
// functional descriptor it read); the options give the latter.
void runPlainEngine(usb::Transport& transport, const std::string& path, std::uint8_t options)
{
    std::unique_ptr<usb::DeviceConnection> connection = transport.open(path).valueOr(nullptr);
    if (!connection || !connection->claimInterface(0) || !connection->setAlternateSetting(0, 0))
        return;
    const std::atomic<bool> stop{false};
    const std::uint16_t transferSize = kPlainTransferSize;
    dfu::PlainDfuEngine engine(*connection, transport.clock(), 0, transferSize, (options & kPlainTolerant) != 0, stop);

    std::vector<std::uint8_t> image(std::min<std::uint32_t>(kImageBytes, 2u * transferSize + 3));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 5 + 2);
    ProgressCheck download{image.size()};
    dfu::AfterManifest after{};
    const dfu::Outcome downloaded = engine.download(image, download.function(), &after);
    requireFailureNamed(downloaded);
    require(downloaded || download.last == image.size(), "a finished download counted every byte");

    if (!downloaded && after == dfu::AfterManifest::InDfuIdle) {
        const std::uint64_t limit = image.size() + transferSize;
        ProgressCheck upload{limit};
        std::vector<std::uint8_t> data;
        const dfu::Outcome uploaded = engine.upload(limit, &data, upload.function());
        requireFailureNamed(uploaded);
        require(data.size() <= limit, "an upload never holds more than its limit");
    }
    requireFailureNamed(engine.leave());
}

} // namespace

std::string fuzzedInterfacePath()
{
    return usb::makeInterfacePath({1, {1}, 1, 0, true});
}

void driveDevice(const std::shared_ptr<usb::Transport>& transport, const std::string& path, std::uint8_t options)
{
    // A fresh library state for each device, so nothing one input leaves
    // (device quirks such as a misbehaving early poll, caches) changes how
    // the next one runs.
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    checkDeviceLibrary(path);
    if (options & kPlainDfu)
        runPlainEngine(*transport, path, options);
    else
        runEngine(*transport, path, deviceMapping(path), options);
}

} // namespace kivo::fuzz

// kivo-dfu flash: the file's image for one alternate setting erased,
// programmed and read back through the update sequence.
#include "device_common.h"

#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "sequence/image_scan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string_view>

namespace kivo::dfutool {

using namespace device;

namespace {

// The data elements of an image: where they lie, for what the device
// confirmed and what lies outside its memory.
struct Span {
    std::uint32_t address;
    std::uint32_t length;
};

std::vector<Span> elementsOf(ImageHandle image)
{
    std::vector<Span> spans;
    std::uint32_t count = 0;
    if (DFUFILE_GetImageNbElement(image, &count) != DFU_SUCCESS)
        return spans;
    for (std::uint32_t i = 0; i < count; ++i) {
        ImageElement element{};
        if (DFUFILE_GetImageElement(image, i, &element) == DFU_SUCCESS && element.dataLength > 0)
            spans.push_back({element.address, element.dataLength});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.address < b.address; });
    return spans;
}

// Blocks go out in address order and the device confirms each before the
// next: a failure at `address` leaves every image byte below it confirmed.
std::uint64_t bytesBelow(const std::vector<Span>& spans, std::uint32_t address)
{
    std::uint64_t bytes = 0;
    for (const Span& span : spans)
        if (span.address < address)
            bytes += std::min<std::uint64_t>(span.length, address - span.address);
    return bytes;
}

// Why the data of an image does not fit the memory: its first address
// outside and the memory's range.
std::optional<Refusal> outsideMemory(const std::string& file, const std::vector<Span>& spans, const dfu::Memory& memory,
                                     bool verify)
{
    const std::uint8_t access = dfu::kWritable | (verify ? dfu::kReadable : 0);
    for (const Span& span : spans)
        if (const std::optional<std::uint32_t> at = firstAddressOutside(memory, span.address, span.length, access))
            return Refusal{kExitFileRefused, "outside-memory",
                           messages::outsideWritableMemory(file, verify, hex(*at, 8), memoryRange(memory))};
    return std::nullopt;
}

// A file of the other DFU kind: the firmware as it is with the 16-byte
// suffix ("UFD" backwards at its end) behind it, and no "DfuSe" prefix in
// front.
bool hasOnlyASuffix(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    char prefix[5] = {};
    char suffix[16] = {};
    if (!in.read(prefix, sizeof prefix) || !in.seekg(-16, std::ios::end) || !in.read(suffix, sizeof suffix))
        return false;
    return std::string_view(prefix, 5) != "DfuSe" && std::string_view(suffix + 8, 3) == "UFD";
}

// What a file flash cannot use is answered with what to do: a raw binary
// or Intel HEX file needs make, a .dfu file of the other kind is named so.
Refusal invalidFile(const std::string& file)
{
    const std::string name = printable(file);
    std::string lower = file;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto endsWith = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
    };
    if (endsWith(".bin") || endsWith(".hex") || endsWith(".ihex") || endsWith(".ihx"))
        return {kExitFileRefused, "not-a-dfu-file", messages::notADfuFileMakeOne(name, endsWith(".bin"))};
    if (hasOnlyASuffix(file))
        return {kExitFileRefused, "suffix-only-file", messages::suffixOnlyFile(name)};
    return {kExitFileRefused, "invalid-file", messages::notValidDfuFile(name, printable(DFUFILE_LastError()))};
}

// A file whose suffix names another vendor or product (FFFF: any), unless --force.
std::optional<Refusal> anotherDevice(const std::string& file, std::uint16_t vendor, std::uint16_t product,
                                     const Interface& device, const Options& options)
{
    const dfu::DeviceDescriptorView& ids = device.descriptor();
    if (options.force || ((vendor == 0xFFFF || vendor == ids.vendor) && (product == 0xFFFF || product == ids.product)))
        return std::nullopt;
    return Refusal{kExitFileRefused, "another-device",
                   messages::madeForAnotherDevice(printable(file), vendor, product, ids.vendor, ids.product)};
}

} // namespace

int flashCommand(const std::vector<std::string>& args, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<Options> options = parseFor("flash", args, io, &exit);
    if (!options)
        return exit;
    if (options->positional.size() != 1)
        return fail(io, kExitUsage,
                    options->positional.empty() ? messages::kFlashNeedsFile : messages::kFlashTakesOneFile);
    const std::string& file = options->positional.front();

    const std::optional<Interface> device = chooseTarget(*options, io, &exit);
    if (!device)
        return exit;
    const Json deviceJson = interfaceJson(*device);

    Result result;
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options->json, deviceJson, refusal); };
    // The file is read once: the image programmed is the one the read-back
    // is compared with, whatever happens to the file meanwhile.
    sequence::ScannedImage scanned = sequence::findImageForAlternate(file, options->alternateSetting());
    if (!scanned.opened)
        return refuseWith(invalidFile(file));
    if (std::optional<Refusal> another = anotherDevice(file, scanned.vendor, scanned.product, *device, *options))
        return refuseWith(*another);
    if (scanned.imagesForAlternate > 1)
        return refuseWith(
            {kExitFileRefused, "several-images",
             messages::severalImagesRefused(printable(file), scanned.imagesForAlternate, options->alternateSetting())});
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(device->listed.path)});
    const std::vector<Span> spans = scanned.image ? elementsOf(scanned.image.get()) : std::vector<Span>{};

    dfu::setPollingRule(options->honourPoll ? dfu::PollingRule::HonourTimeouts : dfu::PollingRule::EarlyWhenAnswered);
    sequence::Request request;
    request.devicePath = device->listed.path;
    request.mapping = mapping;
    request.filePath = file;
    request.alternate = options->alternateSetting();
    request.verify = !options->noVerify;

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeWriting});
    sequence::UpdateSequence update;
    switch (update.start(request, std::move(scanned.image))) {
    case Problem::None: break;
    case Problem::NoImage:
        return refuseWith({kExitFileRefused, "no-image",
                           messages::noImageForAlternate(printable(file), options->alternateSetting())});
    case Problem::OutsideMemory: {
        std::variant<dfu::Memory, Refusal> memory = memoryOf(mapping, options->alternateSetting());
        if (Refusal* noSuchAlternate = std::get_if<Refusal>(&memory))
            return refuseWith(*noSuchAlternate);
        if (std::optional<Refusal> outside =
                outsideMemory(printable(file), spans, std::get<dfu::Memory>(memory), request.verify))
            return refuseWith(*outside);
        return refuseWith({kExitFileRefused, "outside-memory",
                           messages::outsideWritableMemory(printable(file), request.verify, "", "")});
    }
    case Problem::CannotDownload: return refuseWith({kExitNoDevice, "cannot-download", messages::kCannotDownload});
    case Problem::CannotReadBack: return refuseWith({kExitNoDevice, "cannot-verify", messages::kCannotVerify});
    default:
        result.result = "failed";
        return finish(io, options->json, result, deviceJson, kExitDeviceFailed, messages::kEraseRefused);
    }

    ProgressReport progress(io, clock);
    int status = kExitDeviceFailed;
    std::string message;
    result.result = "failed";
    drive(update, io, progress, [&](const Event& event) {
        result.phase = event.phase;
        if (event.kind == Event::Kind::PhaseFinished && event.phase == Phase::Program) {
            result.bytes = update.imageBytes();
            if (!request.verify) {
                result.result = "ok";
                status = kExitDone;
            }
        } else if (event.kind == Event::Kind::Compared) {
            using Outcome = sequence::Comparison::Outcome;
            if (event.comparison.outcome == Outcome::Match) {
                result.result = "ok";
                result.verified = true;
                status = kExitDone;
            } else if (event.comparison.outcome == Outcome::Mismatch) {
                result.result = "verify-mismatch";
                result.mismatchAt = event.comparison.address;
                status = kExitMismatch;
                message = messages::verifyMismatch(hex(event.comparison.address, 8));
            } else {
                message = messages::kVerifyNotCompared;
            }
        } else if (event.kind == Event::Kind::Failed) {
            if (event.problem == Problem::DeviceFailed) {
                result.failure = event.failure;
                // Programming failed at the block it names: those before it were confirmed.
                if (event.phase == Phase::Program)
                    result.bytes = bytesBelow(spans, event.failure.address);
                message =
                    messages::failedWhile(failureText(event.failure), doing(event.phase), leftOnDevice(event.phase));
            } else {
                message = messages::refusedToStart(doing(event.phase), leftOnDevice(event.phase));
            }
        } else if (event.kind == Event::Kind::Stopped) {
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhile(doing(event.phase), leftOnDevice(event.phase));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    if (status == kExitDone)
        message = messages::flashed(result.bytes, result.verified, result.seconds);
    return finish(io, options->json, result, deviceJson, status, message);
}

} // namespace kivo::dfutool

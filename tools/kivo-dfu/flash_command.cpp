// kivo-dfu flash: on a 1.1a device the file's image for one alternate
// setting erased, programmed and read back through the update sequence; on
// a plain DFU 1.1 device the plain file's image downloaded and read back
// through the plain engine. With --leave the device then starts it.
#include "device_common.h"

#include "dfulib/dfu_container.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "dfulib/plain_protocol.h"
#include "sequence/image_scan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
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

// The address of the image's first element (in file order); nullopt
// without an image or element.
std::optional<std::uint32_t> firstElementAddress(ImageHandle image)
{
    ImageElement element{};
    if (!image || DFUFILE_GetImageElement(image, 0, &element) != DFU_SUCCESS)
        return std::nullopt;
    return element.address;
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
// suffix ("UFD" backwards at its end) behind it, and no container prefix
// (its 5-byte signature) in front.
bool hasOnlyASuffix(const std::string& file)
{
    static constexpr char kContainerSignature[5] = {0x44, 0x66, 0x75, 0x53, 0x65};
    // Read as every input is (a FIFO or a folder is refused, not waited on).
    const std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(file);
    if (!bytes || bytes->size() < 16)
        return false;
    const std::string_view whole(reinterpret_cast<const char*>(bytes->span().data()), bytes->size());
    return whole.substr(0, 5) != std::string_view(kContainerSignature, 5) && whole.substr(whole.size() - 8, 3) == "UFD";
}

bool endsWith(const std::string& file, const char* suffix)
{
    std::string lower = file;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t n = std::strlen(suffix);
    return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
}

// A name a firmware build gives its raw binary or Intel HEX output.
bool hasFirmwareName(const std::string& file)
{
    return endsWith(file, ".bin") || endsWith(file, ".hex") || endsWith(file, ".ihex") || endsWith(file, ".ihx");
}

// What a file flash cannot use is answered with what to do: a raw binary
// or Intel HEX file needs make, a .dfu file of the other kind is named so.
Refusal invalidFile(const std::string& file)
{
    const std::string name = printable(file);
    if (hasFirmwareName(file))
        return {kExitFileRefused, "not-a-dfu-file", messages::notADfuFileMakeOne(name, endsWith(file, ".bin"))};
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

// How long a device that was told to leave DFU mode may take to go from
// its place on the bus.
constexpr std::chrono::seconds kLeaveBound{3};

// The end of a leave: the device refused (a failure other than its going
// away), or the bus shows whether it left. Sets result, status and message.
void settleLeave(const dfu::Outcome& refused, const Interface& device, Result* result, int* status,
                 std::string* message)
{
    std::string why;
    if (refused && refused->kind != DfuFailureKind::Unplugged) {
        result->failure = detailsOf(*refused);
        why = failureText(*result->failure);
    } else if (leftDfuMode(device, kLeaveBound)) {
        result->left = true;
        *message += messages::kLeftDfuMode;
        return;
    } else {
        why = messages::kStillInDfuMode;
    }
    result->result = "failed";
    *status = kExitDeviceFailed;
    *message = messages::didNotLeave(result->verified, why);
}

// A 1.1a device starts its firmware at `start`: the address pointer set
// there, dfuIDLE, the zero-length DNLOAD and its GETSTATUS.
void leaveExtended(const Interface& device, std::uint32_t start, Result* result, int* status, std::string* message)
{
    sequence::FailureDetails setup;
    dfu::Outcome refused;
    if (std::unique_ptr<usb::DeviceConnection> connection = openInterface(device, 0, &setup)) {
        // Short and not to be cut off halfway: no stop signal reaches it.
        const std::atomic<bool> noStop{false};
        dfu::DfuEngine engine(*connection, DFU_Transport()->clock(),
                              static_cast<std::uint16_t>(device.info->interfaceNumber),
                              device.functional().transferSize, dfu::pollingRule(), noStop);
        refused = engine.leave(start);
    } else {
        refused = dfu::Failure{setup.kind, 0, 0, start};
    }
    settleLeave(refused, device, result, status, message);
}

// A plain .dfu file for a plain device, or why it is refused: a 1.1a
// container (its addresses mean nothing to such a device), a raw binary or
// Intel HEX file, or no valid file at all.
std::variant<dfu::PlainDfuFile, Refusal> plainFileFor(const std::string& file)
{
    std::string why;
    const std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(file, &why);
    std::optional<dfu::AnyDfuFile> parsed = bytes ? dfu::parseAnyDfu(*bytes, &why) : std::nullopt;
    if (parsed && std::holds_alternative<dfu::PlainDfuFile>(*parsed))
        return std::get<dfu::PlainDfuFile>(std::move(*parsed));
    const std::string name = printable(file);
    if (parsed)
        return Refusal{kExitFileRefused, "not-a-plain-file", messages::notAPlainFile(name)};
    if (hasFirmwareName(file))
        return Refusal{kExitFileRefused, "not-a-dfu-file", messages::notADfuFileMakePlain(name)};
    return Refusal{kExitFileRefused, "invalid-file", messages::notValidDfuFile(name, printable(why))};
}

// What a plain device takes and can do, checked before anything is sent.
std::optional<Refusal> plainRefusal(const Interface& device, const Options& options)
{
    if (options.alternateSetting() >= device.info->alternateCount)
        return Refusal{kExitFileRefused, "no-such-alternate",
                       messages::noSuchAlternate(options.alternateSetting(), device.info->alternateCount)};
    const dfu::DeviceUse use = options.noVerify ? dfu::DeviceUse::Update : dfu::DeviceUse::UpdateAndVerify;
    switch (device.check().refusalFor(use, dfu::Spoken::ExtendedAndPlain)) {
    case dfu::DeviceRefusal::None: return std::nullopt;
    case dfu::DeviceRefusal::CannotDownload:
        return Refusal{kExitNoDevice, "cannot-download", messages::kCannotDownload};
    case dfu::DeviceRefusal::NotManifestationTolerant:
        return Refusal{kExitNoDevice, "cannot-verify", messages::kNotTolerantCannotVerify};
    default: return Refusal{kExitNoDevice, "cannot-verify", messages::kCannotVerify};
    }
}

// The first offset the read-back differs from the image at (a read-back
// that ends early differs where it ends); nullopt when they are equal.
std::optional<std::uint32_t> firstDifference(std::span<const std::uint8_t> image, const std::vector<std::uint8_t>& back)
{
    const std::size_t common = std::min(image.size(), back.size());
    const auto at =
        std::mismatch(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(common), back.begin()).first;
    const auto offset = static_cast<std::size_t>(at - image.begin());
    if (offset == image.size())
        return std::nullopt;
    return static_cast<std::uint32_t>(offset);
}

// flash on a plain DFU 1.1 device: the image downloaded in order from block
// 0 and manifested, read back and compared unless --no-verify, and with
// --leave the USB reset that starts it.
int flashPlain(const Options& options, CommandIo& io, const Interface& device, const Json& deviceJson,
               const std::string& file)
{
    const auto refuseWith = [&](const Refusal& refusal) {
        return refuse(io, options.json, deviceJson, refusal, false);
    };
    std::variant<dfu::PlainDfuFile, Refusal> read = plainFileFor(file);
    if (const Refusal* refusal = std::get_if<Refusal>(&read))
        return refuseWith(*refusal);
    const dfu::PlainDfuFile& plain = std::get<dfu::PlainDfuFile>(read);
    if (std::optional<Refusal> another = anotherDevice(file, plain.vendor, plain.product, device, options))
        return refuseWith(*another);
    if (std::optional<Refusal> refusal = plainRefusal(device, options))
        return refuseWith(*refusal);

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeWriting});
    Result result;
    result.result = "failed";
    result.left = false;
    result.phase = Phase::Program;
    int status = kExitDeviceFailed;
    std::string message;
    const auto done = [&] {
        result.seconds = secondsBetween(start, clock.now());
        return finish(io, options.json, result, deviceJson, status, message);
    };

    sequence::FailureDetails setup;
    const std::unique_ptr<usb::DeviceConnection> connection = openInterface(device, options.alternateSetting(), &setup);
    if (!connection) {
        result.failure = setup;
        message = messages::notStarted(failureText(setup));
        return done();
    }
    dfu::PlainDfuEngine engine(*connection, clock, static_cast<std::uint16_t>(device.info->interfaceNumber),
                               device.functional().transferSize, device.functional().attributes.manifestationTolerant,
                               io.stop);
    ProgressReport progress(io, clock);
    const std::uint64_t size = plain.image.size();
    // Runs one phase; false (result and message set) when it failed or was stopped.
    const auto phase = [&](Phase which, const auto& run, const char* doingIt, const char* leftBehind) {
        result.phase = which;
        const dfu::Outcome outcome = runPlainPhase(engine, progress, which, size, run);
        if (!outcome)
            return true;
        // Blocks go in order and each is confirmed before the next.
        if (which == Phase::Program)
            result.bytes = outcome->address;
        if (outcome->kind == DfuFailureKind::Stopped) {
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhile(doingIt, leftBehind);
        } else {
            result.failure = detailsOf(*outcome);
            message = messages::failedWhile(failureText(*result.failure), doingIt, leftBehind);
        }
        return false;
    };

    dfu::AfterManifest after{};
    if (!phase(
            Phase::Program, [&](const dfu::ProgressFn& report) { return engine.download(plain.image, report, &after); },
            messages::kProgramming, messages::kPartlyWritten))
        return done();
    result.bytes = size;
    if (!options.noVerify) {
        std::vector<std::uint8_t> back;
        if (!phase(
                Phase::ReadBack, [&](const dfu::ProgressFn& report) { return engine.upload(size, &back, report); },
                messages::kReadingBack, messages::kProgrammedNotVerified))
            return done();
        if (const std::optional<std::uint32_t> at = firstDifference(plain.image, back)) {
            result.result = "verify-mismatch";
            result.mismatchAt = at;
            status = kExitMismatch;
            message = messages::verifyMismatch(hex(*at, 8));
            return done();
        }
        result.verified = true;
    }
    result.result = "ok";
    status = kExitDone;
    result.seconds = secondsBetween(start, clock.now());
    message = messages::flashed(result.bytes, result.verified, result.seconds);
    if (options.leave && !DFU_Transport()->resetReenumerates()) {
        // The reset that starts the firmware is one this system cannot make.
        result.result = "failed";
        status = kExitDeviceFailed;
        message = messages::didNotLeave(result.verified, messages::kReplugToLeave);
    } else if (options.leave) {
        settleLeave(engine.leave(), device, &result, &status, &message);
    } else if (after == dfu::AfterManifest::WaitsForReset) {
        progress.endLine();
        io.err << (DFU_Transport()->resetReenumerates() ? messages::kWaitsForReset : messages::kWaitsForReplug) << '\n';
    }
    return finish(io, options.json, result, deviceJson, status, message);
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

    const std::optional<Interface> device = chooseTarget(*options, io, &exit, false);
    if (!device)
        return exit;
    const Json deviceJson = interfaceJson(*device);
    if (device->plain())
        return flashPlain(*options, io, *device, deviceJson, file);

    Result result;
    result.left = false;
    const auto refuseWith = [&](const Refusal& refusal) {
        return refuse(io, options->json, deviceJson, refusal, false);
    };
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
    // --leave starts the firmware at the first element of the image for
    // alternate 0: known before anything is erased.
    std::optional<std::uint32_t> leaveAt;
    if (options->leave) {
        const sequence::ScannedImage firmware =
            options->alternateSetting() == 0 ? sequence::ScannedImage{} : sequence::findImageForAlternate(file, 0);
        leaveAt = firstElementAddress(options->alternateSetting() == 0 ? scanned.image.get() : firmware.image.get());
        if (!leaveAt)
            return refuseWith({kExitFileRefused, "no-image", messages::noImageToLeaveTo(printable(file))});
    }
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
            // Stopped before the block it names: those before it were confirmed.
            if (event.phase == Phase::Program && event.failure.kind == DfuFailureKind::Stopped)
                result.bytes = bytesBelow(spans, event.failure.address);
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhile(doing(event.phase), leftOnDevice(event.phase));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    if (status == kExitDone) {
        message = messages::flashed(result.bytes, result.verified, result.seconds);
        if (leaveAt)
            leaveExtended(*device, *leaveAt, &result, &status, &message);
    }
    return finish(io, options->json, result, deviceJson, status, message);
}

} // namespace kivo::dfutool

// kivo-dfu flash: on a 1.1a device the file's image for one alternate
// setting erased, programmed and read back through the update sequence; on
// a plain DFU 1.1 device the plain file's image downloaded and read back
// through the plain engine. With --leave the device then starts it.
#include "device_common.h"
#include "intel_hex.h"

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

// The data elements of an image: where they lie, for what lies outside
// the device's memory.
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

// Whether the bytes end in a DFU suffix's signature ("UFD", 8 bytes into the
// 16-byte suffix), valid or not.
bool hasSuffixSignature(const dfu::SharedBytes& bytes)
{
    constexpr std::size_t kSuffixSize = 16;
    if (bytes.size() < kSuffixSize)
        return false;
    const auto* suffix = bytes.span().data() + bytes.size() - kSuffixSize;
    return std::string_view(reinterpret_cast<const char*>(suffix) + 8, 3) == "UFD";
}

// A file flash cannot use as a DFU file of either kind, answered with what
// to do: a raw binary or Intel HEX file (by its content or its name) needs
// make, whichever kind of device it is for; anything else is named with
// what is wrong with it. `why` is the reader's reason, without the name.
Refusal notADfuFile(const std::string& file, const dfu::SharedBytes& bytes, const std::string& why)
{
    const std::string name = printable(file);
    const bool hexText =
        dfu::looksLikeIntelHex(std::string_view(reinterpret_cast<const char*>(bytes.span().data()), bytes.size()));
    if (hexText || hasFirmwareName(file) || !hasSuffixSignature(bytes))
        return {kExitFileRefused, "not-a-dfu-file", messages::notADfuFileMakeOne(name, !hexText)};
    return {kExitFileRefused, "invalid-file", messages::notValidDfuFile(name, printable(why))};
}

// The file flash was given, read and checked before any device is waited
// for: one of the two kinds of DFU file, and for a 1.1a container its image
// for the alternate (the one programmed and read back) and, with --leave,
// where the firmware starts.
struct FlashFile {
    std::optional<dfu::PlainDfuFile> plain;
    sequence::ScannedImage scanned; // a 1.1a container's (scanned.opened)
    std::optional<std::uint32_t> leaveAt;
};

std::variant<FlashFile, Refusal> loadFlashFile(const std::string& file, const FlashOptions& options)
{
    std::string why;
    const std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(file, &why);
    if (!bytes) // why names the file and the system's reason
        return Refusal{kExitFileRefused, "invalid-file", printable(why)};
    std::optional<dfu::AnyDfuFile> parsed = dfu::parseAnyDfu(*bytes, &why);
    if (!parsed)
        return notADfuFile(file, *bytes, why);
    FlashFile loaded;
    if (dfu::PlainDfuFile* plain = std::get_if<dfu::PlainDfuFile>(&*parsed)) {
        loaded.plain = std::move(*plain);
        return loaded;
    }
    // The file is read once more, for good: the image programmed is the one
    // the read-back is compared with, whatever happens to the file meanwhile.
    const std::uint8_t alternate = options.alternateSetting();
    loaded.scanned = sequence::findImageForAlternate(file, alternate);
    if (!loaded.scanned.opened)
        return Refusal{kExitFileRefused, "invalid-file", printable(DFUFILE_LastError())};
    if (loaded.scanned.imagesForAlternate > 1)
        return Refusal{kExitFileRefused, "several-images",
                       messages::severalImagesRefused(printable(file), loaded.scanned.imagesForAlternate, alternate)};
    if (!loaded.scanned.image)
        return Refusal{kExitFileRefused, "no-image", messages::noImageForAlternate(printable(file), alternate)};
    // --leave starts the firmware at the first element of the image for
    // alternate 0: known before anything is erased.
    if (options.leave) {
        const sequence::ScannedImage firmware =
            alternate == 0 ? sequence::ScannedImage{} : sequence::findImageForAlternate(file, 0);
        loaded.leaveAt = firstElementAddress(alternate == 0 ? loaded.scanned.image.get() : firmware.image.get());
        if (!loaded.leaveAt)
            return Refusal{kExitFileRefused, "no-image", messages::noImageToLeaveTo(printable(file))};
    }
    return loaded;
}

// A file whose suffix names another vendor or product (FFFF: any), unless --force.
std::optional<Refusal> anotherDevice(const std::string& file, std::uint16_t vendor, std::uint16_t product,
                                     const Interface& device, const FlashOptions& options)
{
    const dfu::DeviceDescriptorView& ids = device.descriptor();
    if (options.force || ((vendor == 0xFFFF || vendor == ids.vendor) && (product == 0xFFFF || product == ids.product)))
        return std::nullopt;
    return Refusal{kExitFileRefused, "another-device",
                   messages::madeForAnotherDevice(printable(file), vendor, product, ids.vendor, ids.product)};
}

// The end of a leave: the device refused (a failure other than its going
// away), or the bus shows whether it left (watchLeaving). Sets result,
// status and message.
void settleLeave(const dfu::Outcome& refused, const Interface& device, CommandIo& io, Result* result, int* status,
                 std::string* message)
{
    std::string why;
    if (refused && refused->kind != DfuFailureKind::Unplugged) {
        result->failure = *refused;
        why = failureText(*result->failure);
    } else {
        const LeaveWatch watched = watchLeaving(device, io.stop);
        switch (watched.outcome) {
        case LeaveWatch::Outcome::Left:
            result->left = true;
            *message += messages::kLeftDfuMode;
            return;
        case LeaveWatch::Outcome::Stopped:
            result->result = "stopped";
            *status = kExitStopped;
            *message = messages::stoppedWhileLeaving(result->verified);
            return;
        case LeaveWatch::Outcome::CameBack: why = messages::cameBackInDfuMode(watched.after); break;
        case LeaveWatch::Outcome::StillThere: why = messages::kStillInDfuMode; break;
        }
    }
    result->result = "failed";
    *status = kExitDeviceFailed;
    *message = messages::didNotLeave(result->verified, why);
}

// A 1.1a device starts its firmware at `start`: the address pointer set
// there, dfuIDLE, the zero-length DNLOAD and its GETSTATUS.
void leaveExtended(const Interface& device, std::uint32_t start, CommandIo& io, Result* result, int* status,
                   std::string* message)
{
    dfu::Failure setup;
    dfu::Outcome refused;
    if (std::unique_ptr<usb::DeviceConnection> connection = openInterface(device, 0, &setup)) {
        // Short and not to be cut off halfway: no stop signal reaches it.
        const std::atomic<bool> noStop{false};
        dfu::DfuEngine engine(*connection, DFU_Transport()->clock(),
                              static_cast<std::uint16_t>(device.info->interfaceNumber),
                              device.functional().transferSize, dfu::pollingRule(), noStop);
        refused = engine.leave(start);
    } else {
        refused = dfu::Failure{setup.kind, std::nullopt, start};
    }
    settleLeave(refused, device, io, result, status, message);
}

// What a plain device takes and can do, checked before anything is sent.
std::optional<Refusal> plainRefusal(const Interface& device, const FlashOptions& options)
{
    if (options.alternateSetting() >= device.info->alternateCount)
        return Refusal{kExitFileRefused, "no-such-alternate",
                       messages::noSuchAlternate(options.alternateSetting(), device.info->alternateCount)};
    const dfu::DeviceUse use = options.noVerify ? dfu::DeviceUse::Update : dfu::DeviceUse::UpdateAndVerify;
    const std::optional<dfu::RefusalReason> refused = device.check().refusalFor(use, dfu::Spoken::ExtendedAndPlain);
    if (!refused)
        return std::nullopt;
    switch (*refused) {
    case dfu::RefusalReason::CannotDownload:
        return Refusal{kExitNoDevice, "cannot-download", messages::kCannotDownload};
    case dfu::RefusalReason::NotManifestationTolerant:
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
int flashPlain(const FlashOptions& options, CommandIo& io, const Interface& device, const Json& deviceJson,
               const std::string& file, const FlashFile& loaded)
{
    const auto refuseWith = [&](const Refusal& refusal) {
        return refuse(io, options.json, deviceJson, refusal, false);
    };
    // A 1.1a container's addresses mean nothing to a plain device.
    if (!loaded.plain)
        return refuseWith({kExitFileRefused, "not-a-plain-file", messages::notAPlainFile(printable(file))});
    const dfu::PlainDfuFile& plain = *loaded.plain;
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

    dfu::Failure setup;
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
            result.failure = *outcome;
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
        settleLeave(engine.leave(), device, io, &result, &status, &message);
    } else if (after == dfu::AfterManifest::WaitsForReset) {
        progress.endLine();
        io.err << (DFU_Transport()->resetReenumerates() ? messages::kWaitsForReset : messages::kWaitsForReplug) << '\n';
    }
    return finish(io, options.json, result, deviceJson, status, message);
}

} // namespace

int flashCommand(const FlashOptions& options, CommandIo& io)
{
    const std::string& file = options.operands.front();

    // The file before any device: its own error ends the command at once,
    // also when --wait would wait long for a device.
    std::variant<FlashFile, Refusal> checked = loadFlashFile(file, options);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked))
        return refuse(io, options.json, nullptr, *refusal, false);
    FlashFile& loaded = std::get<FlashFile>(checked);

    int exit = kExitDone;
    const std::optional<Interface> device = chooseTarget(options, options.json, io, &exit, false);
    if (!device)
        return exit;
    const Json deviceJson = interfaceJson(*device);
    if (device->plain())
        return flashPlain(options, io, *device, deviceJson, file, loaded);

    Result result;
    result.left = false;
    const auto refuseWith = [&](const Refusal& refusal) {
        return refuse(io, options.json, deviceJson, refusal, false);
    };
    // A plain file holds no addresses for a 1.1a device.
    if (loaded.plain)
        return refuseWith({kExitFileRefused, "suffix-only-file", messages::suffixOnlyFile(printable(file))});
    sequence::ScannedImage& scanned = loaded.scanned;
    if (std::optional<Refusal> another = anotherDevice(file, scanned.vendor, scanned.product, *device, options))
        return refuseWith(*another);
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(device->listed.path)});
    const std::vector<Span> spans = scanned.image ? elementsOf(scanned.image.get()) : std::vector<Span>{};

    dfu::setPollingRule(options.honourPoll ? dfu::PollingRule::HonourTimeouts : dfu::PollingRule::EarlyWhenAnswered);
    sequence::Request request;
    request.devicePath = device->listed.path;
    request.mapping = mapping;
    request.filePath = file;
    request.alternate = options.alternateSetting();
    request.verify = !options.noVerify;

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeWriting});
    sequence::UpdateSequence update;
    switch (update.start(request, std::move(scanned.image))) {
    case Problem::None: break;
    case Problem::NoImage:
        return refuseWith(
            {kExitFileRefused, "no-image", messages::noImageForAlternate(printable(file), options.alternateSetting())});
    case Problem::OutsideMemory: {
        std::variant<dfu::Memory, Refusal> memory = memoryOf(mapping, options.alternateSetting());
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
        return finish(io, options.json, result, deviceJson, kExitDeviceFailed, messages::kEraseRefused);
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
                // What the device confirmed, as the engine counted it.
                if (event.phase == Phase::Program)
                    result.bytes = event.failure.bytesConfirmed;
                message =
                    messages::failedWhile(failureText(event.failure), doing(event.phase), leftOnDevice(event.phase));
            } else {
                message = messages::refusedToStart(doing(event.phase), leftOnDevice(event.phase));
            }
        } else if (event.kind == Event::Kind::Stopped) {
            // Stopped before the block it names: what the device confirmed.
            if (event.phase == Phase::Program && event.failure.kind == DfuFailureKind::Stopped)
                result.bytes = event.failure.bytesConfirmed;
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhile(doing(event.phase), leftOnDevice(event.phase));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    if (status == kExitDone) {
        message = messages::flashed(result.bytes, result.verified, result.seconds);
        if (loaded.leaveAt)
            leaveExtended(*device, *loaded.leaveAt, io, &result, &status, &message);
    }
    return finish(io, options.json, result, deviceJson, status, message);
}

} // namespace kivo::dfutool

#include "board_flash.h"
#include "intel_hex.h"

#include "sequence/image_scan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace kivo::dfutool::device {

namespace {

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

// The file's kind must be the device's, and its suffix's ids the device's
// (FFFF: any) unless --force.
std::optional<Refusal> wrongFile(const std::string& file, const dfu::AnyDfuFile& loaded, const Interface& device,
                                 const FlashOptions& options)
{
    const bool plainDevice = device.check().protocol == dfu::DfuProtocol::Plain;
    const auto* plain = std::get_if<dfu::PlainDfuFile>(&loaded);
    // A 1.1a container's addresses mean nothing to a plain device; a plain
    // file holds none for a 1.1a device.
    if (plainDevice && !plain)
        return Refusal{kExitFileRefused, "not-a-plain-file", messages::notAPlainFile(printable(file))};
    if (!plainDevice && plain)
        return Refusal{kExitFileRefused, "suffix-only-file", messages::suffixOnlyFile(printable(file))};
    const std::uint16_t vendor = plain ? plain->vendor : std::get<dfu::DfuFileModel>(loaded).vendor;
    const std::uint16_t product = plain ? plain->product : std::get<dfu::DfuFileModel>(loaded).product;
    const dfu::DeviceDescriptorView& ids = device.info->descriptor;
    if (options.force || ((vendor == 0xFFFF || vendor == ids.vendor) && (product == 0xFFFF || product == ids.product)))
        return std::nullopt;
    return Refusal{kExitFileRefused, "another-device",
                   messages::madeForAnotherDevice(printable(file), vendor, product, ids.vendor, ids.product)};
}

// A start the update sequence refused: nothing was sent. What the device
// is or cannot do is a refusal; a device that could not be had is the
// failure of an update that did not start.
Ending refusedUpdate(Problem problem, const sequence::UpdateSequence& update, const FlashOptions& options,
                     const Interface& device, const Json& deviceJson)
{
    const std::string file = printable(options.operands.front());
    const std::uint8_t alternate = options.alternateSetting();
    const bool verify = !options.noVerify;
    const auto refuseWith = [&](const Refusal& refusal) { return refusalEnding(deviceJson, refusal, false); };
    const std::optional<dfu::Refusal>& refusal = update.refusal();
    switch (problem) {
    case Problem::NoImage:
        return refuseWith({kExitFileRefused, "no-image", messages::noImageForAlternate(file, alternate)});
    case Problem::NoStartAddress: return refuseWith({kExitFileRefused, "no-image", messages::noImageToLeaveTo(file)});
    case Problem::OutsideMemory:
        if (const std::optional<sequence::OutsideMemory>& outside = update.outside())
            return refuseWith({kExitFileRefused, "outside-memory",
                               messages::outsideWritableMemory(file, verify, addressText(outside->firstAddress),
                                                               memoryRange(outside->memory))});
        if (!refusal || refusal->reason != dfu::RefusalReason::NoSuchAlternate)
            return refuseWith(
                {kExitFileRefused, "outside-memory", messages::outsideWritableMemory(file, verify, "", "")});
        break;
    default: break;
    }
    const RefusalContext context{Work::Flash, device.path, alternate, device.info->alternateCount};
    if (refusal)
        if (const std::optional<Refusal> refused = refusalOf(*refusal, context))
            return refuseWith(*refused);
    Result result;
    result.result = "failed";
    result.left = false;
    std::string message = messages::kEraseRefused;
    if (refusal) {
        result.phase = update.phase();
        result.failure = dfu::failureOf(*refusal);
        message = messages::notStarted(failureText(*result.failure));
    }
    return Ending{kExitDeviceFailed, result, deviceJson, message};
}

} // namespace

// How a board's flash ends, from the update's events. The update is done
// once programming (and the read-back, with verify) succeeded; a leave may
// follow.
class BoardFlash::End {
public:
    End(const FlashOptions& options, usb::Clock& clock) : m_options(options), m_clock(clock), m_start(clock.now())
    {
        m_result.result = "failed";
        m_result.left = false;
    }

    // What one event of the sequence says.
    void onEvent(const Event& event)
    {
        if (event.phase == Phase::Leave)
            return onLeave(event);
        m_result.phase = event.phase;
        switch (event.kind) {
        case Event::Kind::PhaseFinished:
            if (event.phase == Phase::Program) {
                m_result.bytes = event.bytes;
                m_afterManifest = event.afterManifest;
                m_replugNeeded = event.replugNeeded;
                if (m_options.noVerify)
                    updateDone();
            }
            break;
        case Event::Kind::Compared: onCompared(event.comparison); break;
        case Event::Kind::Failed:
            if (event.problem != Problem::DeviceFailed) {
                m_message = messages::refusedToStart(doing(event.phase), leftOnDevice(event.phase));
                break;
            }
            m_result.failure = event.failure;
            if (!event.deviceOpened) {
                m_message = messages::notStarted(failureText(event.failure));
                break;
            }
            // What the device confirmed, as the engine counted it.
            if (event.phase == Phase::Program)
                m_result.bytes = event.bytes;
            m_message =
                messages::failedWhile(failureText(event.failure), doing(event.phase), leftOnDevice(event.phase));
            break;
        case Event::Kind::Stopped:
            // Stopped before the block it names: what the device confirmed.
            if (event.phase == Phase::Program && event.failure.kind == DfuFailureKind::Stopped)
                m_result.bytes = event.bytes;
            m_result.result = "stopped";
            m_status = kExitStopped;
            m_message = messages::stoppedWhile(doing(event.phase), leftOnDevice(event.phase));
            break;
        default: break;
        }
    }

    // The ending so far, its time taken now unless the update was done.
    Ending ending(const Json& deviceJson) const
    {
        Ending ending{m_status, m_result, deviceJson, m_message};
        if (!m_done)
            ending.result.seconds = secondsBetween(m_start, m_clock.now());
        if (m_status == kExitDone && !m_options.leave && m_afterManifest == dfu::AfterManifest::WaitsForReset)
            ending.note = m_replugNeeded ? messages::kWaitsForReplug : messages::kWaitsForReset;
        return ending;
    }

private:
    void updateDone()
    {
        m_result.result = "ok";
        m_status = kExitDone;
        m_done = true;
        // The time of the update itself, without the wait for a leave.
        m_result.seconds = secondsBetween(m_start, m_clock.now());
        m_message = messages::flashed(m_result.bytes, m_result.verified, m_result.seconds);
    }

    void onCompared(const sequence::Comparison& comparison)
    {
        using Outcome = sequence::Comparison::Outcome;
        if (comparison.outcome == Outcome::Match) {
            m_result.verified = true;
            updateDone();
        } else if (comparison.outcome == Outcome::Mismatch) {
            m_result.result = "verify-mismatch";
            m_result.mismatchAt = comparison.address;
            m_status = kExitMismatch;
            m_message = messages::verifyMismatch(hex(comparison.address, 8));
        } else {
            m_message = messages::kVerifyNotCompared;
        }
    }

    // After a done update: left (as the bus showed it), not left and why,
    // or stopped while it was watched.
    void onLeave(const Event& event)
    {
        std::string why;
        switch (event.kind) {
        case Event::Kind::PhaseFinished:
            m_result.left = true;
            m_message += messages::kLeftDfuMode;
            return;
        case Event::Kind::Stopped:
            m_result.result = "stopped";
            m_status = kExitStopped;
            m_message = messages::stoppedWhileLeaving(m_result.verified);
            return;
        case Event::Kind::Failed:
            if (event.problem == Problem::DeviceFailed) {
                m_result.failure = event.failure;
                why = failureText(event.failure);
            } else if (event.problem == Problem::NeedsReplug) {
                why = messages::kReplugToLeave;
            } else if (event.leave && event.leave->outcome == dfu::LeaveWatch::Outcome::CameBack) {
                why = messages::cameBackInDfuMode(event.leave->after);
            } else if (event.problem == Problem::NotLeft) {
                why = messages::kStillInDfuMode;
            } else {
                why = messages::kNotToldToLeave;
            }
            break;
        default: return;
        }
        m_result.result = "failed";
        m_status = kExitDeviceFailed;
        m_message = messages::didNotLeave(m_result.verified, why);
    }

    const FlashOptions& m_options;
    usb::Clock& m_clock;
    const usb::Micros m_start;
    Result m_result;
    int m_status = kExitDeviceFailed;
    std::string m_message;
    bool m_done = false; // the update (not the leave) succeeded
    std::optional<dfu::AfterManifest> m_afterManifest;
    bool m_replugNeeded = false;
};

std::variant<FlashFile, Refusal> loadFlashFile(const std::string& file, const FlashOptions& options)
{
    std::string why;
    std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(file, &why);
    if (!bytes) // why names the file and the system's reason
        return Refusal{kExitFileRefused, "invalid-file", printable(why)};
    std::optional<dfu::AnyDfuFile> parsed = dfu::parseAnyDfu(*bytes, &why);
    if (!parsed)
        return notADfuFile(file, *bytes, why);
    if (const dfu::DfuFileModel* container = std::get_if<dfu::DfuFileModel>(&*parsed)) {
        const std::uint8_t alternate = options.alternateSetting();
        const sequence::ScannedImage scanned = sequence::findImageForAlternate(*container, alternate);
        if (scanned.imagesForAlternate > 1)
            return Refusal{kExitFileRefused, "several-images",
                           messages::severalImagesRefused(printable(file), scanned.imagesForAlternate, alternate)};
        if (!scanned.image)
            return Refusal{kExitFileRefused, "no-image", messages::noImageForAlternate(printable(file), alternate)};
        if (options.leave && !sequence::firmwareStartAddress(*container))
            return Refusal{kExitFileRefused, "no-image", messages::noImageToLeaveTo(printable(file))};
    }
    return FlashFile{file, std::move(*parsed), std::move(*bytes)};
}

BoardFlash::BoardFlash(const FlashFile& file, const FlashOptions& options, Interface device,
                       const std::atomic<bool>& stop)
    : m_file(file), m_options(options), m_stop(stop), m_device(std::move(device)), m_deviceJson(interfaceJson(m_device))
{}

BoardFlash::~BoardFlash() = default;

bool BoardFlash::start()
{
    const auto refuseWith = [&](const Refusal& refusal) {
        m_refused = refusalEnding(m_deviceJson, refusal, false);
        return false;
    };
    if (std::optional<Refusal> wrong = wrongFile(m_file.name, m_file.content, m_device, m_options))
        return refuseWith(*wrong);

    sequence::Request request;
    request.devicePath = m_device.path;
    request.filePath = m_file.name;
    request.alternate = m_options.alternateSetting();
    request.verify = !m_options.noVerify;
    request.leave = m_options.leave;
    request.rule = m_options.honourPoll ? dfu::PollingRule::HonourTimeouts : dfu::PollingRule::EarlyWhenAnswered;
    request.stopSignal = &m_stop;
    const auto* plain = std::get_if<dfu::PlainDfuFile>(&m_file.content);
    if (!plain) {
        const std::optional<MappingHandle> mapping = dfu::deviceMapping(*m_device.info);
        if (!mapping)
            return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(m_device.path)});
        request.mapping = *mapping;
    }

    if (m_stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeWriting});
    m_end = std::make_unique<End>(m_options, DFU_Transport()->clock());
    const Problem problem = plain ? m_update.startPlain(request, plain->image)
                                  : m_update.start(request, std::get<dfu::DfuFileModel>(m_file.content));
    if (problem == Problem::None)
        return true;
    m_refused = refusedUpdate(problem, m_update, m_options, m_device, m_deviceJson);
    return false;
}

std::vector<Event> BoardFlash::poll()
{
    std::vector<Event> events = m_update.poll();
    for (const Event& event : events)
        m_end->onEvent(event);
    return events;
}

std::optional<Event> BoardFlash::stop()
{
    std::optional<Event> stopped = m_update.stop();
    if (stopped)
        m_end->onEvent(*stopped);
    return stopped;
}

Ending BoardFlash::ending() const
{
    return m_refused ? *m_refused : m_end->ending(m_deviceJson);
}

} // namespace kivo::dfutool::device

#include "device_commands.h"

#include "file_output.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "sequence/image_scan.h"
#include "sequence/update_sequence.h"
#include "usb/dfu_class.h"
#include "usb/interface_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace kivo::dfutool {

namespace {

using Json = nlohmann::ordered_json;
using sequence::Event;
using sequence::Phase;
using sequence::Problem;

// How often a running operation is polled: often, so a finished phase is
// followed at once by the next.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// One message line on standard error; returns the exit status.
int fail(CommandIo& io, int exit, const std::string& message)
{
    io.err << messages::kPrefix << message << '\n';
    return exit;
}

// Device strings are UTF-8 (decoded from UTF-16); the command line's are the user's.
std::string printable(const std::string& text)
{
    return dfutool::printable(text, NonAscii::Keep);
}

// Decimal or 0x hexadecimal, at most 32 bits.
std::optional<std::uint32_t> parseNumber(const std::string& text)
{
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (isHex ? 8u : 10u))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))             ? c - '0'
                          : isHex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                  : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * (isHex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// ---- what a DFU interface tells about itself ----

struct Interface {
    usb::DfuInterfaceInfo listed;
    std::shared_ptr<const dfu::DeviceInfo> info; // null when it could not be read
    dfu::DfuOpenProblem problem = dfu::DfuOpenProblem::None;

    std::uint16_t vendor() const
    {
        return static_cast<std::uint16_t>(info->deviceDescriptor[8] | info->deviceDescriptor[9] << 8);
    }
    std::uint16_t product() const
    {
        return static_cast<std::uint16_t>(info->deviceDescriptor[10] | info->deviceDescriptor[11] << 8);
    }
    std::uint16_t bcdDevice() const
    {
        return static_cast<std::uint16_t>(info->deviceDescriptor[12] | info->deviceDescriptor[13] << 8);
    }
    std::uint8_t attributes() const { return info->functionalDescriptor[2]; }
    std::uint16_t dfuVersion() const
    {
        return static_cast<std::uint16_t>(info->functionalDescriptor[7] | info->functionalDescriptor[8] << 8);
    }
    std::optional<std::string> serial() const
    {
        const std::uint8_t index = info->deviceDescriptor[16];
        return index != 0 ? dfu::deviceString(*info, index) : std::nullopt;
    }
    std::optional<std::string> name() const { return listed.dfuMode ? dfu::deviceString(*info, 4) : std::nullopt; }
};

Interface readInterface(const usb::DfuInterfaceInfo& listed)
{
    Interface found{listed, nullptr, dfu::DfuOpenProblem::None};
    found.info = dfu::deviceInfo(listed.path, &found.problem);
    return found;
}

std::vector<Interface> attachedInterfaces()
{
    std::vector<Interface> found;
    if (const auto transport = DFU_Transport())
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces())
            found.push_back(readInterface(listed));
    return found;
}

Json nullable(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json interfaceJson(const Interface& entry)
{
    Json out;
    out["path"] = entry.listed.path;
    out["mode"] = entry.listed.dfuMode ? "dfu" : "runtime";
    const bool access = entry.info != nullptr;
    out["vendor"] = access ? Json(entry.vendor()) : Json(nullptr);
    out["product"] = access ? Json(entry.product()) : Json(nullptr);
    out["bcdDevice"] = access ? Json(entry.bcdDevice()) : Json(nullptr);
    out["serial"] = access ? nullable(entry.serial()) : Json(nullptr);
    out["name"] = access ? nullable(entry.name()) : Json(nullptr);
    out["dfuVersion"] = access ? Json(entry.dfuVersion()) : Json(nullptr);
    out["transferSize"] = access ? Json(entry.info->transferSize) : Json(nullptr);
    if (access) {
        const std::uint8_t bits = entry.attributes();
        out["attributes"] = Json{{"download", (bits & 1) != 0},
                                 {"upload", (bits & 2) != 0},
                                 {"manifestationTolerant", (bits & 4) != 0},
                                 {"willDetach", (bits & 8) != 0}};
    } else {
        out["attributes"] = nullptr;
    }
    out["alternates"] = Json::array();
    if (access && entry.listed.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            out["alternates"].push_back(Json{{"alt", alt}, {"layout", entry.info->layouts[alt]}});
    out["access"] = access;
    return out;
}

std::string interfaceLine(const Interface& entry)
{
    std::string line = entry.listed.path + (entry.listed.dfuMode ? "  dfu" : "  runtime");
    if (!entry.info) {
        return line + (entry.problem == dfu::DfuOpenProblem::Permission
                           ? "  no access: " + std::string(messages::kNoAccessAdvice)
                           : std::string("  cannot be read"));
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "  %04x:%04x  bcdDevice %04x", entry.vendor(), entry.product(), entry.bcdDevice());
    line += ids;
    if (const auto serial = entry.serial())
        line += "  serial \"" + printable(*serial) + "\"";
    if (const auto name = entry.name())
        line += "  name \"" + printable(*name) + "\"";
    char dfu[64];
    std::snprintf(dfu, sizeof dfu, "  DFU %x.%02x  transfer %u  ", entry.dfuVersion() >> 8, entry.dfuVersion() & 0xFF,
                  unsigned{entry.info->transferSize});
    line += dfu;
    const std::uint8_t bits = entry.attributes();
    std::string flags;
    for (const auto& [bit, text] :
         {std::pair{1, "download"}, {2, "upload"}, {4, "manifestation-tolerant"}, {8, "will-detach"}})
        if (bits & bit)
            flags += (flags.empty() ? "" : ",") + std::string(text);
    line += flags.empty() ? "no-download" : flags;
    if (entry.listed.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            line += "  alt " + std::to_string(alt) + " \"" + printable(entry.info->layouts[alt]) + "\"";
    return line;
}

// ---- choosing the device ----

// The interface to work on: --device PATH, else the one attached in the
// needed mode. On failure the exit status is in *exit and the line printed.
std::optional<Interface> chooseInterface(const std::optional<std::string>& wanted, bool dfuMode, CommandIo& io,
                                         int* exit)
{
    const auto transport = DFU_Transport();
    std::vector<usb::DfuInterfaceInfo> listed =
        transport ? transport->enumerateDfuInterfaces() : std::vector<usb::DfuInterfaceInfo>{};
    std::optional<usb::DfuInterfaceInfo> chosen;
    if (wanted) {
        const usb::InterfacePath wantedPath(*wanted);
        for (const auto& entry : listed)
            if (usb::InterfacePath(entry.path) == wantedPath)
                chosen = entry;
        if (!chosen) {
            *exit = fail(io, kExitNoDevice, messages::noInterfaceAt(printable(*wanted)));
            return std::nullopt;
        }
        if (chosen->dfuMode != dfuMode) {
            *exit = fail(io, kExitNoDevice,
                         dfuMode ? messages::inRunTimeMode(printable(*wanted))
                                 : messages::alreadyInDfuMode(printable(*wanted)));
            return std::nullopt;
        }
    } else {
        std::vector<usb::DfuInterfaceInfo> matching;
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(matching),
                     [&](const usb::DfuInterfaceInfo& entry) { return entry.dfuMode == dfuMode; });
        if (matching.empty()) {
            const bool runTimePresent =
                std::any_of(listed.begin(), listed.end(), [](const auto& e) { return !e.dfuMode; });
            *exit = fail(io, kExitNoDevice, messages::noDeviceAttached(dfuMode, runTimePresent));
            return std::nullopt;
        }
        if (matching.size() > 1) {
            *exit = fail(io, kExitNoDevice, messages::severalDevicesAttached(matching.size(), dfuMode));
            return std::nullopt;
        }
        chosen = matching.front();
    }
    Interface entry = readInterface(*chosen);
    if (!entry.info) {
        *exit = fail(io, kExitNoDevice,
                     entry.problem == dfu::DfuOpenProblem::Permission ? messages::noAccess(chosen->path)
                                                                      : messages::cannotBeRead(chosen->path));
        return std::nullopt;
    }
    return entry;
}

// ---- options ----

struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> device;
    std::optional<std::uint32_t> alternate, address, length, wait;
    bool json = false, noVerify = false, force = false, honourPoll = false;

    // --alt (checked to be 0..255 when parsed), or alternate setting 0.
    std::uint8_t alternateSetting() const { return static_cast<std::uint8_t>(alternate.value_or(0)); }
};

// Parses the options `allowed` lists (e.g. "--json --alt"). nullopt on a
// usage error, with the line printed.
std::optional<Options> parseOptions(const std::vector<std::string>& args, const std::string& allowed, CommandIo& io)
{
    Options options;
    const auto accepts = [&](const std::string& name) {
        return (" " + allowed + " ").find(" " + name + " ") != std::string::npos;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            options.positional.push_back(arg);
            continue;
        }
        if (!accepts(arg)) {
            fail(io, kExitUsage, messages::unknownOption(printable(arg)));
            return std::nullopt;
        }
        bool* flag = arg == "--json"                  ? &options.json
                     : arg == "--no-verify"           ? &options.noVerify
                     : arg == "--force"               ? &options.force
                     : arg == "--honour-poll-timeout" ? &options.honourPoll
                                                      : nullptr;
        if (flag) {
            *flag = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            fail(io, kExitUsage, messages::needsValue(arg));
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (arg == "--device") {
            options.device = value;
            continue;
        }
        std::optional<std::uint32_t>& field = arg == "--alt"       ? options.alternate
                                              : arg == "--address" ? options.address
                                              : arg == "--length"  ? options.length
                                                                   : options.wait;
        field = parseNumber(value);
        if (!field || (arg == "--alt" && *field > 255)) {
            fail(io, kExitUsage, messages::needsNumber(arg, arg == "--alt"));
            return std::nullopt;
        }
    }
    return options;
}

// ---- progress ----

double secondsBetween(usb::Micros from, usb::Micros to)
{
    return static_cast<double>((to - from).count()) / 1e6;
}

// Progress of the phases on standard error: a bar redrawn in place on a
// terminal, one line per finished phase otherwise.
class ProgressReport {
public:
    // `label` names every phase (e.g. "read"); null: the phase's own name.
    ProgressReport(CommandIo& io, usb::Clock& clock, const char* label = nullptr)
        : m_io(io), m_clock(clock), m_label(label)
    {}

    void onEvent(const Event& event)
    {
        switch (event.kind) {
        case Event::Kind::PhaseStarted:
            m_start = m_clock.now();
            m_total = event.bytes;
            m_lastDraw.reset();
            draw(event.phase, 0, 0, true);
            break;
        case Event::Kind::Progress: draw(event.phase, event.percent, event.bytes, false); break;
        case Event::Kind::PhaseFinished: {
            const double took = secondsBetween(m_start, m_clock.now());
            if (m_io.terminal) {
                draw(event.phase, 100, m_total, true);
                m_io.err << '\n';
            } else {
                m_io.err << messages::phaseDone(name(event.phase), m_total, took);
            }
            m_open = false;
            break;
        }
        default: endLine(); break;
        }
        m_io.err.flush();
    }

    // Ends a bar that is still drawn, before a message line.
    void endLine()
    {
        if (m_open)
            m_io.err << '\n';
        m_open = false;
    }

private:
    void draw(Phase phase, unsigned percent, std::uint64_t done, bool force)
    {
        if (!m_io.terminal)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && m_lastDraw && now - *m_lastDraw < std::chrono::milliseconds(100))
            return;
        m_lastDraw = now;
        const double elapsed = secondsBetween(m_start, m_clock.now());
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(percent * kWidth / 100);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '-');
        char left[32] = "--:--";
        if (rate > 0 && done < m_total) {
            const auto seconds = static_cast<long>(static_cast<double>(m_total - done) / rate + 0.5);
            std::snprintf(left, sizeof left, "%ld:%02ld", seconds / 60, seconds % 60);
        } else if (done >= m_total) {
            std::snprintf(left, sizeof left, "0:00");
        }
        char line[160];
        std::snprintf(line, sizeof line, "\r%-7s [%s] %3u%%  %7.1f KiB/s  %s left ", name(phase), bar.c_str(), percent,
                      rate / 1024, left);
        m_io.err << line;
        m_open = true;
    }

    const char* name(Phase phase) const { return m_label ? m_label : sequence::phaseWords(phase).name; }

    CommandIo& m_io;
    usb::Clock& m_clock;
    const char* m_label;
    usb::Micros m_start{0};
    std::uint64_t m_total = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastDraw;
    bool m_open = false;
};

// ---- the end of an operation ----

struct Result {
    // refused until the command starts work on the device; then ok, failed,
    // verify-mismatch or stopped
    const char* result = "refused";
    std::optional<Phase> phase;
    std::uint64_t bytes = 0;
    double seconds = 0;
    bool verified = false;
    std::optional<sequence::FailureDetails> failure;
};

Json resultJson(const Result& result, const Json& device)
{
    Json out;
    out["result"] = result.result;
    out["phase"] = result.phase ? Json(sequence::phaseWords(*result.phase).name) : Json(nullptr);
    out["bytes"] = result.bytes;
    out["seconds"] = result.seconds;
    out["verified"] = result.verified;
    out["device"] = device;
    if (result.failure) {
        out["failure"] = Json{{"kind", sequence::failureKindName(result.failure->kind)},
                              {"status", sequence::dfuStatusName(result.failure->status)},
                              {"state", sequence::dfuStateName(result.failure->state)},
                              {"address", result.failure->address}};
    } else {
        out["failure"] = nullptr;
    }
    return out;
}

const char* doing(Phase phase)
{
    switch (phase) {
    case Phase::Erase: return messages::kErasing;
    case Phase::Program: return messages::kProgramming;
    default: return messages::kReadingBack;
    }
}

std::string failureText(const sequence::FailureDetails& failure)
{
    if (failure.kind == DfuFailureKind::Unplugged)
        return messages::kDeviceWentAway;
    if (failure.kind == DfuFailureKind::InUse)
        return messages::kDeviceInUse;
    const bool withStatus = failure.kind == DfuFailureKind::DeviceStatus || failure.status != 0;
    return messages::deviceFailed(sequence::failureKindName(failure.kind),
                                  withStatus ? sequence::dfuStatusName(failure.status) : std::string(),
                                  sequence::dfuStateName(failure.state), hex(failure.address, 8));
}

// What a stopped or failed write leaves on the device.
const char* leftOnDevice(Phase phase)
{
    return phase == Phase::ReadBack ? messages::kProgrammedNotVerified : messages::kPartlyWritten;
}

// Runs a started sequence or read to its end, polling often; Ctrl+C stops it.
template <typename Runner, typename OnEnd>
void drive(Runner& runner, CommandIo& io, ProgressReport& progress, OnEnd&& onEnd)
{
    for (;;) {
        if (io.stop.load()) {
            // Between two phases nothing runs: the next poll ends the run.
            if (const std::optional<Event> stopped = runner.stop()) {
                progress.endLine();
                onEnd(*stopped);
                return;
            }
        }
        for (const Event& event : runner.poll()) {
            progress.onEvent(event);
            onEnd(event);
        }
        if (!runner.running())
            return;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The DFU-mode interface flash and read work on, chosen as --device says.
// None: the reason has been written and *exit holds the command's status;
// with --json, standard output also gets one object: refused, with a null
// device.
std::optional<Interface> chooseTarget(const Options& options, CommandIo& io, int* exit)
{
    std::optional<Interface> device = chooseInterface(options.device, true, io, exit);
    if (!device && options.json) {
        io.out << resultJson(Result{}, nullptr).dump() << '\n';
    }
    return device;
}

int finish(CommandIo& io, bool json, const Result& result, const Interface& device, int exit,
           const std::string& message)
{
    if (json)
        io.out << resultJson(result, interfaceJson(device)).dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    if (exit == kExitDone) {
        if (!json)
            io.out << message << '\n';
        return exit;
    }
    return fail(io, exit, message);
}

} // namespace

// ---- the commands ----

int ListCommand(const std::vector<std::string>& args, CommandIo& io)
{
    const std::optional<Options> options = parseOptions(args, "--json", io);
    if (!options)
        return kExitUsage;
    if (!options->positional.empty())
        return fail(io, kExitUsage, messages::unexpectedArgument(printable(options->positional.front())));
    const std::vector<Interface> interfaces = attachedInterfaces();
    if (options->json) {
        Json out = Json::array();
        for (const Interface& entry : interfaces)
            out.push_back(interfaceJson(entry));
        io.out << out.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    } else {
        for (const Interface& entry : interfaces)
            io.out << interfaceLine(entry) << '\n';
        if (interfaces.empty())
            io.err << messages::kPrefix << messages::kNoInterfaceAttached << '\n';
    }
    return kExitDone;
}

int FlashCommand(const std::vector<std::string>& args, CommandIo& io)
{
    const std::optional<Options> options =
        parseOptions(args, "--device --alt --no-verify --force --honour-poll-timeout --json", io);
    if (!options)
        return kExitUsage;
    if (options->positional.size() != 1)
        return fail(io, kExitUsage,
                    options->positional.empty() ? messages::kFlashNeedsFile : messages::kFlashTakesOneFile);
    const std::string& file = options->positional.front();

    int exit = kExitDone;
    const std::optional<Interface> device = chooseTarget(*options, io, &exit);
    if (!device)
        return exit;

    Result result;
    const auto refuse = [&](int status, const std::string& message) {
        return finish(io, options->json, result, *device, status, message);
    };
    // The file is read once: the image programmed is the one the read-back
    // is compared with, whatever happens to the file meanwhile.
    sequence::ScannedImage scanned = sequence::findImageForAlternate(file, options->alternateSetting());
    if (!scanned.opened)
        return refuse(kExitFileRefused, messages::notValidDfuFile(printable(file), printable(DFUFILE_LastError())));
    const std::uint16_t vendor = scanned.vendor, product = scanned.product;
    if (!options->force &&
        ((vendor != 0xFFFF && vendor != device->vendor()) || (product != 0xFFFF && product != device->product()))) {
        return refuse(kExitFileRefused, messages::madeForAnotherDevice(printable(file), vendor, product,
                                                                       device->vendor(), device->product()));
    }
    if (scanned.imagesForAlternate > 1)
        return refuse(kExitFileRefused, messages::severalImagesRefused(printable(file), scanned.imagesForAlternate,
                                                                       options->alternateSetting()));
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return refuse(kExitNoDevice, messages::layoutUnreadable(device->listed.path));

    dfu::setPollingRule(options->honourPoll ? dfu::PollingRule::HonourTimeouts : dfu::PollingRule::EarlyWhenAnswered);
    sequence::Request request;
    request.devicePath = device->listed.path;
    request.mapping = mapping;
    request.filePath = file;
    request.alternate = options->alternateSetting();
    request.verify = !options->noVerify;

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load()) {
        result.result = "stopped";
        return refuse(kExitStopped, messages::kStoppedBeforeWriting);
    }
    sequence::UpdateSequence update;
    switch (update.start(request, std::move(scanned.image))) {
    case Problem::None: break;
    case Problem::NoImage:
        return refuse(kExitFileRefused, messages::noImageForAlternate(printable(file), options->alternateSetting()));
    case Problem::OutsideMemory:
        return refuse(kExitFileRefused, messages::outsideWritableMemory(printable(file), request.verify));
    case Problem::CannotDownload: return refuse(kExitNoDevice, messages::kCannotDownload);
    case Problem::CannotReadBack: return refuse(kExitNoDevice, messages::kCannotVerify);
    default: result.result = "failed"; return refuse(kExitDeviceFailed, messages::kEraseRefused);
    }

    ProgressReport progress(io, clock);
    int status = kExitDeviceFailed;
    std::string message;
    result.result = "failed";
    drive(update, io, progress, [&](const Event& event) {
        result.phase = event.phase;
        // Bytes programmed so far, for a result that ends mid-programming.
        if (event.kind == Event::Kind::Progress && event.phase == Phase::Program)
            result.bytes = std::min<std::uint64_t>(event.bytes, update.imageBytes());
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
                status = kExitMismatch;
                message = messages::verifyMismatch(hex(event.comparison.address, 8));
            } else {
                message = messages::kVerifyNotCompared;
            }
        } else if (event.kind == Event::Kind::Failed) {
            if (event.problem == Problem::DeviceFailed) {
                result.failure = event.failure;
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
    return finish(io, options->json, result, *device, status, message);
}

int ReadCommand(const std::vector<std::string>& args, CommandIo& io)
{
    const std::optional<Options> options = parseOptions(args, "--address --length --alt --device --json", io);
    if (!options)
        return kExitUsage;
    if (options->positional.size() != 1)
        return fail(io, kExitUsage,
                    options->positional.empty() ? messages::kReadNeedsOutput : messages::kReadTakesOneOutput);
    if (!options->address || !options->length)
        return fail(io, kExitUsage, messages::kReadNeedsRange);
    if (*options->length == 0)
        return fail(io, kExitUsage, messages::kLengthZero);
    const std::string& out = options->positional.front();

    int exit = kExitDone;
    const std::optional<Interface> device = chooseTarget(*options, io, &exit);
    if (!device)
        return exit;
    Result result;
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return finish(io, options->json, result, *device, kExitNoDevice,
                      messages::layoutUnreadable(device->listed.path));

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load()) {
        result.result = "stopped";
        return finish(io, options->json, result, *device, kExitStopped, messages::kStoppedBeforeReading);
    }
    sequence::MemoryRead read;
    switch (
        read.start(device->listed.path, mapping, options->alternateSetting(), *options->address, *options->length)) {
    case Problem::None: break;
    case Problem::OutsideMemory:
        return finish(
            io, options->json, result, *device, kExitFileRefused,
            messages::outsideReadableMemory(hex(*options->address, 8), *options->length, options->alternateSetting()));
    case Problem::CannotReadBack:
        return finish(io, options->json, result, *device, kExitNoDevice, messages::kUploadNotAllowed);
    default:
        result.result = "failed";
        return finish(io, options->json, result, *device, kExitDeviceFailed, messages::kReadRefused);
    }

    ProgressReport progress(io, clock, "read");
    int status = kExitDeviceFailed;
    std::string message;
    result.result = "failed";
    drive(read, io, progress, [&](const Event& event) {
        result.phase = Phase::ReadBack;
        if (event.kind == Event::Kind::Progress)
            result.bytes = event.bytes;
        if (event.kind == Event::Kind::PhaseFinished) {
            status = kExitDone;
        } else if (event.kind == Event::Kind::Failed) {
            result.failure = event.failure;
            message = messages::failedWhileReading(failureText(event.failure), printable(out));
        } else if (event.kind == Event::Kind::Stopped) {
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhileReading(printable(out));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    if (status == kExitDone) {
        std::string why;
        switch (WriteFileAtomically(out, read.data(), io.stop, &why)) {
        case WriteResult::Written:
            result.result = "ok";
            result.bytes = read.data().size();
            message = messages::readDone(result.bytes, result.seconds);
            break;
        case WriteResult::Stopped:
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhileReading(printable(out));
            break;
        case WriteResult::Failed:
            status = kExitDeviceFailed;
            message = messages::fileProblem(printable(out), why);
            break;
        }
    }
    // "read" is the phase name the result gives for this command.
    Json json = resultJson(result, interfaceJson(*device));
    if (result.phase)
        json["phase"] = "read";
    if (options->json)
        io.out << json.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    if (status == kExitDone) {
        if (!options->json)
            io.out << message << '\n';
        return status;
    }
    return fail(io, status, message);
}

int DetachCommand(const std::vector<std::string>& args, CommandIo& io)
{
    const std::optional<Options> options = parseOptions(args, "--device --wait", io);
    if (!options)
        return kExitUsage;
    if (!options->positional.empty())
        return fail(io, kExitUsage, messages::unexpectedArgument(printable(options->positional.front())));
    const std::uint32_t waitSeconds = options->wait.value_or(5);
    if (waitSeconds > 3600)
        return fail(io, kExitUsage, messages::kWaitTooLong);
    int exit = kExitDone;
    const std::optional<Interface> device = chooseInterface(options->device, false, io, &exit);
    if (!device)
        return exit;
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(device->listed.path);
    const std::optional<std::string> serial = device->serial();
    const auto transport = DFU_Transport();
    if (!place || !transport)
        return fail(io, kExitNoDevice, messages::cannotBeRead(device->listed.path));

    {
        auto opened = transport->open(device->listed.path);
        const std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
        if (!connection || !connection->claimInterface(place->interfaceNumber))
            return fail(io, opened.status() == usb::UsbStatus::Access ? kExitNoDevice : kExitDeviceFailed,
                        messages::cannotBeOpened(device->listed.path));
        // The device waits for the reset at most its wDetachTimeOut; the
        // request asks for exactly that.
        const auto timeout = static_cast<std::uint16_t>(device->info->functionalDescriptor[3] |
                                                        device->info->functionalDescriptor[4] << 8);
        const usb::ControlSetup detach{usb::dfu::kRequestOut, usb::dfu::kDetach, timeout, place->interfaceNumber, 0};
        const usb::UsbStatus sent = connection->control(detach, nullptr, std::chrono::seconds(1)).status();
        // A device that detaches by itself may be gone before it answers.
        const bool willDetach = (device->attributes() & 0x08) != 0;
        if (sent != usb::UsbStatus::Ok && !(willDetach && sent == usb::UsbStatus::NoDevice))
            return fail(io, kExitDeviceFailed, messages::kDetachRefused);
        if (!willDetach && !connection->resetDevice())
            return fail(io, kExitDeviceFailed, messages::kResetFailed);
    }

    // The device comes back at the same place on the bus (often with another
    // product id and address) as a DFU-mode interface.
    const auto samePlace = [&](const usb::DfuInterfaceInfo& listed) {
        const auto location = usb::parseInterfacePath(listed.path);
        return listed.dfuMode && location && location->bus == place->bus && location->ports == place->ports;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces()) {
            if (!samePlace(listed))
                continue;
            const Interface found = readInterface(listed);
            if (serial && (!found.info || found.serial() != serial))
                continue;
            io.out << listed.path << '\n';
            return kExitDone;
        }
        if (io.stop.load())
            return fail(io, kExitStopped, messages::kStoppedWaiting);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(io, kExitDeviceFailed,
                        messages::noDfuInterfaceAppeared(device->listed.path.substr(0, device->listed.path.find(':')),
                                                         waitSeconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace kivo::dfutool

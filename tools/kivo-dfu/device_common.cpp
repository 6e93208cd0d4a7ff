#include "device_common.h"

#include "dfulib/dfu_requests.h"
#include "dfulib/dfuops.h"
#include "usb/interface_path.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kivo::dfutool::device {

// One message line on standard error; returns the exit status.
int fail(CommandIo& io, int exit, const std::string& message)
{
    io.err << messages::kPrefix << message << '\n';
    return exit;
}

int usageError(CommandIo& io, const std::string& message)
{
    io.commandLineError = true;
    return fail(io, kExitUsage, message);
}

// Device strings are UTF-8 (decoded from UTF-16); the command line's are the user's.
std::string printable(const std::string& text)
{
    return dfutool::printable(text, NonAscii::Keep);
}

Interface readInterface(const usb::DfuInterfaceInfo& listed)
{
    Interface found{listed, nullptr, std::nullopt};
    dfu::RefusalReason why = dfu::RefusalReason::Gone;
    found.info = dfu::deviceInfo(listed.path, &why, dfu::MissingStrings::TakeAsItIs);
    if (!found.info)
        found.problem = why;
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

namespace {

Json nullable(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// "1.1a", "plain", or null for a version that is neither.
Json protocolJson(dfu::DfuProtocol protocol)
{
    switch (protocol) {
    case dfu::DfuProtocol::Extended: return "1.1a";
    case dfu::DfuProtocol::Plain: return "plain";
    default: return nullptr;
    }
}

} // namespace

Json interfaceJson(const Interface& entry)
{
    Json out;
    out["path"] = entry.listed.path;
    out["mode"] = entry.listed.dfuMode ? "dfu" : "runtime";
    const bool access = entry.info != nullptr;
    out["vendor"] = access ? Json(entry.descriptor().vendor) : Json(nullptr);
    out["product"] = access ? Json(entry.descriptor().product) : Json(nullptr);
    out["bcdDevice"] = access ? Json(entry.descriptor().bcdDevice) : Json(nullptr);
    out["serial"] = access ? nullable(entry.serial()) : Json(nullptr);
    out["name"] = access ? nullable(entry.name()) : Json(nullptr);
    out["dfuVersion"] = access ? Json(entry.functional().dfuVersion) : Json(nullptr);
    out["transferSize"] = access ? Json(entry.functional().transferSize) : Json(nullptr);
    if (access) {
        const dfu::DfuAttributes& can = entry.functional().attributes;
        out["attributes"] = Json{{"download", can.canDownload},
                                 {"upload", can.canUpload},
                                 {"manifestationTolerant", can.manifestationTolerant},
                                 {"willDetach", can.willDetach}};
    } else {
        out["attributes"] = nullptr;
    }
    out["alternates"] = Json::array();
    if (access && entry.listed.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            out["alternates"].push_back(Json{{"alt", alt}, {"layout", entry.info->layouts[alt]}});
    out["access"] = access;
    // Added behind the first form's fields.
    out["protocol"] = access ? protocolJson(entry.check().protocol) : Json(nullptr);
    return out;
}

std::string placeName(const std::string& path)
{
    return path.substr(0, path.find(':'));
}

std::string interfaceLine(const Interface& entry)
{
    std::string line = entry.listed.path + (entry.listed.dfuMode ? "  dfu" : "  runtime");
    if (!entry.info) {
        return line + (entry.problem == dfu::RefusalReason::NoAccess
                           ? "  no access: " + std::string(messages::kNoAccessAdvice)
                           : std::string("  cannot be read"));
    }
    char ids[64];
    const dfu::DeviceDescriptorView& device = entry.descriptor();
    std::snprintf(ids, sizeof ids, "  %04x:%04x  bcdDevice %04x", device.vendor, device.product, device.bcdDevice);
    line += ids;
    if (const auto serial = entry.serial())
        line += "  serial \"" + printable(*serial) + "\"";
    if (const auto name = entry.name())
        line += "  name \"" + printable(*name) + "\"";
    char dfu[64];
    const dfu::FunctionalDescriptorView& functional = entry.functional();
    std::snprintf(dfu, sizeof dfu, "  DFU %x.%02x  transfer %u  ", functional.dfuVersion >> 8,
                  functional.dfuVersion & 0xFF, unsigned{functional.transferSize});
    line += dfu;
    const dfu::DfuAttributes& can = functional.attributes;
    std::string flags;
    for (const auto& [has, text] : {std::pair{can.canDownload, "download"},
                                    {can.canUpload, "upload"},
                                    {can.manifestationTolerant, "manifestation-tolerant"},
                                    {can.willDetach, "will-detach"}})
        if (has)
            flags += (flags.empty() ? "" : ",") + std::string(text);
    line += flags.empty() ? "no-download" : flags;
    if (entry.listed.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            line += "  alt " + std::to_string(alt) + " \"" + printable(entry.info->layouts[alt]) + "\"";
    return line;
}

std::unique_ptr<usb::DeviceConnection> openInterface(const Interface& entry, std::uint8_t alternate,
                                                     dfu::Failure* failure)
{
    const auto transport = DFU_Transport();
    auto opened = transport ? transport->open(entry.listed.path)
                            : usb::UsbResult<std::unique_ptr<usb::DeviceConnection>>(usb::UsbStatus::NotFound);
    if (!opened) {
        *failure = dfu::failureOf(dfu::refusalOfSetup(opened.status()));
        return nullptr;
    }
    std::unique_ptr<usb::DeviceConnection> connection = std::move(*opened);
    const int interfaceNumber = static_cast<int>(entry.info->interfaceNumber);
    usb::UsbResult<void> ready = connection->claimInterface(interfaceNumber);
    if (ready)
        ready = connection->setAlternateSetting(interfaceNumber, alternate);
    if (!ready) {
        *failure = dfu::failureOf(dfu::refusalOfSetup(ready.status()));
        return nullptr;
    }
    return connection;
}

LeaveWatch watchLeaving(const Interface& entry, const std::atomic<bool>& stop)
{
    LeaveWatch watch;
    const auto transport = DFU_Transport();
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(entry.listed.path);
    if (!transport || !place)
        return watch;
    usb::Clock& clock = transport->clock();
    const usb::Micros comeBackTime =
        std::max<usb::Micros>(kLeastComeBackTime, std::chrono::milliseconds(entry.functional().detachTimeout));
    const usb::Micros start = clock.now();
    bool gone = false; // no interface of it at its place since goneAt
    usb::Micros goneAt{0};
    for (;;) {
        bool stillThere = false, runTime = false, cameBack = false;
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces()) {
            const std::optional<usb::InterfaceLocation> at = usb::parseInterfacePath(listed.path);
            if (!at || at->bus != place->bus || at->ports != place->ports)
                continue;
            if (!listed.dfuMode)
                runTime = true;
            else if (listed.attachId == entry.listed.attachId)
                stillThere = true;
            else
                cameBack = true;
        }
        const usb::Micros now = clock.now();
        watch.after = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        if (runTime || cameBack) {
            watch.outcome = runTime ? LeaveWatch::Outcome::Left : LeaveWatch::Outcome::CameBack;
            return watch;
        }
        if (!stillThere && !gone)
            goneAt = now;
        gone = !stillThere;
        if (gone && now - goneAt >= comeBackTime) {
            watch.outcome = LeaveWatch::Outcome::Left;
            return watch;
        }
        if (!gone && now - start >= comeBackTime) {
            watch.outcome = LeaveWatch::Outcome::StillThere;
            return watch;
        }
        if (stop.load()) {
            watch.outcome = LeaveWatch::Outcome::Stopped;
            return watch;
        }
        clock.sleepFor(kListInterval);
    }
}

bool atWantedPlace(const std::string& wanted, const std::string& path)
{
    if (wanted.find('#') != std::string::npos)
        return usb::InterfacePath(wanted) == usb::InterfacePath(path);
    const auto withoutPrefix = [](std::string text) { return text.rfind("usb-", 0) == 0 ? text.substr(4) : text; };
    const std::string place = withoutPrefix(wanted);
    std::string listed = withoutPrefix(path.substr(0, path.find('#')));
    if (place.find(':') == std::string::npos)
        listed = listed.substr(0, listed.find(':'));
    return !place.empty() && place == listed;
}

namespace {

// The one DFU-mode interface that --device and --serial leave, or why there
// is none (`within`: how long --wait waited for it, or "").
std::variant<Interface, Refusal> selectInterface(const DeviceChoice& options, const std::string& within)
{
    const auto transport = DFU_Transport();
    const std::vector<usb::DfuInterfaceInfo> listed =
        transport ? transport->enumerateDfuInterfaces() : std::vector<usb::DfuInterfaceInfo>{};
    std::vector<usb::DfuInterfaceInfo> atPlace;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(atPlace), [&](const usb::DfuInterfaceInfo& entry) {
        return !options.device || atWantedPlace(*options.device, entry.path);
    });
    if (options.device && atPlace.empty())
        return Refusal{kExitNoDevice, "no-interface-at-device",
                       messages::noInterfaceAt(printable(*options.device), within)};
    // Serial numbers are read only when asked for: reading opens the device.
    std::vector<Interface> candidates;
    for (const usb::DfuInterfaceInfo& entry : atPlace) {
        if (!entry.dfuMode)
            continue;
        if (options.serial) {
            Interface read = readInterface(entry);
            if (read.info && read.serial() == options.serial)
                candidates.push_back(std::move(read));
        } else {
            candidates.push_back(Interface{entry, nullptr, std::nullopt});
        }
    }
    if (candidates.empty()) {
        if (options.serial)
            return Refusal{kExitNoDevice, "no-device-with-serial",
                           messages::noDeviceWithSerial(printable(*options.serial), true, within)};
        if (options.device)
            return Refusal{kExitNoDevice, "wrong-mode", messages::inRunTimeMode(printable(*options.device))};
        const bool runTimePresent = std::any_of(listed.begin(), listed.end(), [](const auto& e) { return !e.dfuMode; });
        return Refusal{kExitNoDevice, "no-device", messages::noDeviceAttached(true, runTimePresent, within)};
    }
    if (candidates.size() > 1)
        return Refusal{kExitNoDevice, "several-devices", messages::severalDevicesAttached(candidates.size(), true)};
    Interface entry =
        candidates.front().info ? std::move(candidates.front()) : readInterface(candidates.front().listed);
    if (!entry.info) {
        if (entry.problem == dfu::RefusalReason::NoAccess)
            return Refusal{kExitNoDevice, "no-access", messages::noAccess(entry.listed.path)};
        return Refusal{kExitNoDevice, "device-unreadable", messages::cannotBeRead(entry.listed.path)};
    }
    return entry;
}

} // namespace

std::variant<Interface, Refusal> chooseInterface(const DeviceChoice& options, CommandIo& io)
{
    std::variant<Interface, Refusal> chosen = selectInterface(options, "");
    const auto transport = DFU_Transport();
    if (std::holds_alternative<Interface>(chosen) || !options.wait || options.wait->count() == 0 || !transport)
        return chosen;
    usb::Clock& clock = transport->clock();
    const usb::Micros deadline = clock.now() + *options.wait;
    std::size_t shown = 0; // the length of the waiting line on the terminal
    const auto clearLine = [&] {
        if (shown)
            io.err << '\r' << std::string(shown, ' ') << '\r' << std::flush;
        shown = 0;
    };
    for (;;) {
        if (io.stop.load()) {
            clearLine();
            return Refusal{kExitStopped, "stopped", messages::kStoppedWaitingForDevice};
        }
        if (io.terminal && !shown) {
            const std::string line = messages::waitingFor(*options.wait);
            io.err << line << std::flush;
            shown = line.size();
        }
        clock.sleepFor(std::min<usb::Micros>(kListInterval, std::max<usb::Micros>(deadline - clock.now(), {})));
        const bool last = clock.now() >= deadline;
        chosen = selectInterface(options, last ? messages::within(*options.wait) : "");
        if (std::holds_alternative<Interface>(chosen) || last) {
            clearLine();
            return chosen;
        }
    }
}

double secondsBetween(usb::Micros from, usb::Micros to)
{
    return static_cast<double>((to - from).count()) / 1e6;
}

// One drawing of the bar, at most columns - 1 characters so the terminal
// never wraps it (a wrapped line is not redrawn in place): the bar takes
// what the texts leave, and the rate and time left go first when even a
// short bar does not fit.
std::string barLine(const char* phase, unsigned percent, double rate, const char* left, unsigned columns)
{
    constexpr std::size_t kMaxBar = 30, kMinBar = 10;
    const std::size_t width = std::max(columns, 2u) - 1;
    char head[32], tail[64];
    std::snprintf(head, sizeof head, "%-7s [", phase);
    std::snprintf(tail, sizeof tail, "] %3u%%  %7.1f KiB/s  %s left ", percent, rate / 1024, left);
    std::string end = tail;
    if (std::strlen(head) + kMinBar + end.size() > width)
        end = messages::formatted("] %3u%% ", percent);
    const std::size_t fixed = std::strlen(head) + end.size();
    const std::size_t barWidth = width > fixed ? std::min(kMaxBar, width - fixed) : 0;
    const std::size_t filled = percent * barWidth / 100;
    std::string line = head + std::string(filled, '#') + std::string(barWidth - filled, '-') + end;
    if (line.size() > width)
        line.resize(width);
    return line;
}

// The fields up to "failure" are the result's first form; those after it
// were added behind them, so readers of the first form are not disturbed.
Json resultJson(const Result& result, const Json& device, const std::string& message)
{
    Json out;
    out["result"] = result.result;
    out["phase"] = result.phase ? Json(sequence::phaseWords(*result.phase).name) : Json(nullptr);
    out["bytes"] = result.bytes;
    out["seconds"] = result.seconds;
    out["verified"] = result.verified;
    out["device"] = device;
    if (result.failure) {
        // A status and state only when the device sent them: an unplugged
        // or timed-out device sent none.
        const sequence::FailureFacts facts = sequence::factsOf(*result.failure);
        out["failure"] = Json{{"kind", facts.kind},
                              {"status", facts.status ? Json(*facts.status) : Json(nullptr)},
                              {"state", facts.state ? Json(*facts.state) : Json(nullptr)},
                              {"address", result.failure->address}};
    } else {
        out["failure"] = nullptr;
    }
    out["reason"] = result.reason ? Json(result.reason) : Json(nullptr);
    out["message"] = std::string_view(result.result) == "ok" ? Json(nullptr) : Json(message);
    out["mismatchAddress"] = result.mismatchAt ? Json(*result.mismatchAt) : Json(nullptr);
    if (result.left)
        out["left"] = *result.left;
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

std::string failureText(const dfu::Failure& failure)
{
    if (failure.kind == DfuFailureKind::Unplugged)
        return messages::kDeviceWentAway;
    if (failure.kind == DfuFailureKind::InUse)
        return messages::kDeviceInUse;
    if (failure.kind == DfuFailureKind::AccessDenied)
        return messages::kDeviceAccessDenied;
    const sequence::FailureFacts facts = sequence::factsOf(failure);
    return messages::deviceFailed(facts.kind, facts.status.value_or(std::string()), facts.state.value_or(std::string()),
                                  hex(failure.address, 8));
}

namespace {

// The progress events a plain phase makes, as the update sequence makes them.
Event phaseEvent(Event::Kind kind, Phase phase, std::uint8_t percent, std::uint64_t bytes)
{
    Event event;
    event.kind = kind;
    event.phase = phase;
    event.percent = percent;
    event.bytes = bytes;
    return event;
}

} // namespace

dfu::Outcome runPlainPhase(dfu::PlainDfuEngine& engine, ProgressReport& progress, Phase phase, std::uint64_t total,
                           const std::function<dfu::Outcome(const dfu::ProgressFn&)>& run)
{
    progress.onEvent(phaseEvent(Event::Kind::PhaseStarted, phase, 0, total));
    const dfu::Outcome outcome = run([&](std::uint64_t bytes) {
        const auto percent = static_cast<std::uint8_t>(total ? std::min<std::uint64_t>(bytes * 100 / total, 100) : 100);
        progress.onEvent(phaseEvent(Event::Kind::Progress, phase, percent, bytes));
    });
    if (!outcome) {
        progress.onEvent(phaseEvent(Event::Kind::PhaseFinished, phase, 100, total));
        return outcome;
    }
    progress.endLine();
    if (outcome->kind != DfuFailureKind::Unplugged)
        engine.bringToIdle(); // best effort: the outcome stays what the phase said
    return outcome;
}

// What a stopped or failed write leaves on the device.
const char* leftOnDevice(Phase phase)
{
    return phase == Phase::ReadBack ? messages::kProgrammedNotVerified : messages::kPartlyWritten;
}

// Prints the result: the JSON object (with --json), then the "ok" line on
// standard output or the one message line on standard error.
int finish(CommandIo& io, bool json, const Result& result, const Json& device, int exit, const std::string& message,
           const char* phaseName)
{
    if (json) {
        Json out = resultJson(result, device, message);
        if (phaseName && result.phase)
            out["phase"] = phaseName;
        io.out << out.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    }
    if (exit == kExitDone) {
        if (!json)
            io.out << message << '\n';
        return exit;
    }
    return fail(io, exit, message);
}

int refuse(CommandIo& io, bool json, const Json& device, const Refusal& refusal, std::optional<bool> left)
{
    Result result;
    result.reason = refusal.reason;
    result.left = left;
    if (refusal.exit == kExitStopped)
        result.result = "stopped";
    return finish(io, json, result, device, refusal.exit, refusal.message);
}

// The DFU-mode interface flash and read work on. None: the refusal has been
// printed (with `json` also the result, with a null device) and *exit holds
// the command's status.
std::optional<Interface> chooseTarget(const DeviceChoice& options, bool json, CommandIo& io, int* exit,
                                      std::optional<bool> left)
{
    std::variant<Interface, Refusal> chosen = chooseInterface(options, io);
    if (Refusal* refusal = std::get_if<Refusal>(&chosen)) {
        *exit = refuse(io, json, nullptr, *refusal, left);
        return std::nullopt;
    }
    return std::get<Interface>(std::move(chosen));
}

// The alternate setting's memory in the device's mapping; a refusal when
// the device has no such alternate.
std::variant<dfu::Memory, Refusal> memoryOf(MappingHandle mapping, std::uint8_t alternate)
{
    const std::optional<dfu::Mapping> map = DFUMAP_Get(mapping);
    if (!map || alternate >= map->alternates.size())
        return Refusal{kExitFileRefused, "no-such-alternate",
                       messages::noSuchAlternate(alternate, map ? map->alternates.size() : 0)};
    return map->alternates[alternate];
}

// "0x08000000..0x080FFFFF", the memory's whole range.
std::string memoryRange(const dfu::Memory& memory)
{
    if (memory.sectors.empty())
        return "none";
    const dfu::Sector& last = memory.sectors.back();
    return hex(memory.sectors.front().address, 8) + ".." + hex(last.address + (last.size - 1), 8);
}

} // namespace kivo::dfutool::device

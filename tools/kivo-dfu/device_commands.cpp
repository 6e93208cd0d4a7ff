#include "device_commands.h"

#include "command_line.h"
#include "file_output.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "dfulib/mapping.h"
#include "sequence/image_scan.h"
#include "sequence/update_sequence.h"
#include "usb/dfu_class.h"
#include "usb/interface_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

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

// ---- what a DFU interface tells about itself ----

struct Interface {
    usb::DfuInterfaceInfo listed;
    std::shared_ptr<const dfu::DeviceInfo> info; // null when it could not be read
    DfuOpenProblem problem = DfuOpenProblem::None;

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
    Interface found{listed, nullptr, DfuOpenProblem::None};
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
        return line + (entry.problem == DfuOpenProblem::Permission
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

// A refusal before any work: its exit status, its stable word for the JSON
// result and its line.
struct Refusal {
    int exit;
    const char* reason;
    std::string message;
};

// --device as a full interface path (letter case ignored), or as its bus
// place ("1-3", "1-3:1.0", with or without "usb-"), which stays the same
// across DETACH while the path's class tail does not.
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

// The one interface in the needed mode that --device and --serial leave, or
// why there is none.
std::variant<Interface, Refusal> selectInterface(const Options& options, bool dfuMode)
{
    const auto transport = DFU_Transport();
    const std::vector<usb::DfuInterfaceInfo> listed =
        transport ? transport->enumerateDfuInterfaces() : std::vector<usb::DfuInterfaceInfo>{};
    std::vector<usb::DfuInterfaceInfo> atPlace;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(atPlace), [&](const usb::DfuInterfaceInfo& entry) {
        return !options.device || atWantedPlace(*options.device, entry.path);
    });
    if (options.device && atPlace.empty())
        return Refusal{kExitNoDevice, "no-interface-at-device", messages::noInterfaceAt(printable(*options.device))};
    // Serial numbers are read only when asked for: reading opens the device.
    std::vector<Interface> candidates;
    for (const usb::DfuInterfaceInfo& entry : atPlace) {
        if (entry.dfuMode != dfuMode)
            continue;
        if (options.serial) {
            Interface read = readInterface(entry);
            if (read.info && read.serial() == options.serial)
                candidates.push_back(std::move(read));
        } else {
            candidates.push_back(Interface{entry, nullptr, DfuOpenProblem::None});
        }
    }
    if (candidates.empty()) {
        if (options.serial)
            return Refusal{kExitNoDevice, "no-device-with-serial",
                           messages::noDeviceWithSerial(printable(*options.serial), dfuMode)};
        if (options.device)
            return Refusal{kExitNoDevice, "wrong-mode",
                           dfuMode ? messages::inRunTimeMode(printable(*options.device))
                                   : messages::alreadyInDfuMode(printable(*options.device))};
        const bool runTimePresent = std::any_of(listed.begin(), listed.end(), [](const auto& e) { return !e.dfuMode; });
        return Refusal{kExitNoDevice, "no-device", messages::noDeviceAttached(dfuMode, runTimePresent)};
    }
    if (candidates.size() > 1)
        return Refusal{kExitNoDevice, "several-devices", messages::severalDevicesAttached(candidates.size(), dfuMode)};
    Interface entry =
        candidates.front().info ? std::move(candidates.front()) : readInterface(candidates.front().listed);
    if (!entry.info) {
        if (entry.problem == DfuOpenProblem::Permission)
            return Refusal{kExitNoDevice, "no-access", messages::noAccess(entry.listed.path)};
        return Refusal{kExitNoDevice, "device-unreadable", messages::cannotBeRead(entry.listed.path)};
    }
    return entry;
}

// The interface to work on. With --wait, asks again until exactly one is
// there or the time is up (a device just plugged in or switched may still
// be enumerating, or waiting for its access rule). On failure the refusal
// (or the stop while waiting) is returned, nothing printed.
std::variant<Interface, Refusal> chooseInterface(const Options& options, bool dfuMode, CommandIo& io)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.wait.value_or(0));
    for (;;) {
        std::variant<Interface, Refusal> chosen = selectInterface(options, dfuMode);
        if (std::holds_alternative<Interface>(chosen) || !options.wait || std::chrono::steady_clock::now() >= deadline)
            return chosen;
        if (io.stop.load())
            return Refusal{kExitStopped, "stopped", messages::kStoppedWaitingForDevice};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- progress ----

double secondsBetween(usb::Micros from, usb::Micros to)
{
    return static_cast<double>((to - from).count()) / 1e6;
}

// One drawing of the bar, at most columns - 1 characters so the terminal
// never wraps it (a wrapped line is not redrawn in place): the bar takes
// what the texts leave, and the rate and time left go first when even a
// short bar does not fit.
std::string BarLine(const char* phase, unsigned percent, double rate, const char* left, unsigned columns)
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
            m_drawn = false;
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
        if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100))
            return;
        m_lastDraw = now;
        m_drawn = true;
        const double elapsed = secondsBetween(m_start, m_clock.now());
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        char left[32] = "--:--";
        if (rate > 0 && done < m_total) {
            const auto seconds = static_cast<long>(static_cast<double>(m_total - done) / rate + 0.5);
            std::snprintf(left, sizeof left, "%ld:%02ld", seconds / 60, seconds % 60);
        } else if (done >= m_total) {
            std::snprintf(left, sizeof left, "0:00");
        }
        m_io.err << '\r' << BarLine(name(phase), percent, rate, left, m_io.columns);
        m_open = true;
    }

    const char* name(Phase phase) const { return m_label ? m_label : sequence::PhaseName(phase); }

    CommandIo& m_io;
    usb::Clock& m_clock;
    const char* m_label;
    usb::Micros m_start{0};
    std::uint64_t m_total = 0;
    std::chrono::steady_clock::time_point m_lastDraw{};
    bool m_drawn = false; // m_lastDraw holds this phase's last drawing
    bool m_open = false;
};

// ---- the end of an operation ----

struct Result {
    // refused until the command starts work on the device; then ok, failed,
    // verify-mismatch or stopped
    const char* result = "refused";
    std::optional<Phase> phase;
    std::uint64_t bytes = 0; // confirmed by the device: programmed blocks it answered done, bytes read
    double seconds = 0;
    bool verified = false;
    std::optional<sequence::FailureDetails> failure;
    const char* reason = nullptr;            // a refusal's stable word
    std::optional<std::uint32_t> mismatchAt; // the first address the read-back differs at
};

// The fields up to "failure" are the result's first form; those after it
// were added behind them, so readers of the first form are not disturbed.
Json resultJson(const Result& result, const Json& device, const std::string& message)
{
    Json out;
    out["result"] = result.result;
    out["phase"] = result.phase ? Json(sequence::PhaseName(*result.phase)) : Json(nullptr);
    out["bytes"] = result.bytes;
    out["seconds"] = result.seconds;
    out["verified"] = result.verified;
    out["device"] = device;
    if (result.failure) {
        // A status and state only when the device sent them: an unplugged
        // or stalling device sent none.
        const bool deviceSentStatus =
            result.failure->kind == DfuFailureKind::DeviceStatus || result.failure->status != 0;
        out["failure"] =
            Json{{"kind", sequence::FailureKindName(result.failure->kind)},
                 {"status", deviceSentStatus ? Json(sequence::DfuStatusName(result.failure->status)) : Json(nullptr)},
                 {"state", deviceSentStatus ? Json(sequence::DfuStateName(result.failure->state)) : Json(nullptr)},
                 {"address", result.failure->address}};
    } else {
        out["failure"] = nullptr;
    }
    out["reason"] = result.reason ? Json(result.reason) : Json(nullptr);
    out["message"] = std::string_view(result.result) == "ok" ? Json(nullptr) : Json(message);
    out["mismatchAddress"] = result.mismatchAt ? Json(*result.mismatchAt) : Json(nullptr);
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
    return messages::deviceFailed(sequence::FailureKindName(failure.kind),
                                  withStatus ? sequence::DfuStatusName(failure.status) : nullptr,
                                  sequence::DfuStateName(failure.state), hex(failure.address, 8));
}

// What a stopped or failed write leaves on the device.
const char* leftOnDevice(Phase phase)
{
    return phase == Phase::ReadBack ? messages::kProgrammedNotVerified : messages::kPartlyWritten;
}

// Runs a started sequence or read to its end, polling often; a stop signal
// stops it.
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

// Prints the result: the JSON object (with --json), then the "ok" line on
// standard output or the one message line on standard error.
int finish(CommandIo& io, bool json, const Result& result, const Json& device, int exit, const std::string& message,
           const char* phaseName = nullptr)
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

int refuse(CommandIo& io, bool json, const Json& device, const Refusal& refusal)
{
    Result result;
    result.reason = refusal.reason;
    if (refusal.exit == kExitStopped)
        result.result = "stopped";
    return finish(io, json, result, device, refusal.exit, refusal.message);
}

// Parses a command's arguments; nullopt when the command ends here (a
// usage error, with its line printed, or --help, with the usage printed).
std::optional<Options> parseFor(const char* command, const std::vector<std::string>& args, CommandIo& io, int* exit)
{
    std::string error;
    std::optional<Options> options = ParseDeviceCommandLine(*FindDeviceCommand(command), args, &error);
    if (!options) {
        *exit = fail(io, kExitUsage, error);
        return std::nullopt;
    }
    if (options->help) {
        io.out << CommandHelp(*FindDeviceCommand(command));
        *exit = kExitDone;
        return std::nullopt;
    }
    return options;
}

// The DFU-mode interface flash and read work on. None: the refusal has been
// printed (with --json also the result, with a null device) and *exit holds
// the command's status.
std::optional<Interface> chooseTarget(const Options& options, CommandIo& io, int* exit)
{
    std::variant<Interface, Refusal> chosen = chooseInterface(options, true, io);
    if (Refusal* refusal = std::get_if<Refusal>(&chosen)) {
        *exit = refuse(io, options.json, nullptr, *refusal);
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

// The first address of [address, address + length) no sector with all of
// `access` holds; nullopt when every byte is in one.
std::optional<std::uint32_t> firstAddressOutside(const dfu::Memory& memory, std::uint32_t address, std::uint64_t length,
                                                 std::uint8_t access)
{
    std::uint64_t at = address;
    const std::uint64_t end = std::uint64_t{address} + length;
    while (at < end) {
        const auto sector = std::find_if(memory.sectors.begin(), memory.sectors.end(), [&](const dfu::Sector& s) {
            return s.address <= at && at < std::uint64_t{s.address} + s.size && (s.access & access) == access;
        });
        if (sector == memory.sectors.end())
            return static_cast<std::uint32_t>(at);
        at = std::uint64_t{sector->address} + sector->size;
    }
    return std::nullopt;
}

// "0x08000000..0x080FFFFF", the memory's whole range.
std::string memoryRange(const dfu::Memory& memory)
{
    if (memory.sectors.empty())
        return "none";
    const dfu::Sector& last = memory.sectors.back();
    return hex(memory.sectors.front().address, 8) + ".." + hex(last.address + (last.size - 1), 8);
}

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

} // namespace

// ---- the commands ----

std::string DeviceUsage()
{
    std::string text;
    for (const CommandSpec& command : DeviceCommandSpecs())
        text += UsageLines(command);
    return text + messages::kNumbersAndPaths;
}

int ListCommand(const std::vector<std::string>& args, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<Options> options = parseFor("list", args, io, &exit);
    if (!options)
        return exit;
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
    sequence::ScannedImage scanned = sequence::FindImageForAlternate(file, options->alternateSetting());
    if (!scanned.opened)
        return refuseWith(invalidFile(file));
    const std::uint16_t vendor = scanned.vendor, product = scanned.product;
    if (!options->force &&
        ((vendor != 0xFFFF && vendor != device->vendor()) || (product != 0xFFFF && product != device->product()))) {
        return refuseWith(
            {kExitFileRefused, "another-device",
             messages::madeForAnotherDevice(printable(file), vendor, product, device->vendor(), device->product())});
    }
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

int ReadCommand(const std::vector<std::string>& args, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<Options> options = parseFor("read", args, io, &exit);
    if (!options)
        return exit;
    if (options->positional.size() != 1)
        return fail(io, kExitUsage,
                    options->positional.empty() ? messages::kReadNeedsOutput : messages::kReadTakesOneOutput);
    if (!options->address || !options->length)
        return fail(io, kExitUsage, messages::kReadNeedsRange);
    if (*options->length == 0)
        return fail(io, kExitUsage, messages::kLengthZero);
    const std::string& out = options->positional.front();

    // Before the device is touched: a folder the file cannot be made in
    // would only be found after the whole read.
    std::string why;
    if (!CanCreateFileBeside(out, &why)) {
        const Refusal unwritable{kExitFileRefused, "output-not-writable",
                                 messages::outputNotWritable(printable(out), why)};
        return refuse(io, options->json, nullptr, unwritable);
    }

    const std::optional<Interface> device = chooseTarget(*options, io, &exit);
    if (!device)
        return exit;
    const Json deviceJson = interfaceJson(*device);
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options->json, deviceJson, refusal); };
    Result result;
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(device->listed.path)});
    std::variant<dfu::Memory, Refusal> memory = memoryOf(mapping, options->alternateSetting());
    if (Refusal* noSuchAlternate = std::get_if<Refusal>(&memory))
        return refuseWith(*noSuchAlternate);

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeReading});
    sequence::MemoryRead read;
    switch (
        read.start(device->listed.path, mapping, options->alternateSetting(), *options->address, *options->length)) {
    case Problem::None: break;
    case Problem::OutsideMemory: {
        const dfu::Memory& readable = std::get<dfu::Memory>(memory);
        const std::uint32_t at = firstAddressOutside(readable, *options->address, *options->length, dfu::kReadable)
                                     .value_or(*options->address);
        return refuseWith(
            {kExitFileRefused, "outside-memory",
             messages::outsideReadableMemory(hex(*options->address, 8), *options->length, options->alternateSetting(),
                                             hex(at, 8), memoryRange(readable))});
    }
    case Problem::CannotReadBack: return refuseWith({kExitNoDevice, "upload-not-allowed", messages::kUploadNotAllowed});
    default:
        result.result = "failed";
        return finish(io, options->json, result, deviceJson, kExitDeviceFailed, messages::kReadRefused, "read");
    }

    ProgressReport progress(io, clock, "read");
    int status = kExitDeviceFailed;
    std::string message;
    result.result = "failed";
    drive(read, io, progress, [&](const Event& event) {
        result.phase = Phase::ReadBack;
        if (event.kind == Event::Kind::PhaseFinished) {
            status = kExitDone;
        } else if (event.kind == Event::Kind::Failed) {
            result.failure = event.failure;
            // Blocks are read in address order: those below the failing one arrived.
            if (event.failure.address > *options->address)
                result.bytes = std::min<std::uint64_t>(event.failure.address - *options->address, *options->length);
            message = messages::failedWhileReading(failureText(event.failure), printable(out));
        } else if (event.kind == Event::Kind::Stopped) {
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhileReading(printable(out));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    if (status == kExitDone) {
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
    return finish(io, options->json, result, deviceJson, status, message, "read");
}

int DetachCommand(const std::vector<std::string>& args, CommandIo& io)
{
    int exit = kExitDone;
    std::optional<Options> options = parseFor("detach", args, io, &exit);
    if (!options)
        return exit;
    if (!options->positional.empty())
        return fail(io, kExitUsage, messages::unexpectedArgument(printable(options->positional.front())));
    // --wait is the time for the device to come back in DFU mode, not for
    // the run-time device to be there.
    const std::uint32_t waitSeconds = options->wait.value_or(5);
    options->wait.reset();
    std::variant<Interface, Refusal> chosen = chooseInterface(*options, false, io);
    if (const Refusal* refusal = std::get_if<Refusal>(&chosen))
        return fail(io, refusal->exit, refusal->message);
    const Interface& device = std::get<Interface>(chosen);
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(device.listed.path);
    const std::optional<std::string> serial = device.serial();
    const auto transport = DFU_Transport();
    if (!place || !transport)
        return fail(io, kExitNoDevice, messages::cannotBeRead(device.listed.path));

    {
        auto opened = transport->open(device.listed.path);
        const std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
        if (!connection || !connection->claimInterface(place->interfaceNumber))
            return fail(io, opened.status() == usb::UsbStatus::Access ? kExitNoDevice : kExitDeviceFailed,
                        messages::cannotBeOpened(device.listed.path));
        // The device waits for the reset at most its wDetachTimeOut; the
        // request asks for exactly that.
        const auto timeout = static_cast<std::uint16_t>(device.info->functionalDescriptor[3] |
                                                        device.info->functionalDescriptor[4] << 8);
        const usb::ControlSetup detach{usb::dfu::kRequestOut, usb::dfu::kDetach, timeout, place->interfaceNumber, 0};
        const usb::UsbStatus sent = connection->control(detach, nullptr, std::chrono::seconds(1)).status();
        // A device that detaches by itself may be gone before it answers.
        const bool willDetach = (device.attributes() & 0x08) != 0;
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
                        messages::noDfuInterfaceAppeared(device.listed.path.substr(0, device.listed.path.find(':')),
                                                         waitSeconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace kivo::dfutool

/*
 * Turns what the device library reports into kivo-dfu's words, JSON and exit statuses, and prints
 * them. chooseTarget picks the device; a library refusal goes through refusalOf to become a
 * Refusal, refusalEnding wraps that in an Ending, and print and finish write it and hand back its
 * exit status. A device failure is worded by failureText for people and by failureJson, within
 * resultJson, for programs. Nothing is kept between calls: the streams, the stop flag and the
 * terminal's properties come in with CommandIo. Result lines and JSON go to standard output,
 * message lines and the waiting text to standard error.
 */
#include "device_common.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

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
    // The qualified name reaches the two-argument function of the outer namespace, which the one
    // defined here hides from plain lookup.
    return dfutool::printable(text, NonAscii::Keep);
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

// Every key is written whether or not the device could be read, with null for what is unknown, so
// a reader can rely on the same set of fields. The JSON type keeps insertion order, so the order
// of these statements is the order in the output.
Json interfaceJson(const Interface& entry)
{
    Json out;
    out["path"] = entry.path;
    out["mode"] = entry.dfuMode ? "dfu" : "runtime";
    // info is null when the descriptors were not read, for lack of access or for another reason;
    // "access" is false in both cases. Each use of entry.info below depends on this test.
    const bool access = entry.info != nullptr;
    out["vendor"] = access ? Json(entry.info->descriptor.vendor) : Json(nullptr);
    out["product"] = access ? Json(entry.info->descriptor.product) : Json(nullptr);
    out["bcdDevice"] = access ? Json(entry.info->descriptor.bcdDevice) : Json(nullptr);
    out["serial"] = access ? nullable(entry.serial()) : Json(nullptr);
    out["name"] = access ? nullable(entry.name()) : Json(nullptr);
    out["dfuVersion"] = access ? Json(entry.info->functional.dfuVersion) : Json(nullptr);
    out["transferSize"] = access ? Json(entry.info->functional.transferSize) : Json(nullptr);
    if (access) {
        const dfu::DfuAttributes& can = entry.info->functional.attributes;
        out["attributes"] = Json{{"download", can.canDownload},
                                 {"upload", can.canUpload},
                                 {"manifestationTolerant", can.manifestationTolerant},
                                 {"willDetach", can.willDetach}};
    } else {
        out["attributes"] = nullptr;
    }
    // Starts as an empty array so that a run-time or unread interface prints [] here, not null.
    out["alternates"] = Json::array();
    if (access && entry.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            out["alternates"].push_back(Json{{"alt", alt}, {"layout", entry.info->layouts[alt]}});
    out["access"] = access;
    // Added behind the first form's fields.
    out["protocol"] = access ? protocolJson(entry.check().protocol) : Json(nullptr);
    return out;
}

std::string placeName(const std::string& path)
{
    // With no colon, find returns npos and the whole path is returned unchanged.
    return path.substr(0, path.find(':'));
}

std::string interfaceLine(const Interface& entry)
{
    std::string line = entry.path + (entry.dfuMode ? "  dfu" : "  runtime");
    // The line ends here for an unread interface, since everything after it dereferences info.
    // Only a missing permission gets advice, because that is the case the user can act on from the
    // message.
    if (!entry.info) {
        return line + (entry.problem == dfu::RefusalReason::NoAccess
                           ? "  no access: " + std::string(messages::kNoAccessAdvice)
                           : std::string("  cannot be read"));
    }
    char ids[64];
    const dfu::DeviceDescriptorView& device = entry.info->descriptor;
    std::snprintf(ids, sizeof ids, "  %04x:%04x  bcdDevice %04x", device.vendor, device.product, device.bcdDevice);
    line += ids;
    if (const auto serial = entry.serial())
        line += "  serial \"" + printable(*serial) + "\"";
    if (const auto name = entry.name())
        line += "  name \"" + printable(*name) + "\"";
    char dfu[64];
    const dfu::FunctionalDescriptorView& functional = entry.info->functional;
    // The version is binary-coded decimal, so it is printed in hex on both sides of the point:
    // 0x011A gives 0x01 and 0x1A, shown as "1.1a", and 0x0100 gives "1.00".
    std::snprintf(dfu, sizeof dfu, "  DFU %x.%02x  transfer %u  ", functional.dfuVersion >> 8,
                  functional.dfuVersion & 0xFF, unsigned{functional.transferSize});
    line += dfu;
    const dfu::DfuAttributes& can = functional.attributes;
    // Joins the names of the attributes that are set with commas, for example
    // "download,will-detach"; the separator is added only once something is in the list.
    std::string flags;
    for (const auto& [has, text] : {std::pair{can.canDownload, "download"},
                                    {can.canUpload, "upload"},
                                    {can.manifestationTolerant, "manifestation-tolerant"},
                                    {can.willDetach, "will-detach"}})
        if (has)
            flags += (flags.empty() ? "" : ",") + std::string(text);
    line += flags.empty() ? "no-download" : flags;
    if (entry.dfuMode)
        for (std::size_t alt = 0; alt < entry.info->layouts.size(); ++alt)
            line += "  alt " + std::to_string(alt) + " \"" + printable(entry.info->layouts[alt]) + "\"";
    return line;
}

// "0x08000000..0x080FFFFF", the memory's whole range.
std::string memoryRange(const dfu::Memory& memory)
{
    if (memory.sectors.empty())
        return "none";
    // Takes the first and last entries as the two ends, so the sectors must be in ascending
    // address order; gaps between them do not show.
    const dfu::Sector& last = memory.sectors.back();
    // One is subtracted from the size before the address is added, so a sector that ends at the
    // top of the address space does not pass through 0x100000000: 0xFFFFF000 with size 0x1000
    // gives 0xFFFFFFFF.
    return hex(memory.sectors.front().address, 8) + ".." + hex(last.address + (last.size - 1), 8);
}

std::string addressText(std::uint64_t address)
{
    // The wider format is needed for the end of the address space: cast to 32 bits, 0x100000000
    // would be shown as 0x00000000.
    return address > 0xFFFFFFFF ? messages::formatted("0x%09" PRIX64, address)
                                : hex(static_cast<std::uint32_t>(address), 8);
}

std::optional<Refusal> refusalOf(const dfu::Refusal& refusal, const RefusalContext& context)
{
    const bool reading = context.work == Work::Read;
    switch (refusal.reason) {
    case dfu::RefusalReason::NoAccess: return Refusal{kExitNoDevice, "no-access", messages::noAccess(context.path)};
    case dfu::RefusalReason::Unreadable:
        return Refusal{kExitNoDevice, "device-unreadable", messages::cannotBeRead(context.path)};
    case dfu::RefusalReason::RunTimeMode:
        return Refusal{kExitNoDevice, "wrong-mode", messages::inRunTimeMode(printable(context.path))};
    case dfu::RefusalReason::CannotDownload:
        return Refusal{kExitNoDevice, "cannot-download", messages::kCannotDownload};
    // The same lack means different things by command: read cannot do its work at all, while a
    // flash could write but not read back to verify. The same split applies to a device that is
    // not manifestation tolerant.
    case dfu::RefusalReason::CannotUpload:
        if (reading)
            return Refusal{kExitNoDevice, "upload-not-allowed", messages::kUploadNotAllowed};
        return Refusal{kExitNoDevice, "cannot-verify", messages::kCannotVerify};
    case dfu::RefusalReason::NotManifestationTolerant:
        if (reading)
            return Refusal{kExitNoDevice, "upload-not-allowed", messages::kUploadNotAllowed};
        return Refusal{kExitNoDevice, "cannot-verify", messages::kNotTolerantCannotVerify};
    // Has the file-refused status, unlike the cases above, which end with the no-device status.
    // Its words use the alternate and alternates of the context, so a caller that can meet this
    // reason must fill them in.
    case dfu::RefusalReason::NoSuchAlternate:
        return Refusal{kExitFileRefused, "no-such-alternate",
                       messages::noSuchAlternate(context.alternate, context.alternates)};
    default: return std::nullopt;
    }
}

Refusal refusalOf(const dfu::NotChosen& notChosen, const DeviceChoice& options, const std::string& within)
{
    using Why = dfu::NotChosen::Why;
    // Empty when no place was asked for. The text comes from the command line, so it is made
    // printable before it goes into a message.
    const std::string place = options.device ? printable(*options.device) : std::string();
    switch (notChosen.why) {
    case Why::NothingAtPlace:
        return Refusal{kExitNoDevice, "no-interface-at-device", messages::noInterfaceAt(place, within)};
    case Why::NoSuchSerial:
        return Refusal{kExitNoDevice, "no-device-with-serial",
                       messages::noDeviceWithSerial(printable(options.serial.value_or("")), true, within)};
    case Why::WrongMode: return Refusal{kExitNoDevice, "wrong-mode", messages::inRunTimeMode(place)};
    case Why::SeveralDevices:
        return Refusal{kExitNoDevice, "several-devices", messages::severalDevicesAttached(notChosen.count, true)};
    case Why::NoAccess:
    case Why::Unreadable: {
        // Reuses the library refusal's wording so that an unreadable device reads the same whether
        // it fails while being chosen or while being opened.
        const dfu::Refusal unread{notChosen.why == Why::NoAccess ? dfu::RefusalReason::NoAccess
                                                                 : dfu::RefusalReason::Unreadable};
        // The dereference relies on the other refusalOf returning a value for both NoAccess and
        // Unreadable; moving either to its default would break this. Work::Flash only fills the
        // field, as neither case looks at the kind of work.
        return *refusalOf(unread, RefusalContext{Work::Flash, notChosen.path});
    }
    case Why::StoppedWaiting: return Refusal{kExitStopped, "stopped", messages::kStoppedWaitingForDevice};
    case Why::NoDevice: break;
    }
    // Reached through NoDevice. Whether a run-time device is present is passed on, so the message
    // can differ when a device is attached but in the other mode.
    return Refusal{kExitNoDevice, "no-device", messages::noDeviceAttached(true, notChosen.runTimePresent, within)};
}

std::optional<Interface> chooseTarget(const DeviceChoice& options, bool json, CommandIo& io, int* exit,
                                      std::optional<bool> left)
{
    const dfu::Wanted wanted{options.device, options.serial, true};
    // The first try does not wait, so a device already attached is taken at once and no waiting
    // line appears.
    std::variant<Interface, dfu::NotChosen> chosen = dfu::chooseInterface(wanted);
    std::string within;
    // Any reason for not choosing starts the wait, including several devices or no access, since
    // these can change while it runs. A wait of zero counts as no wait and leaves `within` empty.
    if (std::holds_alternative<dfu::NotChosen>(chosen) && options.wait && options.wait->count() > 0) {
        // On a terminal one line says what is waited for, cleared before what follows.
        const std::string waiting = io.terminal ? messages::waitingFor(*options.wait) : std::string();
        io.err << waiting << std::flush;
        chosen = dfu::waitForInterface(wanted, *options.wait, io.stop);
        // Overwrites the waiting text with as many spaces and returns to the start of the line, so
        // the next message does not leave its tail behind. Off a terminal the text is empty and
        // nothing is written.
        if (!waiting.empty())
            io.err << '\r' << std::string(waiting.size(), ' ') << '\r' << std::flush;
        within = messages::within(*options.wait);
    }
    if (const dfu::NotChosen* notChosen = std::get_if<dfu::NotChosen>(&chosen)) {
        *exit = refuse(io, json, nullptr, refusalOf(*notChosen, options, within), left);
        return std::nullopt;
    }
    // *exit is left untouched on success, so the caller must test the returned optional before
    // using it.
    return std::get<Interface>(std::move(chosen));
}

std::chrono::milliseconds comeBackWindow(const Interface& runTime)
{
    // Needs an interface whose descriptors were read, as info is dereferenced. A time-out of 1000
    // ms gives a window of 6 s.
    return std::chrono::milliseconds(runTime.info->functional.detachTimeout) + std::chrono::seconds(5);
}

DetachAttempt sendDetach(const Interface& runTime, const std::function<void()>& beforeSending)
{
    DetachAttempt attempt;
    auto opened = dfu::Session::open({runTime.path, dfu::DeviceUse::Detach});
    if (const dfu::Refusal* refusal = std::get_if<dfu::Refusal>(&opened)) {
        attempt.refused = refusalOf(*refusal, RefusalContext{Work::Detach, runTime.path});
        // refusalOf gives nothing for a device that could not be had, for example one that is gone
        // or in use. It is filled in here as a device failure without a stable word, so `refused`
        // is set whenever the session did not open.
        if (!attempt.refused)
            attempt.refused = Refusal{kExitDeviceFailed, nullptr, messages::cannotBeOpened(runTime.path)};
        return attempt;
    }
    // The session belongs to this function and is destroyed on return, so none is held while the
    // caller watches for the device to come back.
    const std::unique_ptr<dfu::Session> session = std::get<std::unique_ptr<dfu::Session>>(std::move(opened));
    // Called only once the open has succeeded, so whatever the caller does here never happens for
    // a refused device, and it comes before the request that may take the device off the bus.
    beforeSending();
    const dfu::DetachSent sent = session->detach();
    // The causes are ranked and the first one found is kept: an unanswered request, then the need
    // to replug, then a failed reset. replugNeeded is set on its own, so the caller learns of it
    // even when the cause names the unanswered request.
    if (sent.unanswered)
        attempt.cause = messages::detachNotAnswered(sent.unanswered->c_str());
    attempt.replugNeeded = sent.replugNeeded;
    if (sent.replugNeeded) {
        if (!attempt.cause)
            attempt.cause = messages::kReplugToSwitch;
    } else if (sent.resetFailed && !attempt.cause) {
        attempt.cause = messages::resetNotDone(sent.resetFailed->c_str());
    }
    return attempt;
}

std::string failureText(const dfu::Failure& failure)
{
    // These three kinds have a full sentence of their own, as a status or address would not help
    // the user. The others name the phase's facts, with an empty string for a status or state the
    // device did not send.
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

Json failureJson(const dfu::Failure& failure)
{
    // A status and state only when the device sent them: an unplugged or
    // timed-out device sent none.
    const sequence::FailureFacts facts = sequence::factsOf(failure);
    // The address is a plain number here, while failureText shows it in hex.
    return Json{{"kind", facts.kind},
                {"status", facts.status ? Json(*facts.status) : Json(nullptr)},
                {"state", facts.state ? Json(*facts.state) : Json(nullptr)},
                {"address", failure.address}};
}

double secondsBetween(usb::Micros from, usb::Micros to)
{
    return static_cast<double>((to - from).count()) / 1e6;
}

std::string timeLeft(std::uint64_t done, std::uint64_t total, double rate)
{
    // Tested before the rate, so a finished or empty transfer shows "0:00" even when no rate is
    // known; it also keeps the unsigned total - done from wrapping.
    if (done >= total)
        return "0:00";
    if (rate <= 0)
        return "--:--";
    // Adding 0.5 before the cast rounds to the nearest second. 65000 bytes left at 1000 bytes a
    // second give 65.5, cut to 65, shown as "1:05". Minutes are not turned into hours: 3700 s is
    // "61:40".
    const auto seconds = static_cast<long>(static_cast<double>(total - done) / rate + 0.5);
    return messages::formatted("%ld:%02ld", seconds / 60, seconds % 60);
}

// One drawing of the bar, at most columns - 1 characters so the terminal
// never wraps it (a wrapped line is not redrawn in place): the bar takes
// what the texts leave, and the rate and time left go first when even a
// short bar does not fit.
std::string barLine(const char* phase, unsigned percent, double rate, const char* left, unsigned columns)
{
    constexpr std::size_t kMaxBar = 30, kMinBar = 10;
    // Taking at least 2 columns keeps the subtraction from wrapping when the width is given as 0;
    // the line is then one character.
    const std::size_t width = std::max(columns, 2u) - 1;
    char head[32], tail[64];
    std::snprintf(head, sizeof head, "%-7s [", phase);
    std::snprintf(tail, sizeof tail, "] %3u%%  %7.1f KiB/s  %s left ", percent, rate / 1024, left);
    std::string end = tail;
    // With a phase name of up to 7 characters the head is 9 long, and the full tail is 33 with a
    // time such as "1:05". Together with the shortest bar that is 52, so an 80-column terminal
    // keeps the full tail, while one of 50 columns, with 49 to use, falls back to the percentage
    // alone.
    if (std::strlen(head) + kMinBar + end.size() > width)
        end = messages::formatted("] %3u%% ", percent);
    const std::size_t fixed = std::strlen(head) + end.size();
    // At 80 columns, 79 - 42 leaves 37, cut to the largest bar of 30. The short tail at 20 columns
    // leaves 19 - 16 = 3, so the bar may be shorter than kMinBar, and it vanishes when the texts
    // fill the width.
    const std::size_t barWidth = width > fixed ? std::min(kMaxBar, width - fixed) : 0;
    // percent must not exceed 100, or barWidth - filled below would wrap. The division rounds
    // down, so the bar is full only at 100: 99 of a 30-wide bar fills 29.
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
    out["failure"] = result.failure ? failureJson(*result.failure) : Json(nullptr);
    // The null test is needed because a JSON string cannot be built from a null pointer.
    out["reason"] = result.reason ? Json(result.reason) : Json(nullptr);
    // Compared as a string_view because result is a const char*, where == would compare addresses
    // and not text.
    out["message"] = std::string_view(result.result) == "ok" ? Json(nullptr) : Json(message);
    out["mismatchAddress"] = result.mismatchAt ? Json(*result.mismatchAt) : Json(nullptr);
    // Unlike the other fields, "left" is absent and not null when unset, so only results that
    // carry it show it.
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
        // Replaces the phase's own name with the caller's, but only where a phase was set; a
        // result without one keeps null. Assigning to an existing key keeps its place in the
        // order.
        if (phaseName && result.phase)
            out["phase"] = phaseName;
        // Writes one compact line with non-ASCII characters escaped. Bytes that are not valid
        // UTF-8, which a device string or a path may hold, are replaced; the default handler would
        // throw and lose the result.
        io.out << out.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    }
    if (exit == kExitDone) {
        // With --json the object already tells of success, so standard output holds nothing else.
        // A failure still prints its message on standard error as well.
        if (!json)
            io.out << message << '\n';
        return exit;
    }
    return fail(io, exit, message);
}

Json resultJson(const Ending& ending)
{
    return resultJson(ending.result, ending.device, ending.message);
}

Ending refusalEnding(const Json& device, const Refusal& refusal, std::optional<bool> left)
{
    // The empty braces leave Result at its defaults, so the result word is "refused" with no phase
    // and no bytes. The values are given by position and follow the order of Ending's fields.
    Ending ending{refusal.exit, {}, device, refusal.message};
    ending.result.reason = refusal.reason;
    ending.result.left = left;
    // A stop while waiting for a device arrives as a refusal, but its result word must say that
    // the user ended it.
    if (refusal.exit == kExitStopped)
        ending.result.result = "stopped";
    return ending;
}

int print(CommandIo& io, bool json, const Ending& ending)
{
    // Comes before the result, so it appears above the message line on standard error.
    if (ending.note)
        io.err << ending.note << '\n';
    return finish(io, json, ending.result, ending.device, ending.exit, ending.message);
}

int refuse(CommandIo& io, bool json, const Json& device, const Refusal& refusal, std::optional<bool> left)
{
    return print(io, json, refusalEnding(device, refusal, left));
}

} // namespace kivo::dfutool::device

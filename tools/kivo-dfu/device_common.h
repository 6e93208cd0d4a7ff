// What kivo-dfu's device commands share (device_commands.h): the interfaces
// attached and how one is chosen, the progress on standard error, and the
// result each command ends with. Internal to the commands.
#pragma once

#include "command_line.h"
#include "device_commands.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/capabilities.h"
#include "dfulib/device_cache.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_requests.h"
#include "dfulib/mapping.h"
#include "dfulib/memory_fit.h"
#include "dfulib/plain_protocol.h"
#include "sequence/update_sequence.h"
#include "usb/transport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kivo::dfutool::device {

using Json = nlohmann::ordered_json;
using sequence::Event;
using sequence::Phase;
using sequence::Problem;

// How often a running operation is polled: often, so a finished phase is
// followed at once by the next.
inline constexpr auto kPollInterval = std::chrono::milliseconds(2);
// How often the interfaces are listed while a device is waited for.
inline constexpr auto kListInterval = std::chrono::milliseconds(50);

// One message line on standard error; returns the exit status.
int fail(CommandIo& io, int exit, const std::string& message);
// A mistake in the command line: its line, status kExitUsage, and the
// caller prints the usage under it (io.commandLineError). A refusal that is
// not about the command line (--length 0) is fail(io, kExitUsage, ...).
int usageError(CommandIo& io, const std::string& message);
// Device strings are UTF-8 (decoded from UTF-16); the command line's are the user's.
std::string printable(const std::string& text);

// ---- what a DFU interface tells about itself ----

struct Interface {
    usb::DfuInterfaceInfo listed;
    std::shared_ptr<const dfu::DeviceInfo> info; // null when it could not be read
    std::optional<dfu::RefusalReason> problem;   // why info is null

    // Only with info: the descriptors as the device library decoded them,
    // and what the device check makes of them.
    const dfu::DeviceDescriptorView& descriptor() const { return info->descriptor; }
    const dfu::FunctionalDescriptorView& functional() const { return info->functional; }
    dfu::DeviceCheck check() const { return dfu::checkDevice(info->functional, listed.dfuMode); }
    bool plain() const { return check().protocol == dfu::DfuProtocol::Plain; }
    // Null where the device has no such string or did not give it.
    std::optional<std::string> serial() const { return dfu::deviceString(*info, info->descriptor.serialIndex); }
    std::optional<std::string> name() const { return listed.dfuMode ? dfu::deviceString(*info, 4) : std::nullopt; }
};

// Reads the interface's descriptors now: a device whose strings are missing
// is read again a few times at once, then taken with those strings absent.
Interface readInterface(const usb::DfuInterfaceInfo& listed);
std::vector<Interface> attachedInterfaces();
// The object list --json prints for an interface, and list's line.
Json interfaceJson(const Interface& entry);
std::string interfaceLine(const Interface& entry);

// The interface's device opened, the interface claimed and `alternate`
// selected; null on failure, with *failure saying why (in-use for another
// program holding it).
std::unique_ptr<usb::DeviceConnection> openInterface(const Interface& entry, std::uint8_t alternate,
                                                     dfu::Failure* failure);

// The least time a device that leaves its place on the bus is given to come
// back (a device's wDetachTimeOut may ask for more).
inline constexpr std::chrono::seconds kLeastComeBackTime{5};

// What the bus shows after a device was told to leave DFU mode.
struct LeaveWatch {
    enum class Outcome {
        Left,       // its run-time interface came up at its place, or no DFU-mode
                    // interface was there for the whole come-back time after it went
        CameBack,   // it went and a DFU-mode interface came back there (its
                    // bootloader did not start the new firmware)
        StillThere, // its DFU-mode interface never went within the come-back time
        Stopped,    // a stop signal ended the watch
    };
    Outcome outcome = Outcome::StillThere;
    std::chrono::milliseconds after{0}; // since the watch began, when it ended
};

// Watches the place of `entry` (a DFU-mode interface with its descriptors)
// on the bus after it was told to leave DFU mode. The come-back time is its
// wDetachTimeOut, and kLeastComeBackTime at least: a bootloader that
// refuses the new firmware may come back in DFU mode seconds later. Waits
// on the transport's clock (virtual for the simulated device) and lists
// the interfaces every few milliseconds; a new attachment at the place (a
// changed attachId) is a device that came back.
LeaveWatch watchLeaving(const Interface& entry, const std::atomic<bool>& stop);

// ---- choosing the device ----

// Whether the interface at `path` is the one --device names: a full
// interface path (letter case ignored), or its bus place ("1-3", "1-3:1.0",
// with or without "usb-"), which stays the same across DETACH while the
// path's class tail does not.
bool atWantedPlace(const std::string& wanted, const std::string& path);

// "usb-1-3", the bus place of an interface path, as messages name it.
std::string placeName(const std::string& path);

// A refusal before any work: its exit status, its stable word for the JSON
// result and its line.
struct Refusal {
    int exit;
    const char* reason;
    std::string message;
};

// The DFU-mode interface to work on (flash, read). With --wait, asks again
// on the transport's clock until exactly one is there or the time is up (a
// device just plugged in or switched may still be enumerating, or waiting
// for its access rule); on a terminal one line on standard error says so
// meanwhile and is cleared again, and a refusal after the wait names it.
// On failure the refusal (or the stop while waiting) is returned.
std::variant<Interface, Refusal> chooseInterface(const DeviceChoice& options, CommandIo& io);

// ---- progress ----

double secondsBetween(usb::Micros from, usb::Micros to);

// One drawing of the bar, at most columns - 1 characters so the terminal
// never wraps it (a wrapped line is not redrawn in place): the bar takes
// what the texts leave, and the rate and time left go first when even a
// short bar does not fit.
std::string barLine(const char* phase, unsigned percent, double rate, const char* left, unsigned columns);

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
        m_io.err << '\r' << barLine(name(phase), percent, rate, left, m_io.columns);
        m_open = true;
    }

    const char* name(Phase phase) const { return m_label ? m_label : sequence::phaseWords(phase).name; }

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
    std::optional<dfu::Failure> failure;
    const char* reason = nullptr;            // a refusal's stable word
    std::optional<std::uint32_t> mismatchAt; // the first address the read-back differs at
    std::optional<bool> left;                // flash: whether the device left DFU mode
};

// The fields up to "failure" are the result's first form; those after it
// were added behind them, so readers of the first form are not disturbed.
Json resultJson(const Result& result, const Json& device, const std::string& message);
// "while <doing>" of a phase, the failure's words, and what a stopped or
// failed write leaves on the device.
const char* doing(Phase phase);
std::string failureText(const dfu::Failure& failure);
const char* leftOnDevice(Phase phase);

// Runs one phase of a plain device's engine (`run` gets the progress to
// report) with its progress on standard error. After a failure or a stop
// the device is brought back to dfuIDLE where it still answers; the
// outcome stays what the phase said.
dfu::Outcome runPlainPhase(dfu::PlainDfuEngine& engine, ProgressReport& progress, Phase phase, std::uint64_t total,
                           const std::function<dfu::Outcome(const dfu::ProgressFn&)>& run);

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
           const char* phaseName = nullptr);

// Prints a refusal: its result (with --json) and its one line.
// `left`: flash's result carries "left" (false: nothing was done).
int refuse(CommandIo& io, bool json, const Json& device, const Refusal& refusal,
           std::optional<bool> left = std::nullopt);

// The DFU-mode interface flash and read work on. None: the refusal has been
// printed (with `json` also the result, with a null device) and *exit holds
// the command's status.
std::optional<Interface> chooseTarget(const DeviceChoice& options, bool json, CommandIo& io, int* exit,
                                      std::optional<bool> left = std::nullopt);

// The alternate setting's memory in the device's mapping; a refusal when
// the device has no such alternate.
std::variant<dfu::Memory, Refusal> memoryOf(MappingHandle mapping, std::uint8_t alternate);

// "0x08000000..0x080FFFFF", the memory's whole range.
std::string memoryRange(const dfu::Memory& memory);

} // namespace kivo::dfutool::device

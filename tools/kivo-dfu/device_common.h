// What kivo-dfu's device commands share (device_commands.h): the interfaces
// attached as they are shown, the one mapping of the library's refusals to
// the command's words, the progress on standard error, and the result each
// command ends with. Devices are reached only through the libraries'
// attached interfaces, sessions and update sequence (dfulib/attached.h,
// dfulib/session.h, sequence/update_sequence.h). Internal to the commands.
#pragma once

#include "command_line.h"
#include "device_commands.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/attached.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/session.h"
#include "sequence/report.h"
#include "sequence/update_sequence.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kivo::dfutool::device {

using Json = nlohmann::ordered_json;
using Interface = dfu::AttachedInterface;
using sequence::Event;
using sequence::Phase;
using sequence::Problem;

// How often a running operation is polled: often, so a finished phase is
// followed at once by the next.
inline constexpr auto kPollInterval = std::chrono::milliseconds(2);

// One message line on standard error; returns the exit status.
int fail(CommandIo& io, int exit, const std::string& message);
// A mistake in the command line: its line, status kExitUsage, and the
// caller prints the usage under it (io.commandLineError). A refusal that is
// not about the command line (--length 0) is fail(io, kExitUsage, ...).
int usageError(CommandIo& io, const std::string& message);
// Device strings are UTF-8 (decoded from UTF-16); the command line's are the user's.
std::string printable(const std::string& text);

// ---- what a DFU interface tells about itself ----

// The object list --json prints for an interface (read: dfu::readInterface),
// and list's line.
Json interfaceJson(const Interface& entry);
std::string interfaceLine(const Interface& entry);

// "usb-1-3", the bus place of an interface path, as messages name it.
std::string placeName(const std::string& path);

// "0x08000000..0x080FFFFF", the memory's whole range.
std::string memoryRange(const dfu::Memory& memory);
// An address a refusal names, as hex(address, 8); the end of the address
// space (a range running past it) is 0x100000000.
std::string addressText(std::uint64_t address);

// ---- refusals ----

// A refusal before any work: its exit status, its stable word for the JSON
// result (null for detach, which has none) and its line.
struct Refusal {
    int exit;
    const char* reason;
    std::string message;
};

// What a refusal's words need besides its reason.
enum class Work { Flash, Read, Detach };
struct RefusalContext {
    Work work = Work::Flash;
    std::string path;           // the interface
    std::uint8_t alternate = 0; // the alternate setting asked for
    std::size_t alternates = 0; // how many the device has
};

// The one mapping of the library's typed refusal (dfulib/refusal.h) to
// kivo-dfu's words: a Refusal for what the device is or cannot do (no
// access, unreadable, its mode, its attributes, an alternate setting it
// lacks); nullopt for a device that could not be had for the work (gone,
// held by another program, a failed request, busy, a protocol this tool
// does not speak), which the command reports as the work not started.
std::optional<Refusal> refusalOf(const dfu::Refusal& refusal, const RefusalContext& context);

// Why no DFU-mode interface was chosen (dfu::chooseInterface), as flash
// and read say it; `within` names how long --wait waited ("" without).
Refusal refusalOf(const dfu::NotChosen& notChosen, const DeviceChoice& options, const std::string& within);

// ---- the failure's words ----

// The one-line text and the JSON object of a failure, both from
// sequence::factsOf (as the dialog's box and log line are).
std::string failureText(const dfu::Failure& failure);
Json failureJson(const dfu::Failure& failure);

// ---- progress ----

double secondsBetween(usb::Micros from, usb::Micros to);

// One drawing of the bar, at most columns - 1 characters so the terminal
// never wraps it (a wrapped line is not redrawn in place): the bar takes
// what the texts leave, and the rate and time left go first when even a
// short bar does not fit.
std::string barLine(const char* phase, unsigned percent, double rate, const char* left, unsigned columns);

// "1:05" left of `total` with `done` moved at `rate` bytes a second; "--:--"
// before any rate is known, "0:00" once all is done.
std::string timeLeft(std::uint64_t done, std::uint64_t total, double rate);

// Progress of the phases that move data on standard error: a bar redrawn
// in place on a terminal, one line per finished phase otherwise. Leaving DFU
// mode moves none and shows none.
class ProgressReport {
public:
    // `label` names every phase (e.g. "read"); null: the phase's own name.
    ProgressReport(CommandIo& io, usb::Clock& clock, const char* label = nullptr)
        : m_io(io), m_clock(clock), m_label(label)
    {}

    void onEvent(const Event& event)
    {
        if (event.phase == Phase::Leave && event.kind != Event::Kind::Failed && event.kind != Event::Kind::Stopped)
            return;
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
        m_io.err << '\r' << barLine(name(phase), percent, rate, timeLeft(done, m_total, rate).c_str(), m_io.columns);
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

// ---- switching to DFU mode ----

// How long a run-time device told to detach may take to appear in DFU
// mode: its wDetachTimeOut plus 5 s for its bootloader to start and the
// system to list it.
std::chrono::milliseconds comeBackWindow(const Interface& runTime);

// DETACH sent (and the reset it needs) over a session of its own.
struct DetachAttempt {
    // The session could not be opened: nothing was sent.
    std::optional<Refusal> refused;
    // What went wrong on the way; it matters only when the device does not
    // come back, since a device may leave the bus before it answers.
    std::optional<std::string> cause;
    // This system's reset cannot switch the device: only a replug does.
    bool replugNeeded = false;
};

// Switches the run-time interface `runTime` (read): opens it for detach,
// calls `beforeSending` once it is open, and sends DETACH (blocking: the
// request and the reset, each bounded by its time-out). What the device did
// is judged only by what appears at its place afterwards.
DetachAttempt sendDetach(const Interface& runTime, const std::function<void()>& beforeSending);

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
// "while <doing>" of a phase, and what a stopped or failed write leaves on
// the device.
const char* doing(Phase phase);
const char* leftOnDevice(Phase phase);

// Runs a started sequence or read to its end, polling often; a stop signal
// stops it (the sequence's workers also watch io.stop: Request::stopSignal).
template <typename Runner, typename OnEvent>
void drive(Runner& runner, CommandIo& io, ProgressReport& progress, OnEvent&& onEvent)
{
    for (;;) {
        if (io.stop.load()) {
            // Between two phases nothing runs: the next poll ends the run.
            if (const std::optional<Event> stopped = runner.stop()) {
                progress.endLine();
                onEvent(*stopped);
                return;
            }
        }
        for (const Event& event : runner.poll()) {
            progress.onEvent(event);
            onEvent(event);
        }
        if (!runner.running())
            return;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// How one device's work ended, not yet printed: flash prints its one
// ending, flash --all and station one for each board (and log it).
struct Ending {
    int exit = kExitDeviceFailed;
    Result result;
    Json device; // the device object; null when none was chosen
    std::string message;
    const char* note = nullptr; // a line on standard error before the result (a device waiting for its reset)
};

// The result object of an ending, as --json prints it.
Json resultJson(const Ending& ending);

// The ending of a refusal before any work (`left`: see refuse).
Ending refusalEnding(const Json& device, const Refusal& refusal, std::optional<bool> left = std::nullopt);

// Prints the ending: its note, the JSON object (with --json), then the "ok"
// line on standard output or the one message line on standard error.
// Returns its exit status.
int print(CommandIo& io, bool json, const Ending& ending);

// Prints the result: the JSON object (with --json), then the "ok" line on
// standard output or the one message line on standard error.
int finish(CommandIo& io, bool json, const Result& result, const Json& device, int exit, const std::string& message,
           const char* phaseName = nullptr);

// Prints a refusal: its result (with --json) and its one line.
// `left`: flash's result carries "left" (false: nothing was done).
int refuse(CommandIo& io, bool json, const Json& device, const Refusal& refusal,
           std::optional<bool> left = std::nullopt);

// The DFU-mode interface flash and read work on, with its descriptors
// read. With --wait, asks again on the transport's clock until exactly one
// is there or the time is up (a device just plugged in or switched may
// still be enumerating, or waiting for its access rule); on a terminal one
// line on standard error says so meanwhile and is cleared again. None: the
// refusal has been printed (with `json` also the result, with a null
// device) and *exit holds the command's status.
std::optional<Interface> chooseTarget(const DeviceChoice& options, bool json, CommandIo& io, int* exit,
                                      std::optional<bool> left = std::nullopt);

} // namespace kivo::dfutool::device

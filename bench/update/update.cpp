// Update time against the physical minimum. The real dialog, with scripted
// device list, folder chooser and message boxes, updates the simulated
// slow-poll device (sim::slowPollTiming) on a virtual clock: Browse, select,
// Update, then timer ticks until the read-back has been compared. Erase,
// programming and read-back run in the operation library exactly as the
// program runs them (filter, launch, poll, stop, relaunch).
//
// Each image is run twice: with the library's early status polling and with
// polling that honours every bwPollTimeout, as a host that trusts the
// device's reported timeouts would. The 1 MiB image also runs on two devices
// that take an early status request otherwise: one that stalls it but
// finishes its job (the engine falls back to honouring, and remembers the
// device for the later phases), against a host that honours every timeout on
// that same device; and one that holds the request until its job is done.
//
// Ticks are delivered by this program rather than a timer, one as soon as a
// phase has finished, so the simulated times leave out the wait for the
// dialog's 300 ms timer. That wait is reported on its own line, with every
// phase rounded up to whole ticks. The ticks a timer would deliver while a
// phase runs are left out: they only move the progress bar and refresh the
// device, without control transfers (bench_idle counts those), and one that
// happened to see a phase end would hide the moment it ended.
//
// The same device is then flashed by `kivo-dfu flash` (its command code,
// over the same update sequence and operation library), which polls as
// often as it likes and so has no timer tick to wait for.
//
// Deterministic: simulated times and transfer counts do not depend on the
// machine. Except the last: `kivo-dfu flash --all` of the 1 MiB image on one
// board and on 8 boards of the same model at once, timed on the real clock
// (wall time: the devices' busy and bus times are real waits, so each run
// takes as long as real boards would, about 20 s, and 60 s when the 8
// share one bus), then the same on the simulated clock that boards worked
// at once share, for comparison.
#include "command_table.h"
#include "common/report.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfuops.h"
#include "dfulib/mapping.h"
#include "dialog/update_dialog.h"
#include "drive/device.h"
#include "drive/dialog_driver.h"
#include "drive/files.h"
#include "platform/scripted_services.h"
#include "platform/system_services.h"
#include "sim/parallel_clock.h"
#include "sim/sim_device.h"
#include "sim/sim_transport.h"
#include "update/update_texts.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kivo;

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;
const char* const kLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
constexpr std::uint16_t kTransferSize = 2048;
constexpr double kTickSeconds = 0.3;
// A phase that has not finished after this much real time counts as hung.
constexpr std::chrono::seconds kPhaseRealBound{120};

double seconds(usb::Micros d)
{
    return static_cast<double>(d.count()) / 1e6;
}

// What no host could beat on this device: the real erase time of the sectors
// the image touches, the real program time of its blocks, and the per-byte
// bus time of the image going down and coming back. The fixed part of each
// control transfer and all status traffic are left out.
double physicalMinimum(std::size_t length, const sim::SimTiming& timing)
{
    double total = 0;
    const std::uint64_t end = kFlashBase + static_cast<std::uint64_t>(length);
    const std::optional<dfu::Memory> memory = dfu::parseMemoryLayout(kLayout);
    if (!memory)
        return 0;
    for (const dfu::Sector& sector : memory->sectors) {
        if (sector.address >= end || sector.address + static_cast<std::uint64_t>(sector.size) <= kFlashBase)
            continue;
        const auto fits = std::find_if(timing.eraseBusy.begin(), timing.eraseBusy.end(),
                                       [&](const sim::EraseTime& e) { return sector.size <= e.sectorSize; });
        total += seconds(fits != timing.eraseBusy.end() ? fits->busy : timing.eraseBusy.back().busy);
    }
    const std::size_t blocks = (length + kTransferSize - 1) / kTransferSize;
    total += static_cast<double>(blocks) * seconds(timing.realWriteBusy);
    const double perByte = std::chrono::duration<double>(timing.transferPerByte).count();
    total += 2.0 * static_cast<double>(length) * perByte;
    return total;
}

// The physical minimum plus the fixed time of the control transfers the
// protocol cannot do without: three per programmed block (DNLOAD, the
// GETSTATUS that starts the work, the one that finds it done), one per
// read-back block (UPLOAD), three per sector erase and per set-address (one
// for programming, one for the read-back; the image is one contiguous run).
// A host that polled at the very moment each job ends would reach it.
double protocolFloor(std::size_t length, const sim::SimTiming& timing)
{
    const std::uint64_t end = kFlashBase + static_cast<std::uint64_t>(length);
    const std::optional<dfu::Memory> memory = dfu::parseMemoryLayout(kLayout);
    if (!memory)
        return 0;
    const auto erased = std::count_if(memory->sectors.begin(), memory->sectors.end(), [&](const dfu::Sector& s) {
        return s.address < end && s.address + static_cast<std::uint64_t>(s.size) > kFlashBase;
    });
    const double blocks = std::ceil(static_cast<double>(length) / kTransferSize);
    const double transfers = 3.0 * blocks + blocks + 3.0 * static_cast<double>(erased) + 3.0 * 2;
    return physicalMinimum(length, timing) + transfers * seconds(timing.transferFixed);
}

// A plain DFU 1.1 device on the slow-poll model, its application area as
// large as the largest image: it erases the area on the first block
// (reporting the erase poll time) and honours no early poll (kivo-dfu waits
// out every bwPollTimeout on such a device).
sim::SimConfig plainSlowPollConfig()
{
    sim::SimConfig config = sim::plainDfuConfig(1024 * 1024, 0x07);
    config.transferSize = kTransferSize;
    config.timing = sim::slowPollTiming();
    return config;
}

// The protocol floor of a plain device's update with read-back: per block
// the DNLOAD (its fixed time and its bytes), the GETSTATUS that starts the
// job and the poll time it reports (the device counts it from that request;
// the status request that finds the job done comes at its end); then the
// zero-length DNLOAD, its GETSTATUS and the manifestation's reported time;
// then per block the UPLOAD with its bytes, and the one request that ends
// the upload. The first block reports the erase poll time (the device erases
// its area first), the others the write poll time. Nothing is left for
// early polling to win: a plain device gives no way to settle a block an
// early poll left in doubt.
double plainProtocolFloor(std::size_t length, const sim::SimConfig& config)
{
    const sim::SimTiming& timing = config.timing;
    const double fixed = seconds(timing.transferFixed);
    const double perByte = std::chrono::duration<double>(timing.transferPerByte).count();
    const double blocks = std::ceil(static_cast<double>(length) / kTransferSize);
    const double download = blocks * 2 * fixed + static_cast<double>(length) * perByte +
                            seconds(timing.reportedErasePoll) + (blocks - 1) * seconds(timing.reportedWritePoll);
    const double manifestation = 2 * fixed + seconds(config.plain->reportedManifestPoll);
    const double readBack = (blocks + 1) * fixed + static_cast<double>(length) * perByte;
    return download + manifestation + readBack;
}

struct Phase {
    sequence::Phase phase = sequence::Phase::Erase;
    double seconds = 0;
};

struct UpdateRun {
    std::vector<Phase> phases;
    double total = 0;                     // simulated, Update click to comparison
    std::uint64_t transfers = 0;          // every control transfer in that time
    std::uint64_t dialogTransfers = 0;    // those made on the dialog's thread
    bool verified = false;                // the dialog reported a matching read-back (or, Verify off, the
                                          // end of the update) and the device holds the firmware
    std::uint64_t sectorsErasedAgain = 0; // sector erases beyond one per sector the firmware touches
    std::string failure;

    // The same run when each phase change waits for the next 300 ms tick.
    double totalWithTicks() const
    {
        double sum = 0;
        for (const Phase& p : phases)
            sum += std::ceil(p.seconds / kTickSeconds - 1e-9) * kTickSeconds;
        return sum;
    }
};

// How a device of the slow-poll model takes early polls and uploads.
struct DeviceKind {
    sim::EarlyPoll earlyPoll = sim::EarlyPoll::Answers;
    // The early-poll behaviour starts with the first programmed block, so a
    // block's fate is in doubt (otherwise it shows in the erase already).
    bool fromFirstBlock = false;
    // Read-protected memory answering every upload with this byte; the
    // dialog then updates with Verify off.
    std::optional<std::uint8_t> uploadConstant;
};

// A fresh slow-poll device holding the old firmware (all zeros), with the
// given serial number.
std::shared_ptr<sim::SimDevice> slowPollDevice(const std::shared_ptr<usb::Clock>& clock, DeviceKind kind = {},
                                               const std::string& serial = "000000000001")
{
    sim::SimConfig config;
    config.layouts = {kLayout};
    config.transferSize = kTransferSize;
    config.timing = sim::slowPollTiming();
    config.serial = serial;
    if (!kind.fromFirstBlock)
        config.earlyPoll = kind.earlyPoll;
    config.uploadConstant = kind.uploadConstant;
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    device->fillMemory(0x00);
    return device;
}

UpdateRun runUpdate(const std::string& folder, const std::string& fileName, const std::vector<std::uint8_t>& data,
                    dfu::PollingRule rule, DeviceKind kind = {})
{
    UpdateRun run;
    // Each run stands for a fresh start of the program: its own DFU library
    // state (no device quirks remembered), current on this thread.
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    auto device = slowPollDevice(clock, kind);
    const std::string path = transport->attach(device);

    const std::thread::id dialogThread = std::this_thread::get_id();
    std::atomic<std::uint64_t> dialogTransfers{0};
    drive::PhaseFaults faults(*device);
    if (kind.fromFirstBlock) {
        sim::SimFault takesEarlyPolls{sim::SimFault::Kind::TakesEarlyPolls};
        takesEarlyPolls.earlyPoll = kind.earlyPoll;
        faults.addWhen(drive::Phase::Program, takesEarlyPolls);
    }
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        if (std::this_thread::get_id() == dialogThread)
            ++dialogTransfers;
        faults.observe(setup);
    });

    const kivo::dfu::ScopedTransport transportInstalled(transport);
    dfu::setPollingRule(rule);

    auto devices = std::make_shared<platform::ScriptedDeviceInterfaces>();
    devices->setPresent(std::vector<platform::InterfaceEntry>{{path, false, "KIVO DFU device"}});
    auto boxes = std::make_shared<platform::ScriptedMessageBoxes>();
    auto chooser = std::make_shared<platform::ScriptedFolderChooser>();
    chooser->setAnswer(folder);
    platform::DialogServices services = platform::scriptedServices(devices, boxes, chooser);
    services.folderSearch = std::make_shared<platform::QtFolderSearch>();

    {
        UpdateDialog dialog(services);
        dialog.OnInit();
        if (kind.uploadConstant)
            dialog.OnVerifyToggled();
        dialog.OnBrowse();
        if (!drive::selectListEntry(dialog, fileName)) {
            run.failure = "the dialog does not list " + fileName;
        } else {
            const usb::Micros start = clock->now();
            const std::uint64_t transfersBefore = transport->controlTransferCount();
            dialogTransfers = 0;
            // The worker of a settled phase has finished, so the clock stands
            // still until the next tick launches the next phase: that phase starts now.
            usb::Micros phaseStart = start;
            drive::TickHooks hooks;
            hooks.phaseSettled = [&](sequence::Phase phase, const dfu::OperationStatus& status) {
                const usb::Micros end = clock->now();
                run.phases.push_back({phase, seconds(end - phaseStart)});
                if (status.outcome)
                    run.failure = "the operation failed";
                phaseStart = end;
            };
            drive::DialogTicker ticker(dialog, {.pace = drive::Pace::AfterEachPhase, .phaseBound = kPhaseRealBound},
                                       std::move(hooks));
            dialog.OnUpdate();
            if (const auto bound = ticker.runUntilIdle())
                run.failure = *bound;
            run.total = seconds(clock->now() - start);
            run.transfers = transport->controlTransferCount() - transfersBefore;
            run.dialogTransfers = dialogTransfers;
        }
        const auto texts = boxes->texts();
        const char* success = kind.uploadConstant ? update_texts::kFinishedNoVerify : update_texts::kVerifySuccessful;
        run.verified =
            texts.size() == 1 && texts.front() == success && drive::deviceHolds(*device, {{kFlashBase, data}});
        for (const auto& [sector, erases] : device->sectorErases())
            run.sectorsErasedAgain += erases - 1;
        if (run.failure.empty() && !run.verified)
            run.failure = texts.empty() ? "no result reported" : "the dialog reported: " + texts.back();
    }
    device->setRequestHook(nullptr);
    return run;
}

struct CliRun {
    double total = 0;   // simulated, start of the command to its end (device lookup included)
    double flashed = 0; // simulated, as the command reports it: start of the erase to the comparison
    bool verified = false;
    std::string failure;
};

// `kivo-dfu flash FILE --json` on a fresh slow-poll device on a virtual clock.
CliRun runCliFlash(const std::string& file, const std::vector<std::uint8_t>& data)
{
    CliRun run;
    // A fresh start of the command, as for the dialog's runs.
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    auto device = slowPollDevice(clock);
    transport->attach(device);
    std::ostringstream out, err;
    const std::atomic<bool> stop{false};
    dfutool::CommandIo io{out, err, false, stop};
    const usb::Micros start = clock->now();
    const int status = dfutool::runCommandLine({"flash", file, "--json"}, io, [&](std::string*) { return transport; });
    run.total = seconds(clock->now() - start);
    const std::string json = out.str();
    const std::size_t at = json.find("\"seconds\":");
    if (at != std::string::npos)
        run.flashed = std::strtod(json.c_str() + at + 10, nullptr);
    run.verified = status == dfutool::kExitDone && out.str().find("\"verified\":true") != std::string::npos &&
                   drive::deviceHolds(*device, {{kFlashBase, data}});
    if (!run.verified)
        run.failure = "exit " + std::to_string(status) + ": " + err.str();
    return run;
}

// `kivo-dfu flash FILE --json` of a plain file on a fresh plain slow-poll
// device (verify on: it is manifestation tolerant and can upload).
CliRun runCliPlainFlash(const std::string& file, const std::vector<std::uint8_t>& data)
{
    CliRun run;
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    auto device = std::make_shared<sim::SimDevice>(plainSlowPollConfig(), clock);
    device->fillMemory(0x00);
    transport->attach(device);
    std::ostringstream out, err;
    const std::atomic<bool> stop{false};
    dfutool::CommandIo io{out, err, false, stop};
    const usb::Micros start = clock->now();
    const int status = dfutool::runCommandLine({"flash", file, "--json"}, io, [&](std::string*) { return transport; });
    run.total = seconds(clock->now() - start);
    const std::string json = out.str();
    const std::size_t at = json.find("\"seconds\":");
    if (at != std::string::npos)
        run.flashed = std::strtod(json.c_str() + at + 10, nullptr);
    run.verified = status == dfutool::kExitDone && json.find("\"verified\":true") != std::string::npos &&
                   device->readMemory(0, static_cast<std::uint32_t>(data.size())) == data;
    if (!run.verified)
        run.failure = "exit " + std::to_string(status) + ": " + err.str();
    return run;
}

// How the boards of a flash --all run keep time.
enum class BoardsClock {
    // The machine's: the devices' busy and bus times pass as real waits, the
    // run takes as long as it would with real boards (the ratio's figures).
    Real,
    // sim::ParallelVirtualClock: boards worked at once see one simulated
    // time that jumps from one wake-up to the next (the in-process tests').
    ParallelVirtual,
};

struct AllBoardsRun {
    double wall = 0;       // start of the command to its end on the boards' clock
    double slowest = 0;    // the longest erase-to-comparison a board reports
    double cpuSeconds = 0; // the process's, every thread
    bool verified = false;
    std::string failure;
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `kivo-dfu flash FILE --all --json` on `count` fresh slow-poll boards at
// ports 1 to `count` of one simulated bus. With `sharedBusTime` their
// requests take turns on the bus, as on one full-speed bus; without, each
// request takes its bus time on its own, as behind a hub with a transaction
// translator per port. Counts only when the command exits 0 with a verified
// line per board and every board holds the image.
AllBoardsRun runCliFlashAll(const std::string& file, const std::vector<std::uint8_t>& data, int count,
                            bool sharedBusTime, BoardsClock kind)
{
    AllBoardsRun run;
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    const std::shared_ptr<usb::Clock> clock =
        kind == BoardsClock::Real ? usb::realClock()
                                  : std::shared_ptr<usb::Clock>(std::make_shared<sim::ParallelVirtualClock>());
    auto transport = std::make_shared<sim::SimTransport>(clock, sim::SimBus::Options{sharedBusTime});
    std::vector<std::shared_ptr<sim::SimDevice>> boards;
    for (int port = 1; port <= count; ++port) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%012d", port);
        boards.push_back(slowPollDevice(clock, {}, serial));
        transport->attach(boards.back(), {1, {static_cast<std::uint8_t>(port)}, 1, 0, true});
    }
    std::ostringstream out, err;
    const std::atomic<bool> stop{false};
    dfutool::CommandIo io{out, err, false, stop};
    const double cpuStart = processCpuSeconds();
    const usb::Micros start = clock->now();
    const int status =
        dfutool::runCommandLine({"flash", file, "--all", "--json"}, io, [&](std::string*) { return transport; });
    run.wall = seconds(clock->now() - start);
    run.cpuSeconds = processCpuSeconds() - cpuStart;
    // Done with the clock, if this thread slept on it (a board's descriptors).
    clock->leave();
    std::istringstream lines(out.str());
    std::size_t verifiedLines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"verified\":true") != std::string::npos)
            ++verifiedLines;
        const std::size_t at = line.find("\"seconds\":");
        if (at != std::string::npos)
            run.slowest = std::max(run.slowest, std::strtod(line.c_str() + at + 10, nullptr));
    }
    run.verified = status == dfutool::kExitDone && verifiedLines == boards.size() &&
                   std::all_of(boards.begin(), boards.end(), [&](const auto& board) {
                       return drive::deviceHolds(*board, {{kFlashBase, data}});
                   });
    if (!run.verified)
        run.failure = "exit " + std::to_string(status) + ": " + err.str();
    return run;
}

// flash --all of the 1 MiB file: one board against 8 at once, a bus each
// (the ratio) and one bus shared, on the real clock; then the same three on
// the parallel virtual clock, for comparison. False when a run failed.
bool reportFlashAll(const std::string& file, const std::vector<std::uint8_t>& data, const std::string& size)
{
    bool allVerified = true;
    const auto flashAll = [&](const std::string& label, int boards, bool sharedBusTime, BoardsClock clock) {
        const AllBoardsRun run = runCliFlashAll(file, data, boards, sharedBusTime, clock);
        const std::string what = "kivo-dfu flash --all " + size + ", " + label;
        bench::row(what + (clock == BoardsClock::Real ? ": command (wall)" : ": command (simulated)"), run.wall, "s");
        bench::row(what + ": slowest board's erase to comparison", run.slowest, "s");
        bench::row(what + ": CPU time, all threads", run.cpuSeconds, "s");
        if (!run.verified) {
            std::fprintf(stderr, "bench_update: kivo-dfu flash --all, %s, failed: %s\n", label.c_str(),
                         run.failure.c_str());
            allVerified = false;
        }
        return run.wall;
    };
    const double one = flashAll("1 board", 1, false, BoardsClock::Real);
    const double eight = flashAll("8 boards, a bus each", 8, false, BoardsClock::Real);
    const double eightShared = flashAll("8 boards, one shared bus", 8, true, BoardsClock::Real);
    const std::string virtualClock = " (parallel virtual clock)";
    const double oneVirtual = flashAll("1 board" + virtualClock, 1, false, BoardsClock::ParallelVirtual);
    const double eightVirtual = flashAll("8 boards, a bus each" + virtualClock, 8, false, BoardsClock::ParallelVirtual);
    const double eightSharedVirtual =
        flashAll("8 boards, one shared bus" + virtualClock, 8, true, BoardsClock::ParallelVirtual);
    const std::string what = "kivo-dfu flash --all " + size + ": 8 boards";
    bench::row(what + ", one shared bus, vs 1 board", eightShared / one, "x");
    bench::row(what + ", a bus each, vs 1 board" + virtualClock, eightVirtual / oneVirtual, "x");
    bench::row(what + ", one shared bus, vs 1 board" + virtualClock, eightSharedVirtual / oneVirtual, "x");
    bench::ratio("station_8_vs_one_board_1m", eight / one);
    return allVerified;
}

const char* phaseName(sequence::Phase phase)
{
    switch (phase) {
    case sequence::Phase::Erase: return "erase";
    case sequence::Phase::Program: return "program";
    case sequence::Phase::ReadBack: return "read back";
    default: return "other";
    }
}

void report(const std::string& label, const UpdateRun& run, double minimum)
{
    for (const Phase& p : run.phases)
        bench::row("update " + label + ": " + phaseName(p.phase) + " (simulated)", p.seconds, "s");
    bench::row("update " + label + ": total (simulated)", run.total, "s");
    bench::countRow("update " + label + ": control transfers", run.transfers, "transfers");
    bench::countRow("update " + label + ": of them by the dialog's thread", run.dialogTransfers, "transfers");
    bench::row("update " + label + ": vs physical minimum", run.total / minimum, "x");
    bench::row("update " + label + ": with 300 ms ticks (simulated)", run.totalWithTicks(), "s");
    bench::row("update " + label + ": with 300 ms ticks vs minimum", run.totalWithTicks() / minimum, "x");
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const drive::TempFolder folder("kivo-bench");
    const sim::SimTiming timing = sim::slowPollTiming();
    bool allVerified = true;
    for (const std::size_t kib : {64u, 256u, 1024u}) {
        const std::vector<std::uint8_t> data = drive::pseudoRandomBytes(kib * 1024, 12345);
        dfu::DfuFileModel model;
        model.targets.push_back({0, "bench", {{kFlashBase, data}}});
        const std::string fileName = "KIVO100_bench_" + std::to_string(kib) + "k.dfu";
        drive::writeDfuFile(folder.file(fileName), model);

        const double minimum = physicalMinimum(data.size(), timing);
        const UpdateRun early = runUpdate(folder.path(), fileName, data, dfu::PollingRule::EarlyWhenAnswered);
        const UpdateRun honouring = runUpdate(folder.path(), fileName, data, dfu::PollingRule::HonourTimeouts);
        const std::string size = std::to_string(kib) + " KiB";
        // A stricter reading of "physical": the fixed part of the data transfers counts too.
        const double blocks = std::ceil(static_cast<double>(data.size()) / kTransferSize);
        const double minimumWithTransfers = minimum + 2.0 * blocks * seconds(timing.transferFixed);
        bench::row("update " + size + ": physical minimum", minimum, "s");
        bench::row("update " + size + ": minimum with each data transfer's fixed cost", minimumWithTransfers, "s");
        bench::row("update " + size + " early polling: vs that minimum", early.total / minimumWithTransfers, "x");
        report(size + " early polling", early, minimum);
        report(size + " honouring timeouts", honouring, minimum);
        bench::row("update " + size + ": early polling vs honouring timeouts", early.total / honouring.total, "x");
        for (const UpdateRun* run : {&early, &honouring})
            if (!run->verified) {
                std::fprintf(stderr, "bench_update: %s update failed: %s\n", size.c_str(), run->failure.c_str());
                allVerified = false;
            }
        if (kib == 1024) {
            const CliRun cli = runCliFlash(folder.file(fileName), data);
            bench::row("kivo-dfu flash " + size + ": command, device lookup included (simulated)", cli.total, "s");
            bench::row("kivo-dfu flash " + size + ": erase to comparison (simulated)", cli.flashed, "s");
            bench::row("kivo-dfu flash " + size + ": vs physical minimum", cli.flashed / minimum, "x");
            if (!cli.verified) {
                std::fprintf(stderr, "bench_update: kivo-dfu flash failed: %s\n", cli.failure.c_str());
                allVerified = false;
            }
            const UpdateRun stalling = runUpdate(folder.path(), fileName, data, dfu::PollingRule::EarlyWhenAnswered,
                                                 {sim::EarlyPoll::StallFinishesJob});
            const UpdateRun stallingHonoured = runUpdate(
                folder.path(), fileName, data, dfu::PollingRule::HonourTimeouts, {sim::EarlyPoll::StallFinishesJob});
            const UpdateRun holding = runUpdate(folder.path(), fileName, data, dfu::PollingRule::EarlyWhenAnswered,
                                                {sim::EarlyPoll::HoldsUntilDone});
            // Doubt about the first block on memory whose uploads prove nothing:
            // its sector is erased again and programmed anew, once.
            const UpdateRun protectedStalling =
                runUpdate(folder.path(), fileName, data, dfu::PollingRule::EarlyWhenAnswered,
                          {sim::EarlyPoll::StallFinishesJob, true, std::uint8_t(0xFF)});
            report(size + " early polling, device stalls early polls", stalling, minimum);
            report(size + " honouring timeouts, device stalls early polls", stallingHonoured, minimum);
            report(size + " early polling, device holds the request while busy", holding, minimum);
            report(size + " early polling, read-protected device stalls from its first block (Verify off)",
                   protectedStalling, minimum);
            bench::countRow(size + " read-protected device stalling from its first block: sectors erased again",
                            protectedStalling.sectorsErasedAgain, "sectors");
            if (protectedStalling.sectorsErasedAgain > 1) {
                std::fprintf(stderr, "bench_update: %llu sectors erased again\n",
                             static_cast<unsigned long long>(protectedStalling.sectorsErasedAgain));
                allVerified = false;
            }
            for (const UpdateRun* run : {&stalling, &stallingHonoured, &holding, &protectedStalling})
                if (!run->verified) {
                    std::fprintf(stderr, "bench_update: %s update on a misbehaving device failed: %s\n", size.c_str(),
                                 run->failure.c_str());
                    allVerified = false;
                }
            bench::ratio("update_vs_minimum_1m", early.total / minimum);
            bench::ratio("update_vs_honouring_peer_1m", early.total / honouring.total);
            bench::ratio("update_stalling_vs_honouring_peer_1m", stalling.total / stallingHonoured.total);
            bench::ratio("cli_flash_vs_minimum_1m", cli.flashed / minimum);
            const double floor = protocolFloor(data.size(), timing);
            bench::row("update " + size + ": protocol floor (minimum with the unavoidable transfers' fixed time)",
                       floor, "s");
            bench::ratio("update_vs_protocol_floor_1m", early.total / floor);
            bench::ratio("cli_flash_vs_protocol_floor_1m", cli.flashed / floor);

            dfu::PlainDfuFile plainFile;
            plainFile.image = data;
            const std::string plainName = "KIVO100_bench_plain_" + std::to_string(kib) + "k.dfu";
            drive::writeBytes(folder.file(plainName), dfu::writePlainDfu(plainFile));
            const CliRun plain = runCliPlainFlash(folder.file(plainName), data);
            const double plainFloor = plainProtocolFloor(data.size(), plainSlowPollConfig());
            bench::row("kivo-dfu flash " + size + ", plain device: command, device lookup included (simulated)",
                       plain.total, "s");
            bench::row("kivo-dfu flash " + size + ", plain device: download to comparison (simulated)", plain.flashed,
                       "s");
            bench::row("kivo-dfu flash " + size + ", plain device: protocol floor", plainFloor, "s");
            bench::row("kivo-dfu flash " + size + ", plain device: vs protocol floor", plain.flashed / plainFloor, "x");
            if (!plain.verified) {
                std::fprintf(stderr, "bench_update: kivo-dfu flash on a plain device failed: %s\n",
                             plain.failure.c_str());
                allVerified = false;
            }
            bench::ratio("cli_plain_flash_vs_protocol_floor_1m", plain.flashed / plainFloor);

            if (!reportFlashAll(folder.file(fileName), data, size))
                allVerified = false;
        }
    }
    return allVerified ? 0 : 1;
}

#include "scripted_update.h"

#include "fault_injector.h"
#include "phase_screenshots.h"
#include "transcript.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfuops.h"
#include "dfulib/image_store.h"
#include "dialog/update_dialog.h"
#include "drive/device.h"
#include "drive/dialog_driver.h"
#include "platform/display_text.h"
#include "platform/name_pattern.h"
#include "platform/scripted_services.h"
#include "platform/system_services.h"
#include "sequence/image_scan.h"
#include "sim/sim_transport.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::update_sim {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the driver lets the dialog run, in the timer ticks of instant
// timing or the real time of realistic timing.
struct Bound {
    int ticks;
    std::chrono::seconds realTime;
};
// A person gives the device check about three seconds to show the device.
constexpr Bound kDeviceCheckBound{10, std::chrono::seconds(3)};
// An update of a few MiB takes well under a minute with real-time timings,
// and a few ticks with instant ones (each tick waits for the phase).
constexpr Bound kUpdateBound{2000, std::chrono::seconds(300)};
// Instant timing: the longest real time one phase may take on the virtual clock.
constexpr auto kSettleBound = std::chrono::seconds(60);
constexpr auto kRealisticLookPeriod = std::chrono::milliseconds(50);
// The device's memory before the update, so that any byte the update should
// have written and did not stands out.
constexpr std::uint8_t kOldFirmware = 0x00;

// Holds the operation's thread at its next request while the dialog ticks
// (instant timing), so that what a tick does on the dialog's thread (the
// device check's requests) never interleaves with an operation it has just
// launched. Requests from the dialog's own thread pass at once. The hold is
// bounded so that nothing can wait on it forever.
class TickGate {
public:
    void holdOperations(bool hold)
    {
        {
            std::lock_guard guard(m_lock);
            m_holding = hold;
        }
        m_changed.notify_all();
    }

    // Called before the device handles each request, on the sending thread.
    void beforeRequest()
    {
        if (std::this_thread::get_id() == m_dialogThread)
            return;
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, kGateBound, [this] { return !m_holding; });
    }

private:
    static constexpr auto kGateBound = std::chrono::seconds(10);
    const std::thread::id m_dialogThread = std::this_thread::get_id();
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
};

// Lets time pass for the dialog until a condition holds or a bound is hit.
//
// Instant: the dialog's own timer is stopped and a ticker delivers each tick
// once the running phase has finished or failed (drive::Pace::AfterEachPhase),
// after the notices the transport posted meanwhile; during the tick the
// operation's thread is held. So every run of the same command sees the
// same events in the same order (the same requests, for request-number
// faults) however loaded the machine is. A notice comes before the next
// poll, as it does with a real device: the system tells of an unplug within
// milliseconds, the timer ticks every 300 ms.
//
// Realistic: the Qt event loop runs and the dialog's 300 ms timer ticks.
class Pacing {
public:
    Pacing(Timing timing, UpdateDialog& dialog, TickGate& gate) : m_timing(timing), m_dialog(dialog), m_gate(gate)
    {
        if (m_timing == Timing::Instant)
            for (QTimer* timer : m_dialog.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
                timer->stop();
    }

    // nullopt when `done` came to hold; else the bound that was hit, as text.
    std::optional<std::string> runUntil(const std::function<bool()>& done, const Bound& bound,
                                        const std::function<void()>& look)
    {
        return m_timing == Timing::Instant ? runTicks(done, bound, look) : runEventLoop(done, bound, look);
    }

private:
    std::optional<std::string> runTicks(const std::function<bool()>& done, const Bound& bound,
                                        const std::function<void()>& look)
    {
        drive::TickHooks hooks;
        hooks.beforeLook = [&] {
            QCoreApplication::processEvents();
            look();
        };
        hooks.beforeTick = [this] { m_gate.holdOperations(true); };
        hooks.afterTick = [this] { m_gate.holdOperations(false); };
        drive::DialogTicker ticker(
            m_dialog, {.pace = drive::Pace::AfterEachPhase, .maxTicks = bound.ticks, .phaseBound = kSettleBound},
            std::move(hooks));
        return ticker.runUntil(done);
    }

    std::optional<std::string> runEventLoop(const std::function<bool()>& done, const Bound& bound,
                                            const std::function<void()>& look)
    {
        const auto deadline = Clock::now() + bound.realTime;
        bool reached = done();
        if (!reached) {
            QEventLoop loop;
            QTimer lookTimer;
            QObject::connect(&lookTimer, &QTimer::timeout, [&] {
                look();
                reached = done();
                if (reached || Clock::now() > deadline)
                    loop.quit();
            });
            lookTimer.start(kRealisticLookPeriod);
            loop.exec();
        }
        if (reached)
            return std::nullopt;
        return "not idle after " + std::to_string(bound.realTime.count()) + " s";
    }

    Timing m_timing;
    UpdateDialog& m_dialog;
    TickGate& m_gate;
};

sim::SimConfig deviceConfig(const Options& options)
{
    sim::SimConfig config;
    config.name = options.name;
    config.layouts = {options.layout};
    config.transferSize = options.transferSize;
    config.dfuVersion = options.dfuVersion;
    if (options.timing == Timing::Realistic)
        config.timing = sim::slowPollTiming();
    return config;
}

// The file's first image for alternate setting 0: the update's own image scan.
std::optional<dfu::Image> alternateZeroImage(const std::string& path)
{
    const sequence::ScannedImage scanned = sequence::findImageForAlternate(path, 0);
    const std::shared_ptr<const dfu::Image> image =
        scanned.image ? dfu::imageForOperation(scanned.image.get()) : nullptr;
    if (!image)
        return std::nullopt;
    return *image;
}

std::optional<dfu::Mapping> deviceMapping(const Options& options)
{
    const auto memory = dfu::parseMemoryLayout(options.layout);
    if (!memory)
        return std::nullopt;
    dfu::Mapping mapping;
    mapping.transferSize = options.transferSize;
    mapping.alternates = {*memory};
    return mapping;
}

// Whether the device holds every element of the image. No image: nothing
// the update could have written, which is not a match.
bool memoryMatches(const sim::SimDevice& device, const std::optional<dfu::Image>& image)
{
    return image && drive::deviceHolds(device, image->elements);
}

QAbstractButton* button(UpdateDialog& dialog, int id)
{
    return qobject_cast<QAbstractButton*>(dialog.control(id));
}

void note(const std::string& text)
{
    std::fprintf(stderr, "kivo-update-sim: %s\n", text.c_str());
}

void printFinal(const UpdateDialog& dialog, bool memoryMatch)
{
    std::printf("FINAL operation=%s device=%s file=%s progress=%d memory=%s\n",
                lineForLabel(dialog.operationLabel()->text()).c_str(),
                lineForLabel(dialog.deviceLabel()->text()).c_str(), lineForLabel(dialog.fileLabel()->text()).c_str(),
                dialog.progressBar()->value(), memoryMatch ? "match" : "differ");
    std::fflush(stdout);
}

// Browse, select FILE, Update. False (after saying why) when a person could
// not go on: Browse never enabled, FILE not listed, Update disabled.
bool pressBrowseSelectUpdate(UpdateDialog& dialog, Pacing& pacing, const Options& options, PhaseScreenshots* shots)
{
    QAbstractButton* browse = button(dialog, UpdateDialog::IDC_BROWSE);
    if (pacing.runUntil([&] { return browse->isEnabled(); }, kDeviceCheckBound, [] {})) {
        note("the device check did not enable Browse; nothing to update");
        return false;
    }
    if (shots)
        shots->deviceFound();

    browse->click();
    const std::string name = fs::path(options.file).filename().string();
    QListWidgetItem* entry = drive::findListEntry(dialog, name);
    if (!entry) {
        note("Browse did not list " + name);
        return false;
    }
    dialog.fileList()->setCurrentItem(entry);
    if (shots)
        shots->fileSelected();

    QAbstractButton* update = button(dialog, UpdateDialog::IDC_UPDATE);
    if (!update->isEnabled()) {
        note("Update stayed disabled after the selection");
        return false;
    }
    update->click();
    return true;
}

} // namespace

std::optional<std::string> checkRunnable(const Options& options)
{
    std::error_code error;
    if (!fs::is_regular_file(options.file, error))
        return "cannot read " + options.file;
    const std::string name = fs::path(options.file).filename().string();
    if (!platform::matchesNamePattern(options.name + "*.dfu", name))
        return "the dialog lists only files named " + options.name + "*.dfu; " + name + " is not one";
    if (options.screenshotFolder) {
        fs::create_directories(*options.screenshotFolder, error);
        if (!fs::is_directory(*options.screenshotFolder))
            return "cannot make the folder " + *options.screenshotFolder;
    }
    return std::nullopt;
}

int runScriptedUpdate(const Options& options)
{
    const std::string file = fs::absolute(options.file).lexically_normal().string();
    const std::shared_ptr<usb::Clock> clock =
        options.timing == Timing::Instant ? std::make_shared<usb::VirtualClock>() : usb::realClock();

    auto device = std::make_shared<sim::SimDevice>(deviceConfig(options), clock);
    device->fillMemory(kOldFirmware);
    const std::optional<dfu::Image> image = alternateZeroImage(file);
    const InstalledFaults faults = installFaults(*device, options.faults, image, deviceMapping(options));
    for (const std::string& left : faults.leftOut)
        note(left);
    TickGate gate;
    device->setRequestHook([&gate, &faults](const usb::ControlSetup& setup, std::uint64_t) {
        gate.beforeRequest();
        faults.onRequest(setup);
    });

    auto transport = std::make_shared<sim::SimTransport>(clock);
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    transport->attach(device);
    std::shared_ptr<sim::SimDevice> application;
    if (options.runtimeDevice) {
        sim::SimConfig runTime;
        runTime.dfuMode = false;
        runTime.product = "KIVO headset";
        runTime.productId = 0x0002;
        application = std::make_shared<sim::SimDevice>(runTime, clock);
        // A place of its own, as on kivo-sim-harness's bus.
        transport->attach(application, {1, {3}, 1, 0, true});
    }

    auto chooser = std::make_shared<platform::ScriptedFolderChooser>();
    chooser->setAnswer(fs::path(file).parent_path().string());
    platform::DialogServices services;
    services.devices = std::make_shared<platform::TransportDeviceInterfaces>();
    services.folderChooser = chooser;
    services.folderSearch = std::make_shared<platform::QtFolderSearch>();
    services.messageBoxes = std::make_shared<PrintingMessageBoxes>(stdout);

    int status = kExitIdle;
    {
        UpdateDialog dialog(services);
        dialog.show(); // runs OnInit, and with it the first device check
        Pacing pacing(options.timing, dialog, gate);
        std::optional<PhaseScreenshots> shots;
        if (options.screenshotFolder)
            shots.emplace(*options.screenshotFolder, dialog);
        if (!options.verify)
            button(dialog, UpdateDialog::IDC_VERIFY)->click();

        if (pressBrowseSelectUpdate(dialog, pacing, options, shots ? &*shots : nullptr)) {
            const auto bound = pacing.runUntil([&] { return !dialog.isOperationRunning(); }, kUpdateBound,
                                               [&] {
                                                   if (shots)
                                                       shots->look();
                                               });
            if (bound) {
                note("the dialog did not reach idle: " + *bound);
                status = kExitNotIdle;
            }
        }
        if (status == kExitIdle) {
            if (shots)
                shots->done();
            printFinal(dialog, memoryMatches(*device, image));
        }
    }
    device->setRequestHook(nullptr); // the gate and the faults go with this frame
    return status;
}

} // namespace kivo::update_sim

// A dialog wired to one simulated DFU device on a virtual clock, with
// scripted services and a temporary folder of real .dfu files. Shared by the
// device-check, firmware-selection and update tests.
//
// Ticks are driven by the test (the dialog's own timer never fires: no event
// loop runs); the device's time is virtual, so nothing here depends on the
// machine's speed beyond the generous bounds of the waiting loops.
#pragma once

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "dialog/update_dialog.h"
#include "drive/device.h"
#include "drive/files.h"
#include "platform/scripted_services.h"
#include "sim/sim_device.h"
#include "sim/sim_transport.h"

#include <QtGlobal>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

// Failing table cases print as their names. In the unnamed namespace, where
// the test files declare their cases, so that GoogleTest finds it.
namespace {
template <class Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}
} // namespace

// The phases of an update, the request that begins each, and the files a
// test writes come from the driving library.
using drive::makeBlock;
using drive::makeTarget;
using drive::Phase;
using drive::TempFolder;

// The memory of the default simulated device.
inline constexpr std::uint32_t kFlashStart = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 1024 * 1024;

struct RigOptions {
    sim::SimConfig config;
    bool attached = true; // the device is plugged in and listed
    std::optional<std::string> description = std::string("KIVO DFU device");
};

class DialogRig {
public:
    explicit DialogRig(RigOptions options = {});
    ~DialogRig();

    // OnInit: the first refresh runs the device check.
    void start();

    // Writes `model` as the file `name` into the folder and lists it in the
    // scripted folder search. Returns the full path.
    std::string writeFirmware(const std::string& name, const dfu::DfuFileModel& model);
    // Lists a name that no file backs (a sub-folder, a vanished file).
    void listEntry(const std::string& name);

    // Browse with the chooser answering `folder` (the rig's folder when
    // omitted), then selects the entry `name`. False when it is not listed.
    bool browseAndSelect(const std::string& name, std::optional<std::string> folder = std::nullopt);
    // The entries the list shows, in display order.
    std::vector<std::string> listedEntries() const;

    // One timer tick.
    void tick();
    // Ticks (a short pause between two, the operation running meanwhile)
    // until no operation runs. False when the bound was hit.
    bool runUntilIdle();
    // Ticks the same way until `done` holds or no operation runs.
    bool tickUntil(const std::function<bool()>& done);

    // Texts of the boxes raised so far, and forgets them.
    std::vector<std::string> takeBoxes();

    // The device's memory over the span of each element of `target`.
    bool deviceHolds(const dfu::DfuTarget& target) const;

    // Delivers a removal notice, as the system does when a device goes.
    void notifyRemoval();
    // Puts a device of `config` in the place of the attached one (same
    // interface path), as a board swapped between two ticks would be.
    void replaceDevice(sim::SimConfig config);

    // Calls `hook` before the device handles each control request (on the
    // thread that sends it).
    void onRequest(std::function<void(const usb::ControlSetup&)> hook);
    // Adds `fault` to the device when `phase` sends its first request of its
    // own (see drive::PhaseFaults); replaces any request hook.
    void injectWhenPhaseBegins(Phase phase, const sim::SimFault& fault);

    std::string operationLabel() const;
    std::string deviceLabel() const;
    bool browseEnabled() const;
    bool updateEnabled() const;
    int progress() const;
    // The image the running operation works on (0 when none runs).
    ImageHandle operationImage() const;

    UpdateDialog& dialog() { return *m_dialog; }
    sim::SimDevice& device() { return *m_device; }
    const std::shared_ptr<sim::SimDevice>& sharedDevice() const { return m_device; }
    sim::SimTransport& transport() { return *m_transport; }
    platform::ScriptedDeviceInterfaces& devices() { return *m_devices; }
    platform::ScriptedMessageBoxes& boxes() { return *m_boxes; }
    platform::ScriptedFolderChooser& chooser() { return *m_chooser; }
    platform::ScriptedFolderSearch& search() { return *m_search; }
    const std::string& folder() const { return m_folder.path(); }
    const std::string& devicePath() const { return m_path; }

private:
    TempFolder m_folder;
    std::vector<std::string> m_entries;
    std::shared_ptr<usb::VirtualClock> m_clock;
    std::shared_ptr<sim::SimTransport> m_transport;
    // A rig is a fresh program run: its own DFU library state (nothing learnt
    // about devices carries over), current on the rig's thread while it lives.
    dfu::Context m_context;
    dfu::ContextScope m_contextScope{m_context};
    std::optional<dfu::ScopedTransport> m_transportInstalled;
    std::shared_ptr<sim::SimDevice> m_device;
    std::string m_path;
    std::shared_ptr<platform::ScriptedDeviceInterfaces> m_devices;
    std::shared_ptr<platform::ScriptedMessageBoxes> m_boxes;
    std::shared_ptr<platform::ScriptedFolderChooser> m_chooser;
    std::shared_ptr<platform::ScriptedFolderSearch> m_search;
    std::unique_ptr<UpdateDialog> m_dialog;
};

// The lines the program logs while it lives (qInstallMessageHandler), by
// category; one at a time.
class LogCapture {
public:
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    LogCapture()
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    std::vector<std::string> take(const std::string& category)
    {
        std::vector<std::string> taken;
        for (const auto& [cat, text] : m_lines)
            if (cat == category)
                taken.push_back(text);
        m_lines.clear();
        return taken;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text)
    {
        if (s_lines)
            s_lines->emplace_back(context.category ? context.category : "", text.toStdString());
    }
    static inline std::vector<std::pair<std::string, std::string>>* s_lines = nullptr;
    std::vector<std::pair<std::string, std::string>> m_lines;
    QtMessageHandler m_previous = nullptr;
};

// Whether the file library still knows the image (false once released).
bool imageAlive(ImageHandle image);

} // namespace kivo::test

/*
 * Builds an UpdateDialog over a simulated device and scripted services, drives it tick by tick and
 * reads back its labels, boxes and the device's memory. Construction goes from the clock up to the
 * dialog; teardown first lets a running operation finish, then removes the dialog before the
 * transport it talks through. A test usually calls start, writes and selects a firmware file, then
 * ticks until idle, while a request hook on the device can watch the traffic or inject faults. The
 * transport and each device share one virtual clock.
 */
#include "dialog_rig.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "drive/dialog_driver.h"

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>

namespace kivo::test {

namespace {

// Generous bounds for the waiting loops: an update of the test files takes a
// few hundred ticks even on a loaded machine.
constexpr int kMaxTicks = 200000;
// With kMaxTicks the pauses alone come to 200000 x 100 us = 20 s before a wait gives up.
constexpr auto kTickPause = std::chrono::microseconds(100);

std::string toStd(const QString& text)
{
    return text.toStdString();
}

} // namespace

// Members are initialised in the header's declaration order, not in this list's order, so m_clock
// must stay declared before the transport and the device that receive it.
DialogRig::DialogRig(RigOptions options)
    : m_clock(std::make_shared<usb::VirtualClock>()), m_transport(std::make_shared<sim::SimTransport>(m_clock)),
      m_device(std::make_shared<sim::SimDevice>(options.config, m_clock)),
      m_devices(std::make_shared<platform::ScriptedDeviceInterfaces>()),
      m_boxes(std::make_shared<platform::ScriptedMessageBoxes>()),
      m_chooser(std::make_shared<platform::ScriptedFolderChooser>()),
      m_search(std::make_shared<platform::ScriptedFolderSearch>())
{
    m_transportInstalled.emplace(m_transport);
    // Without attachment m_path stays empty, but the device object still exists, so device() and
    // the destructor can use it.
    if (options.attached) {
        m_path = m_transport->attach(m_device);
        m_devices->setPresent(std::vector<platform::InterfaceEntry>{{m_path, false, options.description}});
    }
    m_dialog = std::make_unique<UpdateDialog>(platform::scriptedServices(m_devices, m_boxes, m_chooser, m_search));
}

// A hook set through onRequest stays with the old device and must be set again, and a reference
// obtained earlier from device() does not follow the swap.
void DialogRig::replaceDevice(sim::SimConfig config)
{
    m_transport->detach(m_device);
    m_device = std::make_shared<sim::SimDevice>(std::move(config), m_clock);
    m_path = m_transport->attach(m_device);
}

DialogRig::~DialogRig()
{
    // No operation may outlive its test: finish it (an idle dialog returns at once).
    runUntilIdle();
    m_dialog.reset();
    // Drops whatever the hook captured, since a test may hold the device through sharedDevice
    // beyond the rig's life.
    m_device->setRequestHook(nullptr);
    // Left to member destruction, this would happen only after the rig had let go of the device
    // and the services.
    m_transportInstalled.reset();
}

void DialogRig::start()
{
    m_dialog->OnInit();
}

std::string DialogRig::writeFirmware(const std::string& name, const dfu::DfuFileModel& model)
{
    const std::string path = drive::writeDfuFile(m_folder.file(name), model);
    listEntry(name);
    return path;
}

// Writing the same file name twice replaces its content but lists it once.
void DialogRig::listEntry(const std::string& name)
{
    for (const auto& entry : m_entries)
        if (entry == name)
            return;
    m_entries.push_back(name);
    m_search->setFolder(folder(), m_entries);
}

bool DialogRig::browseAndSelect(const std::string& name, std::optional<std::string> chosen)
{
    // The answer has to be in place before OnBrowse, which asks the chooser.
    m_chooser->setAnswer(chosen ? *chosen : folder());
    m_dialog->OnBrowse();
    return drive::selectListEntry(*m_dialog, name);
}

std::vector<std::string> DialogRig::listedEntries() const
{
    std::vector<std::string> entries;
    if (const QListWidget* list = m_dialog->fileList())
        for (int i = 0; i < list->count(); ++i)
            entries.push_back(toStd(list->item(i)->text()));
    return entries;
}

void DialogRig::tick()
{
    m_dialog->OnTimerTick(1);
}

bool DialogRig::runUntilIdle()
{
    return tickUntil([] { return false; });
}

// The ticker's result is inverted, so false means the bound was hit. True does not tell whether
// done held or the operation ended first; a caller that cares must check. Once the operation has
// ended, done is no longer called.
bool DialogRig::tickUntil(const std::function<bool()>& done)
{
    drive::DialogTicker ticker(*m_dialog,
                               {.pace = drive::Pace::WhileRunning, .maxTicks = kMaxTicks, .pause = kTickPause});
    return !ticker.runUntil([&] { return !m_dialog->isOperationRunning() || done(); });
}

std::vector<std::string> DialogRig::takeBoxes()
{
    std::vector<std::string> texts = m_boxes->texts();
    m_boxes->clear();
    return texts;
}

bool DialogRig::deviceHolds(const dfu::DfuTarget& target) const
{
    return drive::deviceHolds(*m_device, target.elements);
}

void DialogRig::notifyRemoval()
{
    m_devices->notify(platform::kDeviceRemoveComplete);
}

void DialogRig::onRequest(std::function<void(const usb::ControlSetup&)> hook)
{
    // The wrapper drops the second argument, which hooks of the rig do not receive.
    m_device->setRequestHook([hook = std::move(hook)](const usb::ControlSetup& setup, std::uint64_t) { hook(setup); });
}

void DialogRig::injectWhenPhaseBegins(Phase phase, const sim::SimFault& fault)
{
    // Shared ownership keeps the phase tracking alive as long as the hook, and lets the lambda be
    // copied as std::function requires.
    auto faults = std::make_shared<drive::PhaseFaults>(*m_device);
    faults->addWhen(phase, fault);
    onRequest([faults](const usb::ControlSetup& setup) { faults->observe(setup); });
}

std::string DialogRig::operationLabel() const
{
    return toStd(m_dialog->operationLabel()->text());
}

std::string DialogRig::deviceLabel() const
{
    return toStd(m_dialog->deviceLabel()->text());
}

bool DialogRig::browseEnabled() const
{
    return m_dialog->control(UpdateDialog::IDC_BROWSE)->isEnabled();
}

bool DialogRig::updateEnabled() const
{
    return m_dialog->control(UpdateDialog::IDC_UPDATE)->isEnabled();
}

int DialogRig::progress() const
{
    return m_dialog->progressBar()->value();
}

ImageHandle DialogRig::operationImage() const
{
    return m_dialog->operationImage();
}

// The alternate is read only as a probe and thrown away; handle 0 is rejected without asking the
// library.
bool imageAlive(ImageHandle image)
{
    std::uint8_t alternate = 0;
    return image != 0 && DFUFILE_GetImageAlternate(image, &alternate) == DFU_SUCCESS;
}

} // namespace kivo::test

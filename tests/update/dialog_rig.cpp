#include "dialog_rig.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kivo::test {

bool StartsPhase(Phase phase, const usb::ControlSetup& setup)
{
    constexpr std::uint8_t kOut = 0x21, kIn = 0xA1, kDnload = 1, kUpload = 2;
    switch (phase) {
    case Phase::Erase: return setup.requestType == kOut && setup.request == kDnload && setup.value == 0;
    case Phase::Program: return setup.requestType == kOut && setup.request == kDnload && setup.value >= 2;
    case Phase::ReadBack: return setup.requestType == kIn && setup.request == kUpload && setup.value >= 2;
    }
    return false;
}

namespace {

// Generous bounds for the waiting loops: an update of the test files takes a
// few hundred ticks even on a loaded machine.
constexpr int kMaxTicks = 200000;
constexpr auto kTickPause = std::chrono::microseconds(100);

std::string Text(const QString& text)
{
    return text.toStdString();
}

} // namespace

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

dfu::DfuTarget Target(std::uint8_t alternate, std::vector<dfu::DataBlock> elements)
{
    dfu::DfuTarget target;
    target.alternate = alternate;
    target.elements = std::move(elements);
    return target;
}

dfu::DataBlock Block(std::uint32_t address, std::uint32_t length, std::uint8_t seed)
{
    dfu::DataBlock block;
    block.address = address;
    std::vector<std::uint8_t> data(length);
    for (std::uint32_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    block.data = std::move(data);
    return block;
}

DialogRig::DialogRig(RigOptions options)
    : m_clock(std::make_shared<usb::VirtualClock>()), m_transport(std::make_shared<sim::SimTransport>(m_clock)),
      m_device(std::make_shared<sim::SimDevice>(options.config, m_clock)),
      m_devices(std::make_shared<platform::ScriptedDeviceInterfaces>()),
      m_boxes(std::make_shared<platform::ScriptedMessageBoxes>()),
      m_chooser(std::make_shared<platform::ScriptedFolderChooser>()),
      m_search(std::make_shared<platform::ScriptedFolderSearch>())
{
    m_transportInstalled.emplace(m_transport);
    if (options.attached) {
        m_path = m_transport->attach(m_device);
        m_devices->setPresent(std::vector<platform::InterfaceEntry>{{m_path, false, options.description}});
    }
    m_dialog = std::make_unique<UpdateDialog>(platform::scriptedServices(m_devices, m_boxes, m_chooser, m_search));
}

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
    m_device->setRequestHook(nullptr);
    m_transportInstalled.reset();
}

void DialogRig::start()
{
    m_dialog->OnInit();
}

std::string DialogRig::writeFirmware(const std::string& name, const dfu::DfuFileModel& model)
{
    const std::string path = folder() + "/" + name;
    const std::vector<std::uint8_t> bytes = dfu::writeDfu(model);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
    listEntry(name);
    return path;
}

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
    m_chooser->setAnswer(chosen ? *chosen : folder());
    m_dialog->OnBrowse();
    QListWidget* list = m_dialog->fileList();
    if (!list)
        return false;
    const QList<QListWidgetItem*> found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
    if (found.isEmpty())
        return false;
    {
        // The test calls the handler itself, once, whatever the list's signals do.
        const QSignalBlocker blocker(list);
        list->setCurrentItem(found.front());
    }
    m_dialog->OnFileSelected();
    return true;
}

std::vector<std::string> DialogRig::listedEntries() const
{
    std::vector<std::string> entries;
    if (const QListWidget* list = m_dialog->fileList())
        for (int i = 0; i < list->count(); ++i)
            entries.push_back(Text(list->item(i)->text()));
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

bool DialogRig::tickUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < kMaxTicks; ++i) {
        if (!m_dialog->isOperationRunning() || done())
            return true;
        tick();
        std::this_thread::sleep_for(kTickPause);
    }
    return false;
}

std::vector<std::string> DialogRig::takeBoxes()
{
    std::vector<std::string> texts = m_boxes->texts();
    m_boxes->clear();
    return texts;
}

bool DialogRig::deviceHolds(const dfu::DfuTarget& target) const
{
    for (const auto& element : target.elements)
        if (m_device->readMemory(element.address, static_cast<std::uint32_t>(element.data.size())) != element.data)
            return false;
    return true;
}

void DialogRig::notifyRemoval()
{
    m_devices->notify(platform::kDeviceRemoveComplete);
}

void DialogRig::onRequest(std::function<void(const usb::ControlSetup&)> hook)
{
    m_device->setRequestHook([hook = std::move(hook)](const usb::ControlSetup& setup, std::uint64_t) { hook(setup); });
}

std::string DialogRig::operationLabel() const
{
    return Text(m_dialog->operationLabel()->text());
}

std::string DialogRig::deviceLabel() const
{
    return Text(m_dialog->deviceLabel()->text());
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
    if (!m_dialog->isOperationRunning())
        return 0;
    OperationContext status{};
    DFUOPS_GetOperationStatus(m_dialog->runningOperation(), &status);
    return status.image;
}

bool ImageAlive(ImageHandle image)
{
    std::uint8_t alternate = 0;
    return image != 0 && DFUFILE_GetImageAlternate(image, &alternate) == DFU_SUCCESS;
}

} // namespace kivo::test

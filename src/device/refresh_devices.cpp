// Device discovery: which DFU interface is attached, and the reaction to the
// system's arrival and removal notices.
#include "dfulib/dfuops.h"
#include "dialog/update_dialog.h"
#include "update/update_texts.h"
#include "usb/interface_path.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstddef>

namespace texts = kivo::update_texts;

namespace {

// The description comes back in a 253-byte buffer with its terminating zero;
// a longer one does not fit and counts as a failed read.
constexpr std::size_t kMaxDescriptionLength = 252;

// The path is a zero-terminated text: anything after a zero byte is not part of it.
std::string pathText(const std::string& delivered)
{
    return delivered.substr(0, delivered.find('\0'));
}

} // namespace

// On Linux every device's DFU-class interfaces are listed, also the run-time
// interfaces of headsets, docks and boards that still run their application.
// Only DFU-mode interfaces are devices here: the list, the two-device rule
// and the update see nothing else. A run-time interface alone only explains,
// in the Device label of the no-device state, why nothing can be updated.
void UpdateDialog::RefreshDevices()
{
    auto interfaces = m_services.devices->present();
    bool runTimeOnly = false;
    if (interfaces) {
        const auto firstRunTime = std::stable_partition(interfaces->begin(), interfaces->end(),
                                                        [](const auto& entry) { return entry.dfuMode; });
        runTimeOnly = firstRunTime == interfaces->begin() && firstRunTime != interfaces->end();
        interfaces->erase(firstRunTime, interfaces->end());
        for (std::size_t i = 0; i < interfaces->size(); ++i) {
            const kivo::platform::InterfaceEntry& entry = (*interfaces)[i];
            if (i > 0) {
                MessageBox(texts::kTooManyDevices);
                CancelDialog(); // the refresh still runs to its end
            }
            // An empty path is what a size query that delivers no size leaves:
            // the interface went away meanwhile, as good as a failed detail query.
            const std::string path = pathText(entry.path);
            if (entry.detailFails || path.empty()) {
                m_deviceDescription = texts::kNoDevice;
                m_devicePresent = false;
                ShowDeviceIcon(m_iconNoDevice);
                m_browseButton->setEnabled(false);
                m_deviceLabel->setText(QString::fromLatin1(texts::kNoDevice));
                PushData();
                continue;
            }
            m_devicePath = kivo::usb::InterfacePath(path).upperText();
            if (entry.description && entry.description->size() <= kMaxDescriptionLength) {
                m_deviceDescription = *entry.description;
                // An empty description leaves nothing to show or update, as before.
                m_devicePresent = !m_deviceDescription.empty();
                ShowDeviceIcon(m_iconDevice);
                PushData();
            }
        }
    }
    if (runTimeOnly && !m_devicePresent)
        m_deviceLabel->setText(QString::fromLatin1(texts::kApplicationRunning));
    CheckDevice();
}

bool UpdateDialog::OnDeviceChange(std::uint32_t eventCode, const kivo::platform::DeviceChangeHeader* header)
{
    if (eventCode == kivo::platform::kDeviceRemoveComplete && !UpdateOutlivesRemoval()) {
        m_deviceDescription = texts::kNoDevice;
        m_devicePresent = false;
        ShowDeviceIcon(m_iconNoDevice);
        m_progress->setValue(0);
        m_browseButton->setEnabled(false);
        m_deviceLabel->setText(QString::fromLatin1(texts::kNoDevice));
        m_operationLabel->setText(texts::kIdleLabel);
        ForgetRefusal();
        // An update whose device has gone is stopped, and the user told: a
        // board pulled out mid-update is half-written and needs another run.
        const bool updateStopped = m_operation.running();
        const kivo::sequence::Phase phase = m_operation.phase();
        const kivo::dfu::Failure failure{DfuFailureKind::Unplugged};
        StopRunningOperation();
        PushData();
        if (updateStopped)
            ReportOperationFailure(phase, failure); // "Error: Device disconnected!"
        RefreshDevices();
    }
    if (eventCode == kivo::platform::kDeviceArrival && header != nullptr &&
        header->deviceType == kivo::platform::kDeviceTypeInterface)
        RefreshDevices();
    RefreshDevices();
    return true;
}

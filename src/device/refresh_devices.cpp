// Device discovery: which DFU interface is attached, and the reaction to the
// system's arrival and removal notices.
#include "dialog/update_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cstddef>

namespace {

// The description comes back in a 253-byte buffer with its terminating zero;
// a longer one does not fit and counts as a failed read.
constexpr std::size_t kMaxDescriptionLength = 252;

// The path is a zero-terminated text: anything after a zero byte is not part of it.
std::string pathText(const std::string& delivered)
{
    return delivered.substr(0, delivered.find('\0'));
}

std::string toUpperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

void UpdateDialog::RefreshDevices()
{
    const auto interfaces = m_services.devices->present();
    if (interfaces) {
        for (std::size_t i = 0; i < interfaces->size(); ++i) {
            const kivo::platform::InterfaceEntry& entry = (*interfaces)[i];
            if (i > 0) {
                MessageBox("To many devices connected\n\rTerminate application");
                CancelDialog(); // the refresh still runs to its end
            }
            // An empty path is what a size query that delivers no size leaves:
            // the interface went away meanwhile, as good as a failed detail query.
            const std::string path = pathText(entry.path);
            if (entry.detailFails || path.empty()) {
                m_deviceDescription = "No device";
                ShowDeviceIcon(m_iconNoDevice);
                m_browseButton->setEnabled(false);
                m_deviceLabel->setText(QStringLiteral("No device"));
                PushData();
                continue;
            }
            m_devicePath = toUpperAscii(path);
            if (entry.description && entry.description->size() <= kMaxDescriptionLength) {
                m_deviceDescription = *entry.description;
                ShowDeviceIcon(m_iconDevice);
                PushData();
            }
        }
    }
    CheckDevice();
}

bool UpdateDialog::OnDeviceChange(std::uint32_t eventCode, const kivo::platform::DeviceChangeHeader* header)
{
    if (eventCode == kivo::platform::kDeviceRemoveComplete && !UpdateOutlivesRemoval()) {
        m_deviceDescription = "No device";
        ShowDeviceIcon(m_iconNoDevice);
        m_progress->setValue(0);
        m_browseButton->setEnabled(false);
        m_deviceLabel->setText(QStringLiteral("No device"));
        m_operationLabel->setText(QStringLiteral(" "));
        // An update whose device has gone is stopped, and the user told: a
        // board pulled out mid-update is half-written and needs another run.
        const bool updateStopped = m_operation != 0;
        StopRunningOperation();
        PushData();
        if (updateStopped)
            MessageBox("Error: Device disconnected!");
        RefreshDevices();
    }
    if (eventCode == kivo::platform::kDeviceArrival && header != nullptr &&
        header->deviceType == kivo::platform::kDeviceTypeInterface)
        RefreshDevices();
    RefreshDevices();
    return true;
}

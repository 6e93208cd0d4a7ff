// The Update command: the device and file-name checks, and the start of the
// update sequence (capability check, image scan, filters, the erase).

#include "dialog/update_dialog.h"

#include "update/update_texts.h"

#include <QLabel>
#include <QProgressBar>

namespace texts = kivo::update_texts;
using kivo::sequence::Problem;

void UpdateDialog::OnUpdate()
{
    // The button stays enabled during an update; a press then must not
    // touch the running operation or the images it uses.
    if (m_operation.running())
        return;

    if (!m_devicePresent) {
        MessageBox(texts::kNoDevice);
        SetStatus(texts::kNoDeviceStatus);
        return;
    }
    if (m_filePath.find(m_deviceName) != std::string::npos)
        StartUpgrade();
    else
        MessageBox(texts::kWrongFileType);
}

void UpdateDialog::StartUpgrade()
{
    kivo::sequence::Request request;
    request.devicePath = m_devicePath;
    request.mapping = m_mapping;
    request.filePath = m_filePath;
    request.alternate = 0;
    request.verify = m_verify != 0;

    // Nothing reaches the device unless every check passed: what the device
    // cannot do, a file without an image for it, data that could not be
    // programmed are refused while the device is untouched.
    switch (m_operation.start(request)) {
    case Problem::None: m_operationLabel->setText(texts::kErasing); return;
    case Problem::CannotDownload: ReportLaunchRefused(texts::kCannotDownload); return;
    case Problem::CannotReadBack: ReportLaunchRefused(texts::kCannotReadBack); return;
    case Problem::FileUnreadable:
    case Problem::NoImage:
        SetStatus(texts::kNoImageForTarget);
        MessageBox(texts::kNoImageForTarget);
        return;
    case Problem::OutsideMemory: ReportLaunchRefused(texts::kOutsideMemory); return;
    default: ReportLaunchRefused(""); return;
    }
}

void UpdateDialog::ReportLaunchRefused(const std::string& detail)
{
    m_operationLabel->setText(texts::kIdleLabel);
    m_progress->setValue(0);
    SetStatus(texts::kLaunchError);
    MessageBox(std::string(texts::kLaunchError) + detail);
}

// The Update command: the device and file-name checks, the image scan shared
// with the read-back, and the launch of the erase that starts an update.

#include "dialog/update_dialog.h"

#include "dfulib/capabilities.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "sequence/image_scan.h"
#include "update/launch_support.h"
#include "update/update_texts.h"

#include <QLabel>

namespace texts = kivo::update_texts;
using kivo::update::ReleaseImage;

void UpdateDialog::OnUpdate()
{
    // The button stays enabled during an update; a press then must not
    // touch the running operation or the images it uses.
    if (m_operation != 0)
        return;

    if (m_deviceDescription.empty() || m_deviceDescription == texts::kNoDevice) {
        MessageBox(texts::kNoDevice);
        SetStatus(texts::kNoDeviceStatus);
        return;
    }
    if (m_filePath.find(m_deviceName) != std::string::npos)
        StartUpgrade();
    else
        MessageBox(texts::kWrongFileType);
}

ImageHandle UpdateDialog::FindAlternateZeroImage(const std::string& path, bool* opened)
{
    kivo::sequence::ScannedImage scanned = kivo::sequence::FindImageForAlternate(path, 0);
    *opened = scanned.opened;
    return scanned.image.release();
}

void UpdateDialog::StartUpgrade()
{
    // What the device cannot do is refused before anything is erased.
    switch (kivo::dfu::updateRefusal(m_devicePath, m_verify != 0)) {
    case kivo::dfu::UpdateRefusal::CannotDownload:
        kivo::update::ReportLaunchRefused(*this, texts::kCannotDownload);
        return;
    case kivo::dfu::UpdateRefusal::CannotReadBack:
        kivo::update::ReportLaunchRefused(*this, texts::kCannotReadBack);
        return;
    case kivo::dfu::UpdateRefusal::None:
        break;
    }

    bool opened = false;
    ImageHandle selected = FindAlternateZeroImage(m_filePath, &opened);
    if (selected == 0) {
        SetStatus(texts::kNoImageForTarget);
        MessageBox(texts::kNoImageForTarget);
        return;
    }

    OperationContext record;
    const bool recordMade = kivo::update::MakeLaunchRecord(m_devicePath, DFU_OP_ERASE, &record);
    m_operationLabel->setText(texts::kErasing);
    record.dontSendFF = 1;

    ReleaseImage(&m_sourceImage);
    // The programming copy is taken before either image is filtered.
    const bool copied = DFUFILE_DuplicateImage(selected, &m_sourceImage) == DFU_SUCCESS;
    const DfuStatus programFilter = DFUFILE_FilterImageForOperation(m_sourceImage, m_mapping, DFU_OP_DOWNLOAD, 1);
    const DfuStatus eraseFilter = DFUFILE_FilterImageForOperation(selected, m_mapping, DFU_OP_ERASE, 1);
    record.image = selected;

    // Nothing is erased unless the programming image is ready too: an erase
    // whose programming then cannot start leaves a blank device.
    const bool ready = recordMade && copied && programFilter == DFU_SUCCESS && eraseFilter == DFU_SUCCESS;
    if (ready && DFUOPS_LaunchOperation(&record, &m_operation) == DFU_SUCCESS)
        return;

    m_operation = 0;
    ReleaseImage(&selected);
    ReleaseImage(&m_sourceImage);
    const bool outsideMemory = programFilter == DFU_ERROR_MEMORY || eraseFilter == DFU_ERROR_MEMORY;
    kivo::update::ReportLaunchRefused(*this, outsideMemory ? texts::kOutsideMemory : "");
}

#include "update/launch_support.h"

#include "dfulib/dfufile.h"
#include "dialog/update_dialog.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QProgressBar>

#include <cstring>

namespace kivo::update {

bool MakeLaunchRecord(const std::string& devicePath, std::int32_t operation, OperationContext* record)
{
    std::memset(record, 0, sizeof *record);
    if (devicePath.size() >= sizeof record->devicePath)
        return false;
    std::memcpy(record->devicePath, devicePath.c_str(), devicePath.size() + 1);
    record->dfuGuid = DfuInterfaceGuid;
    record->appGuid = AppModeGuid;
    record->operation = operation;
    return true;
}

void ReleaseImage(ImageHandle* image)
{
    if (*image == 0)
        return;
    DFUFILE_DestroyImage(image);
    *image = 0;
}

void ReportLaunchRefused(UpdateDialog& dialog, const std::string& detail)
{
    dialog.m_operationLabel->setText(update_texts::kIdleLabel);
    dialog.m_progress->setValue(0);
    dialog.SetStatus(update_texts::kLaunchError);
    dialog.MessageBox(std::string(update_texts::kLaunchError) + detail);
}

} // namespace kivo::update

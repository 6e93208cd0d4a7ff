/*
 * Small helpers around launching an update: filling the launch record, releasing a loaded image
 * and showing a refused launch in the dialog.
 */
#include "update/launch_support.h"

#include "dfulib/dfufile.h"
#include "dialog/update_dialog.h"
#include "sequence/update_sequence.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QProgressBar>

namespace kivo::update {

bool MakeLaunchRecord(const std::string& devicePath, std::int32_t operation, OperationContext* record)
{
    return sequence::MakeLaunchRecord(devicePath, operation, record);
}

void ReleaseImage(ImageHandle* image)
{
    // Zero means no image is held; the handle is zeroed after destruction, so a repeated call does
    // nothing.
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

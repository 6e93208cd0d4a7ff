// The operation monitor: every timer tick polls the running operation, moves
// the progress bar, chains erase into programming and programming into the
// read-back, reports the end, and then refreshes the device.
//
// Every message box here is raised after m_operation has been cleared, so a
// tick that runs while the box is open polls nothing.

#include "dialog/update_dialog.h"

#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "platform/diagnostics.h"
#include "update/failure_text.h"
#include "update/launch_support.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <cctype>

namespace texts = kivo::update_texts;
using kivo::update::ReleaseImage;

namespace {

constexpr int kFinished = 100;

// A failed operation: stop it, release the images of its phase, tell the user.
void HandleOperationError(UpdateDialog& dialog, OperationContext& status)
{
    DFUOPS_StopOperation(dialog.m_operation, &status);
    if (status.operation == DFU_OP_DOWNLOAD)
        dialog.m_sourceImage = 0; // the operation's own image, released below
    else if (status.operation == DFU_OP_UPLOAD)
        ReleaseImage(&dialog.m_sourceImage);
    // After a failed erase the prepared programming image stays for the next
    // Update, which replaces it.
    dialog.m_operation = 0;
    ReleaseImage(&status.image);
    dialog.ReportOperationFailure(status);
    dialog.m_progress->setValue(0);
    dialog.RefreshDevices();
}

// The erase finished: relaunch the same record as programming with the
// prepared image.
void StartProgramming(UpdateDialog& dialog, OperationContext& status)
{
    DFUOPS_StopOperation(dialog.m_operation, &status);
    ReleaseImage(&status.image);
    dialog.m_operationLabel->setText(texts::kProgramming);
    status.operation = DFU_OP_DOWNLOAD;
    status.image = dialog.m_sourceImage;
    if (DFUOPS_LaunchOperation(&status, &dialog.m_operation) == DFU_SUCCESS)
        return;
    dialog.m_operation = 0;
    ReleaseImage(&dialog.m_sourceImage);
    kivo::update::ReportLaunchRefused(dialog, texts::kErasedNotProgrammed);
}

// Programming finished with success.
void FinishProgramming(UpdateDialog& dialog, OperationContext& status)
{
    dialog.m_operationLabel->setText(texts::kUpdateSuccessful);
    // status.image is m_sourceImage: released once, through the status copy.
    dialog.m_sourceImage = 0;
    ReleaseImage(&status.image);
    if (dialog.m_verify == 0) {
        dialog.MessageBox(texts::kFinishedNoVerify);
        return;
    }
    dialog.StartVerify();
    if (dialog.m_operation != 0) {
        dialog.m_operationLabel->setText(texts::kVerify);
    } else {
        // StartVerify has told why nothing is read back; the label must not
        // claim a verification that does not run.
        dialog.m_operationLabel->setText(texts::kIdleLabel);
        dialog.m_progress->setValue(0);
    }
}

void HandleOperationFinished(UpdateDialog& dialog, OperationContext& status)
{
    if (status.operation == DFU_OP_ERASE) {
        StartProgramming(dialog, status);
        return;
    }
    DFUOPS_StopOperation(dialog.m_operation, &status);
    dialog.m_operation = 0;
    if (status.operation == DFU_OP_DOWNLOAD) {
        FinishProgramming(dialog, status);
    } else if (status.operation == DFU_OP_UPLOAD) {
        dialog.CompareImages(status.image);
        ReleaseImage(&status.image);
    }
}

} // namespace

void UpdateDialog::OnTimerTick(int /*timerId*/)
{
    if (m_operation != 0) {
        OperationContext status{};
        DFUOPS_GetOperationStatus(m_operation, &status);
        m_progress->setValue(std::min<int>(status.percent, kFinished));
        if (status.errorCode != DFU_SUCCESS)
            HandleOperationError(*this, status);
        else if (status.percent == kFinished)
            HandleOperationFinished(*this, status);
    }
    RefreshDevices();
}

void UpdateDialog::ReportOperationFailure(const OperationContext& status)
{
    const kivo::update::OperationFailure failure = kivo::update::FailureOf(status);
    qCWarning(kivoUpdateLog).noquote()
        << QString::fromStdString(kivo::update::FailureLogLine(failure, DeviceIdentity()));
    MessageBox(kivo::update::FailureBoxText(failure));
}

void UpdateDialog::StopRunningOperation()
{
    if (m_operation == 0)
        return;
    OperationContext status{};
    DFUOPS_StopOperation(m_operation, &status);
    m_operation = 0;
    // During programming the operation's image is m_sourceImage itself.
    if (status.image != m_sourceImage)
        ReleaseImage(&status.image);
    ReleaseImage(&m_sourceImage);
}

bool UpdateDialog::UpdateOutlivesRemoval()
{
    if (m_operation == 0)
        return false;
    // When the list cannot be had the update goes on: were its device really
    // gone, the operation would report it and the monitor stop it.
    const auto interfaces = m_services.devices->present();
    if (!interfaces)
        return true;
    const auto samePath = [this](const std::string& path) {
        return path.size() == m_devicePath.size() &&
               std::equal(path.begin(), path.end(), m_devicePath.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
               });
    };
    return std::any_of(interfaces->begin(), interfaces->end(),
                       [&](const auto& entry) { return !entry.detailFails && samePath(entry.path); });
}

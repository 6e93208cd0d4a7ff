// The operation monitor: every timer tick polls the update sequence once,
// moves the progress bar and turns what the sequence reports (a phase
// started or finished, a failure, the comparison) into the labels and boxes,
// and then refreshes the device.
//
// The sequence has done all its work for a poll before any of its events is
// shown: when a box opens, a failed or finished sequence has already ended,
// so a tick that runs while the box is open polls nothing.

#include "dialog/update_dialog.h"

#include "platform/diagnostics.h"
#include "update/failure_text.h"
#include "update/update_texts.h"
#include "usb/interface_path.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace texts = kivo::update_texts;
using kivo::sequence::Event;
using kivo::sequence::Phase;
using kivo::sequence::Problem;

namespace {

constexpr int kFinished = 100;

} // namespace

void UpdateDialog::OnTimerTick(int /*timerId*/)
{
    for (const Event& event : m_operation.poll())
        OnSequenceEvent(event);
    RefreshDevices();
}

void UpdateDialog::OnSequenceEvent(const Event& event)
{
    switch (event.kind) {
    case Event::Kind::Progress: m_progress->setValue(std::min<int>(event.percent, kFinished)); return;
    case Event::Kind::PhaseStarted:
        if (event.phase == Phase::Program)
            m_operationLabel->setText(texts::kProgramming);
        else if (event.phase == Phase::ReadBack)
            StartVerify(event);
        return;
    case Event::Kind::PhaseFinished:
        if (event.phase != Phase::Program)
            return;
        m_operationLabel->setText(texts::kUpdateSuccessful);
        // Verify was taken when Update started: a click on it since then
        // applies to the next update, so the box follows what this one does.
        if (!m_operation.verifies())
            MessageBox(texts::kFinishedNoVerify);
        return;
    case Event::Kind::Failed:
        if (event.problem == Problem::DeviceFailed) {
            // The bar shows how far the phase came while the box tells why it ended.
            m_progress->setValue(std::min<int>(event.percent, kFinished));
            ReportOperationFailure(event.phase, event.failure);
            m_progress->setValue(0);
            RefreshDevices();
        } else if (event.phase == Phase::Program) {
            ReportLaunchRefused(texts::kErasedNotProgrammed);
        } else if (event.phase == Phase::ReadBack) {
            StartVerify(event);
        }
        return;
    case Event::Kind::Compared: CompareImages(event.comparison); return;
    case Event::Kind::Stopped: return;
    }
}

void UpdateDialog::ReportOperationFailure(kivo::sequence::Phase phase, const kivo::dfu::Failure& failure)
{
    qCWarning(kivoUpdateLog).noquote() << QString::fromStdString(
        kivo::update::failureLogLine(phase, failure, DeviceIdentity()));
    MessageBox(kivo::update::failureBoxText(phase, failure));
}

void UpdateDialog::StopRunningOperation()
{
    m_operation.stop();
}

bool UpdateDialog::UpdateOutlivesRemoval()
{
    if (!m_operation.running())
        return false;
    // When the list cannot be had the update goes on: were its device really
    // gone, the operation would report it and the monitor stop it.
    const auto interfaces = m_services.devices->present();
    if (!interfaces)
        return true;
    const kivo::usb::InterfacePath device(m_devicePath);
    return std::any_of(interfaces->begin(), interfaces->end(), [&](const auto& entry) {
        return !entry.detailFails && kivo::usb::InterfacePath(entry.path) == device;
    });
}

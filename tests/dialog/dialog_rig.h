// A dialog on scripted services, and what the tests look at.
#pragma once

#include "dialog/update_dialog.h"
#include "platform/scripted_services.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

#include <memory>
#include <string>
#include <vector>

namespace dialog_test {

using kivo::platform::InterfaceEntry;

inline const std::string kDfuGuidLower = "#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
// The box shown while more than one DFU device is attached.
inline const std::string kTooMany = "To many devices connected\n\rTerminate application";

inline InterfaceEntry dfuInterface(const std::string& port, std::optional<std::string> description = "Board")
{
    return {"usb-1-" + port + ":1.0" + kDfuGuidLower, false, std::move(description)};
}

// A run-time interface: a device that still runs its application.
inline InterfaceEntry runTimeInterface(const std::string& port, std::optional<std::string> description = "Headset")
{
    return {"usb-1-" + port + ":1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}", false, std::move(description), false};
}

struct Rig {
    std::shared_ptr<kivo::platform::ScriptedDeviceInterfaces> devices =
        std::make_shared<kivo::platform::ScriptedDeviceInterfaces>();
    std::shared_ptr<kivo::platform::ScriptedMessageBoxes> boxes =
        std::make_shared<kivo::platform::ScriptedMessageBoxes>();
    std::unique_ptr<UpdateDialog> dialog =
        std::make_unique<UpdateDialog>(kivo::platform::scriptedServices(devices, boxes));
    // How the dialog's runs ended, in order (QDialog::Accepted or Rejected).
    std::vector<int> endings;

    Rig()
    {
        QObject::connect(dialog.get(), &QDialog::finished, [this](int result) { endings.push_back(result); });
    }

    // The run's own initialisation, as showing the dialog triggers it.
    void init() { dialog->OnInit(); }

    QString text(int id) const
    {
        if (auto* label = qobject_cast<QLabel*>(dialog->control(id)))
            return label->text();
        return qobject_cast<QLineEdit*>(dialog->control(id))->text();
    }
    bool enabled(int id) const { return dialog->control(id)->isEnabled(); }
    int progress() const { return qobject_cast<QProgressBar*>(dialog->control(UpdateDialog::IDC_PROGRESS))->value(); }
    bool verifyTicked() const
    {
        return qobject_cast<QCheckBox*>(dialog->control(UpdateDialog::IDC_VERIFY))->isChecked();
    }

    QImage shownIcon() const
    {
        return qobject_cast<QLabel*>(dialog->control(UpdateDialog::IDC_DEVICE_ICON))->pixmap().toImage();
    }
    static QImage image(const QIcon& icon)
    {
        const int size = QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
        return icon.pixmap(QSize(size, size)).toImage();
    }
    bool showsDeviceIcon() const { return shownIcon() == image(dialog->deviceIcon()); }
    bool showsNoDeviceIcon() const { return shownIcon() == image(dialog->noDeviceIcon()); }

    // Lets queued work (the dialog's end) run; no waiting on the clock.
    // Only posted events, never timers, so no tick sneaks in.
    static void settle() { QCoreApplication::sendPostedEvents(); }
    bool cancelled() const { return endings == std::vector<int>{QDialog::Rejected}; }
};

inline std::string applicationTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

} // namespace dialog_test

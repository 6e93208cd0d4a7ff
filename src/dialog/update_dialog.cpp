// The dialog's spine: construction, initialisation, the bound fields, the
// two ways of reporting, and how the dialog ends.
#include "dialog/update_dialog.h"

#include "update/update_texts.h"

#include "platform/display_text.h"
#include "platform/system_services.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <algorithm>

// The icons live in the dialog library; a static library's resources must be
// registered by hand (outside any namespace), once.
static void registerDialogResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace {

using kivo::platform::textForDisplay;
namespace texts = kivo::update_texts;

constexpr int kTimerId = 1;
constexpr int kTimerPeriodMs = 300;

// The system's standard icon size, in pixels.
int standardIconSize()
{
    return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
}

// Icons 128 (the application), 129 (device present) and 130 (no device),
// each stored as 16 x 16 and 32 x 32 images.
QIcon loadIcon(int number)
{
    const char* name = number == 128 ? "app" : number == 129 ? "device" : "no_device";
    QIcon icon;
    for (const int size : {16, 32})
        icon.addFile(QStringLiteral(":/icons/%1_%2.png").arg(QLatin1String(name)).arg(size), QSize(size, size));
    return icon;
}

kivo::platform::DialogServices withSystemDefaults(kivo::platform::DialogServices services)
{
    if (services.devices && services.folderChooser && services.folderSearch && services.messageBoxes)
        return services;
    const auto system = kivo::platform::makeSystemServices();
    if (!services.devices)
        services.devices = system.devices;
    if (!services.folderChooser)
        services.folderChooser = system.folderChooser;
    if (!services.folderSearch)
        services.folderSearch = system.folderSearch;
    if (!services.messageBoxes)
        services.messageBoxes = system.messageBoxes;
    return services;
}

} // namespace

UpdateDialog::UpdateDialog(kivo::platform::DialogServices services)
    : QDialog(nullptr), m_services(withSystemDefaults(std::move(services)))
{
    registerDialogResources();
    BuildLayout();
    m_appIcon = loadIcon(128);
}

UpdateDialog::~UpdateDialog()
{
    m_services.devices->setNoticeHandler({});
    // Whatever ended the dialog, an operation still running is stopped
    // rather than left writing to the device while the program goes away.
    if (m_operation.running())
        StopRunningOperation();
}

bool UpdateDialog::OnInit()
{
    m_initialised = true;
    PushData();

    setWindowIcon(m_appIcon); // Qt takes the large and the small image from the one icon

    m_iconDevice = loadIcon(129);
    m_iconNoDevice = loadIcon(130);

    m_iconCtrl = static_cast<QLabel*>(control(IDC_DEVICE_ICON));
    ShowDeviceIcon(m_iconNoDevice);

    m_services.devices->setNoticeHandler(
        [this](std::uint32_t eventCode, const kivo::platform::DeviceChangeHeader* header) {
            OnDeviceChange(eventCode, header);
        });

    m_updateButton->setEnabled(false);
    m_browseButton->setEnabled(false);

    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerPeriodMs);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimerTick(kTimerId); });
    m_timer->start();

    m_operationLabel = static_cast<QLabel*>(control(IDC_OPERATION));
    m_operationLabel->setText(texts::kIdleLabel);
    m_deviceLabel = static_cast<QLabel*>(control(IDC_DEVICE));
    m_deviceLabel->setText(QString::fromLatin1(texts::kNoDevice));
    m_deviceDescription = texts::kNoDevice;
    m_devicePresent = false;
    m_fileLabel = static_cast<QLabel*>(control(IDC_FILE_NAME));
    m_fileLabel->setText(QString());

    RefreshDevices();

    m_verify = 1;
    m_verifyBox->setChecked(true);
    return true;
}

void UpdateDialog::PushData()
{
    if (!m_progress)
        m_progress = static_cast<QProgressBar*>(control(IDC_PROGRESS));
    m_descriptionEdit->setText(textForDisplay(m_deviceDescription));
    m_statusEdit->setText(textForDisplay(m_status));
    m_verifyBox->setChecked(m_verify != 0);
}

void UpdateDialog::SetStatus(const std::string& text)
{
    m_status = text;
    PushData();
}

void UpdateDialog::OnVerifyToggled()
{
    m_verify = m_verify == 0 ? 1 : 0;
}

void UpdateDialog::CancelDialog()
{
    if (m_ending)
        return;
    m_ending = true;
    // Nothing more is polled: the program is ending, and a tick could only
    // raise further boxes (the too-many-devices box above all) meanwhile.
    if (m_timer)
        m_timer->stop();
    FinishEnding();
}

void UpdateDialog::FinishEnding()
{
    // Queued, so that a handler that ends the dialog runs on to its own end
    // and the window closes once control is back in the event loop. Not from
    // inside an open box: the box's own event loop would run it, and when
    // that happens during start-up (before the dialog's modal loop runs) the
    // dialog would hide without ever ending. MessageBox queues it again once
    // the last box has closed.
    if (m_endQueued)
        return;
    m_endQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_endQueued = false;
            if (m_openBoxTexts.empty() && !m_ended) {
                m_ended = true;
                QDialog::reject();
            }
        },
        Qt::QueuedConnection);
}

void UpdateDialog::MessageBox(const std::string& text)
{
    if (std::find(m_openBoxTexts.begin(), m_openBoxTexts.end(), text) != m_openBoxTexts.end())
        return;
    if (m_askingToLeave) {
        if (std::find(m_heldBoxTexts.begin(), m_heldBoxTexts.end(), text) == m_heldBoxTexts.end())
            m_heldBoxTexts.push_back(text);
        return;
    }
    m_openBoxTexts.push_back(text);
    m_services.messageBoxes->show(ApplicationTitle(), text);
    m_openBoxTexts.pop_back();
    if (m_ending && m_openBoxTexts.empty())
        FinishEnding();
}

std::string UpdateDialog::ApplicationTitle() const
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

void UpdateDialog::ShowDeviceIcon(const QIcon& icon)
{
    const int size = standardIconSize();
    m_iconCtrl->setPixmap(icon.pixmap(QSize(size, size)));
}

QIcon UpdateDialog::OnQueryDragIcon() const
{
    return m_appIcon;
}

QPoint UpdateDialog::centredIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight)
{
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

// Only ever called from paintEvent: it paints on the dialog itself.
void UpdateDialog::OnPaint()
{
    if (!isMinimized())
        return; // the controls paint themselves
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int size = standardIconSize();
    const QPoint at = centredIconPosition(width(), height(), size, size);
    m_appIcon.paint(&painter, QRect(at, QSize(size, size)));
}

void UpdateDialog::paintEvent(QPaintEvent*)
{
    OnPaint();
}

void UpdateDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (m_initialised)
        return;
    if (OnInit())
        m_exitButton->setFocus(Qt::OtherFocusReason); // the first control in tab order
}

bool UpdateDialog::ConfirmLeaving()
{
    if (!m_operation.running())
        return true;
    // Ticks go on while the question is open and may end the update; the
    // boxes it raises meanwhile wait until the question is answered.
    m_askingToLeave = true;
    const bool leave = m_services.messageBoxes->askYesNo(ApplicationTitle(), texts::kLeaveDuringOperation);
    m_askingToLeave = false;
    std::vector<std::string> held;
    held.swap(m_heldBoxTexts);
    for (const std::string& text : held)
        MessageBox(text);
    if (!leave)
        return false;
    if (m_operation.running())
        StopRunningOperation();
    return true;
}

void UpdateDialog::reject()
{
    if (m_ending || !ConfirmLeaving())
        return;
    CancelDialog();
}

void UpdateDialog::accept()
{
    if (m_ending || !ConfirmLeaving())
        return;
    m_ending = true;
    m_ended = true; // no queued end may follow this one
    QDialog::accept();
}

void UpdateDialog::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QDialog::keyPressEvent(event); // Escape reaches reject() here
        return;
    }
    // A focused push button takes Enter itself; anything else ends the dialog.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        if (button->isEnabled())
            button->click();
        return;
    }
    accept();
}

void UpdateDialog::closeEvent(QCloseEvent* event)
{
    // The close box ends the dialog only through reject(), which may ask.
    event->ignore();
    reject();
}

/*
 * Connects the dialog to Qt's widgets and the USB transport. Interface lists are fetched from the
 * transport on request, while hotplug events are queued to the thread that made the services and
 * handed to the notice handler there. Texts for the screen pass through textForDisplay(), and file
 * names cross between bytes and QString by QFile's encoding.
 */
#include "platform/system_services.h"

#include "dfulib/dfu_backend.h"
#include "platform/display_text.h"
#include "platform/name_pattern.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QObject>

#include <mutex>

namespace kivo::platform {

namespace {

// The longest path accepted as readable: 259 bytes pass, 260 set detailFails. Such an entry stays
// in the list.
constexpr std::size_t kMaxInterfacePathLength = 259;

// Puts a new box above the modal window now open; with none open the result is null and the box
// has no parent.
QWidget* modalParent()
{
    return QApplication::activeModalWidget();
}

} // namespace

// Carries hotplug events from the transport's thread to the thread that
// made the services. `receiver` is cleared (under the lock) before it is
// deleted, so a late event from the transport finds nothing to post to;
// events already posted die with the receiver.
struct TransportDeviceInterfaces::Relay {
    std::mutex lock;
    QObject* receiver = nullptr;
};

// The receiver belongs to the thread that runs this constructor, and that thread needs a running
// event loop for notices to arrive.
TransportDeviceInterfaces::TransportDeviceInterfaces() : m_relay(std::make_shared<Relay>())
{
    m_relay->receiver = new QObject;
}

// The order matters: first stop new events, then clear the receiver under the lock, which waits
// for a post in progress, and only then delete it. Destroy this object on the receiver's thread,
// so that no queued call is running meanwhile.
TransportDeviceInterfaces::~TransportDeviceInterfaces()
{
    if (m_noticeSource)
        m_noticeSource->setHotplugHandler({});
    QObject* receiver = nullptr;
    {
        std::lock_guard guard(m_relay->lock);
        receiver = m_relay->receiver;
        m_relay->receiver = nullptr;
    }
    delete receiver;
}

InterfaceEntry TransportDeviceInterfaces::toEntry(const usb::DfuInterfaceInfo& info)
{
    InterfaceEntry entry;
    entry.path = info.path;
    entry.detailFails = info.path.empty() || info.path.size() > kMaxInterfacePathLength;
    entry.description = info.description;
    entry.dfuMode = info.dfuMode;
    return entry;
}

std::optional<std::vector<InterfaceEntry>> TransportDeviceInterfaces::present()
{
    // No transport gives nullopt, which differs from an empty list: a transport with no interfaces
    // present.
    const auto transport = DFU_Transport();
    if (!transport)
        return std::nullopt;
    std::vector<InterfaceEntry> entries;
    for (const auto& info : transport->enumerateDfuInterfaces())
        entries.push_back(toEntry(info));
    return entries;
}

void TransportDeviceInterfaces::setNoticeHandler(NoticeHandler handler)
{
    // The old source is detached first, so setting a handler again never leaves two registrations
    // behind.
    if (m_noticeSource) {
        m_noticeSource->setHotplugHandler({});
        m_noticeSource.reset();
    }
    // Set and called on the receiver's thread, so it needs no lock. An event already queued goes
    // to the handler in place when it runs, or is dropped if there is none.
    m_handler = std::move(handler);
    if (!m_handler)
        return;
    // Kept so that the handler is later removed from the same transport it was given to.
    m_noticeSource = DFU_Transport();
    if (!m_noticeSource)
        return;
    // A weak pointer, so a handler still held by the transport does not keep the relay alive.
    std::weak_ptr<Relay> weakRelay = m_relay;
    m_noticeSource->setHotplugHandler([this, weakRelay](const usb::HotplugEvent& event) {
        const auto relay = weakRelay.lock();
        if (!relay)
            return;
        // Held while posting too, so the receiver cannot be deleted between the check and the
        // post.
        std::lock_guard guard(relay->lock);
        if (!relay->receiver)
            return;
        // Runs on the receiver's thread; the receiver lives no longer than
        // this object, so `this` is valid there.
        QMetaObject::invokeMethod(
            relay->receiver,
            [this, event] {
                if (!m_handler)
                    return;
                DeviceChangeHeader header;
                // An arrival without a DFU interface is still reported, but with device type 0. A
                // removal carries type 0 in every case.
                if (event.arrived) {
                    header.deviceType = event.hasDfuInterface ? kDeviceTypeInterface : 0;
                    m_handler(kDeviceArrival, &header);
                } else {
                    m_handler(kDeviceRemoveComplete, &header);
                }
            },
            Qt::QueuedConnection);
    });
}

std::optional<std::string> QtFolderChooser::chooseFolder(const std::string& title)
{
    const QString folder =
        QFileDialog::getExistingDirectory(modalParent(), textForDisplay(title), QString(), QFileDialog::ShowDirsOnly);
    // Qt returns an empty string when the user cancels.
    if (folder.isEmpty())
        return std::nullopt;
    return QFile::encodeName(QDir::toNativeSeparators(folder)).toStdString();
}

std::vector<std::string> QtFolderSearch::find(const std::string& pattern)
{
    const auto slash = pattern.rfind('/');
    // The '/' stays with the folder, so "/fw*" searches "/" and not an empty name. A pattern
    // without '/' searches the current folder.
    const std::string folder = slash == std::string::npos ? std::string(".") : pattern.substr(0, slash + 1);
    const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    std::vector<std::string> found;
    const QDir dir(QFile::decodeName(QByteArray::fromStdString(folder)));
    // Hidden and system entries are included, in no set order. Matching is left to
    // matchesNamePattern() because Qt's own name filters give '?' a special meaning too.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        std::string bytes = QFile::encodeName(name).toStdString();
        if (matchesNamePattern(namePattern, bytes))
            found.push_back(std::move(bytes));
    }
    return found;
}

void QtMessageBoxes::show(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, textForDisplay(caption), textForDisplay(text), QMessageBox::Ok, modalParent());
    // Otherwise Qt may take a text that looks like HTML, such as a file name with tags, for rich
    // text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtMessageBoxes::askYesNo(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::Question, textForDisplay(caption), textForDisplay(text),
                    QMessageBox::Yes | QMessageBox::No, modalParent());
    box.setTextFormat(Qt::PlainText);
    // Enter, Escape and closing the window all count as no; only a deliberate Yes returns true.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Call it on the dialog's thread, since the device service delivers its notices to the thread that
// creates it.
DialogServices makeSystemServices()
{
    DialogServices services;
    services.devices = std::make_shared<TransportDeviceInterfaces>();
    services.folderChooser = std::make_shared<QtFolderChooser>();
    services.folderSearch = std::make_shared<QtFolderSearch>();
    services.messageBoxes = std::make_shared<QtMessageBoxes>();
    return services;
}

} // namespace kivo::platform

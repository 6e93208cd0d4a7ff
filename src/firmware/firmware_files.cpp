// Browse and file selection: the folder of firmware files, the list of the
// device's .dfu files in it, and the check of the file the user selects.

#include "dialog/update_dialog.h"

#include "dfulib/dfufile.h"
#include "platform/display_text.h"
#include "sequence/owners.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <cstring>

namespace texts = kivo::update_texts;

namespace {

constexpr char kSeparator = '/';
// The longest folder path the program handles (the system's path limit
// without the terminator); a longer one counts as a failed path.
constexpr std::size_t kMaxFolderPath = 259;
// The longest list entry the selection takes; a longer one is refused
// rather than cut, so no other file than the one shown is ever opened.
constexpr std::size_t kMaxEntry = 255;
constexpr std::size_t kImageNameSize = 512;

// The name comes from the device and goes into a search pattern: a path
// separator would point the search into another folder, '*' would match
// names that do not begin with the device's name, and a control character
// is no part of a file name the user can have meant. Such a name is shown but
// matches nothing.
bool unfitForSearch(const std::string& name)
{
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == '*' || byte < 0x20 || byte == 0x7F;
    });
}

// Each list entry keeps the name's exact bytes beside its display text, so
// the path built from a selection is the file the search found even when
// the name is not valid text in the user's locale.
constexpr int kNameBytesRole = Qt::UserRole;

QListWidgetItem* makeEntry(const std::string& name)
{
    const QByteArray bytes(name.data(), static_cast<qsizetype>(name.size()));
    auto* item = new QListWidgetItem(kivo::platform::textForDisplay(name));
    item->setData(kNameBytesRole, bytes);
    return item;
}

} // namespace

void UpdateDialog::OnBrowse()
{
    const std::optional<std::string> folder = m_services.folderChooser->chooseFolder(texts::kChooserTitle);
    if (!folder || folder->empty() || folder->size() > kMaxFolderPath)
        return;

    if (!m_fileList)
        m_fileList = qobject_cast<QListWidget*>(control(IDC_FILE_LIST));
    if (!m_fileList)
        return;

    std::vector<std::string> entries;
    if (!unfitForSearch(m_deviceName))
        entries = m_services.folderSearch->find(*folder + kSeparator + m_deviceName + "*.dfu");

    m_fileList->clear();
    for (const std::string& entry : entries) {
        m_folder = *folder;
        m_fileList->addItem(makeEntry(entry));
    }
}

void UpdateDialog::OnFileSelected()
{
    if (!m_fileList || m_fileList->selectedItems().isEmpty())
        return;
    const QByteArray entry = m_fileList->selectedItems().front()->data(kNameBytesRole).toByteArray();
    if (static_cast<std::size_t>(entry.size()) > kMaxEntry) {
        m_filePath.clear();
        m_fileLabel->clear();
        MessageBox(texts::kBadFileFormat);
        return;
    }

    m_filePath = m_folder + kSeparator + entry.toStdString();
    m_fileLabel->setText(kivo::platform::textForDisplay(entry.toStdString()));

    DfuFileHandle opened = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t device = 0;
    std::uint32_t imageCount = 0;
    if (DFUFILE_OpenExistingDFUFile(m_filePath.c_str(), &opened, &vendor, &product, &device, &imageCount) !=
        DFU_SUCCESS) {
        MessageBox(texts::kBadFileFormat);
        return;
    }
    const kivo::sequence::FileOwner file(opened); // closed when the images have been looked at

    const std::uint8_t count = static_cast<std::uint8_t>(imageCount);
    for (std::uint8_t i = 0; i < count; ++i) {
        ImageHandle read = 0;
        if (DFUFILE_ReadImageFromDFUFile(file.get(), i, &read) != DFU_SUCCESS) {
            MessageBox(texts::kBadImage);
            break;
        }
        kivo::sequence::ImageOwner image(read);
        std::uint8_t alternate = 0;
        if (DFUFILE_GetImageAlternate(image.get(), &alternate) != DFU_SUCCESS) {
            image.reset();
            MessageBox(texts::kNoImageData);
            break;
        }
        char name[kImageNameSize];
        std::memset(name, 0, sizeof name);
        DFUFILE_GetImageName(image.get(), name, sizeof name);
        m_updateButton->setEnabled(true);
    }
}

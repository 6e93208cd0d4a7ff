// CheckDevice: decides whether the device at m_devicePath can be updated and
// identifies it. It runs at the end of every refresh, so about three times a
// second; the device library answers the descriptor reads from its cache.

#include "dialog/update_dialog.h"

#include "dfulib/capabilities.h"
#include "dfulib/dfudev.h"
#include "dfulib/dfuops.h"
#include "platform/diagnostics.h"
#include "platform/display_text.h"
#include "sequence/owners.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QPushButton>

#include <cstdio>
#include <cstring>

namespace texts = kivo::update_texts;

namespace {

constexpr std::uint32_t kNameStringIndex = 4;
// The name is at most 19 characters; in UTF-8 one character takes up to 4
// bytes, and the terminating zero one more.
constexpr std::size_t kNameMaxCharacters = 19;
constexpr std::size_t kNameBufferSize = 4 * kNameMaxCharacters + 1;
constexpr std::size_t kSerialBufferSize = 4 * 126 + 1; // a string descriptor holds at most 126 units
constexpr std::size_t kGuidTextLength = 38;

// The first `count` characters of UTF-8 text (whole sequences only).
std::string firstCharacters(const std::string& text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size() && characters < count; ++characters) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    return text.substr(0, end);
}

std::string readString(DeviceHandle* handle, std::uint32_t index, std::size_t bufferSize)
{
    std::string buffer(bufferSize, '\0');
    if (index == 0 ||
        DFUDEV_GetStringDescriptor(handle, index, buffer.data(), static_cast<std::uint32_t>(bufferSize)) != DFU_SUCCESS)
        return {};
    return buffer.substr(0, strnlen(buffer.data(), bufferSize));
}

} // namespace

std::string GuidToText(const Guid& guid)
{
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                  static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                  guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

void UpdateDialog::CheckDevice()
{
    DeviceHandle handle = 0;
    if (const DfuStatus opened = DFUDEV_Open(m_devicePath.c_str(), &handle); opened != DFU_SUCCESS) {
        if (opened == DFU_ERROR_PERMISSION) {
            // Nothing of the device could be read: only its path is known.
            kivo::update::DeviceIdentity unknown;
            unknown.path = m_devicePath;
            ShowRefusal(texts::kNoAccessLabel, unknown);
            if (m_permissionToldFor != m_devicePath) {
                m_permissionToldFor = m_devicePath;
                MessageBox(texts::kNoAccessAdvice);
            }
        }
        return;
    }
    // Access works now: a later refusal on this path is worth telling again.
    m_permissionToldFor.clear();
    const kivo::sequence::DeviceOwner device(handle); // closed however the check ends

    if (DFUDEV_GetDeviceDescriptor(&handle, m_deviceDescriptor) != DFU_SUCCESS) {
        kivo::update::DeviceIdentity unknown;
        unknown.path = m_devicePath;
        ShowRefusal(texts::kDescriptorUnreadable, unknown);
        MessageBox(texts::kDescriptorUnreadable);
        return;
    }
    const std::uint8_t serialIndex = kivo::dfu::decodeDeviceDescriptor(m_deviceDescriptor).serialIndex;
    const auto refuse = [&](const char* reason) {
        SetStatus(reason);
        ShowRefusal(reason, kivo::update::identityFrom(m_devicePath, m_deviceDescriptor,
                                                       readString(&handle, serialIndex, kSerialBufferSize)));
    };

    std::memset(m_dfuDescriptor, 0, sizeof m_dfuDescriptor);
    std::uint32_t interfaceNumber = 0;
    std::uint32_t alternates = 0;
    if (DFUDEV_GetDFUDescriptor(&handle, &interfaceNumber, &alternates, m_dfuDescriptor) != DFU_SUCCESS)
        return;

    // The dialog speaks only the extended command set; the mode is the path's class tail.
    const std::string pathEnd = m_devicePath.size() > kGuidTextLength
                                    ? m_devicePath.substr(m_devicePath.size() - kGuidTextLength)
                                    : m_devicePath;
    const kivo::dfu::DeviceCheck check = kivo::dfu::checkDevice(kivo::dfu::decodeFunctionalDescriptor(m_dfuDescriptor),
                                                                pathEnd == GuidToText(DfuInterfaceGuid));
    if (const auto refused = check.refusalFor(kivo::dfu::DeviceUse::Choose, kivo::dfu::Spoken::ExtendedOnly)) {
        refuse(*refused == kivo::dfu::RefusalReason::RunTimeMode ? texts::kApplicationState : texts::kBadDfuVersion);
        return;
    }

    if (DFUOPS_CreateMappingFromDevice(m_devicePath.c_str(), &m_mapping, &m_alternateCount) != DFU_SUCCESS) {
        refuse(texts::kNoMapping);
        return;
    }

    // UTF-8, as file names are; a read that fails gives the empty name.
    m_deviceName = firstCharacters(readString(&handle, kNameStringIndex, kNameBufferSize), kNameMaxCharacters);
    m_deviceSerial = readString(&handle, serialIndex, kSerialBufferSize);
    ForgetRefusal();

    m_deviceLabel->setText(kivo::platform::textForDisplay(m_deviceName));
    m_browseButton->setEnabled(true);
    PushData();
}

kivo::update::DeviceIdentity UpdateDialog::DeviceIdentity() const
{
    return kivo::update::identityFrom(m_devicePath, m_deviceDescriptor, m_deviceSerial);
}

void UpdateDialog::ShowRefusal(const std::string& reason, const kivo::update::DeviceIdentity& device)
{
    m_deviceLabel->setText(kivo::platform::textForDisplay(reason));
    m_browseButton->setEnabled(false);
    if (reason == m_loggedRefusal)
        return;
    m_loggedRefusal = reason;
    qCWarning(kivoDeviceLog).noquote() << QString::fromStdString(kivo::update::refusalLogLine(reason, device));
}

void UpdateDialog::ForgetRefusal()
{
    m_loggedRefusal.clear();
}

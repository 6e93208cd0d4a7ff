/*
 * Gives out handles to shared, read-only device records and answers descriptor queries from them.
 * DFUDEV_Open obtains a record and registers it; the other calls go through the same registry, so
 * a handle has to be opened first and is unknown once closed. Each query holds its own shared_ptr,
 * which keeps the record alive until the call returns even if the handle is closed meanwhile.
 */
#include "dfulib/dfudev.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfu_context.h"
#include "dfulib/handle_registry.h"

#include <algorithm>
#include <cstring>

using kivo::dfu::DeviceInfo;
using kivo::dfu::RefusalReason;

namespace {

// Fetched anew on each call, so the registry used is that of the context current at that moment.
kivo::dfu::HandleRegistry<const DeviceInfo, DeviceHandle>& openDevices()
{
    return kivo::dfu::currentContext().part<kivo::dfu::HandleRegistry<const DeviceInfo, DeviceHandle>>();
}

DfuStatus lookUp(const DeviceHandle* device, std::shared_ptr<const DeviceInfo>* info)
{
    if (!device)
        return DFU_ERROR_BAD_ARGUMENT;
    *info = openDevices().find(*device);
    return *info ? DFU_SUCCESS : DFU_ERROR_BAD_HANDLE;
}

// The longest start of UTF-8 text that fits `room` bytes without cutting a
// character in two.
std::size_t wholeCharactersWithin(const std::string& text, std::size_t room)
{
    if (text.size() <= room)
        return text.size();
    // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut would
    // split a character, so `end` moves back to that character's lead byte. For 61 C3 A9 with room
    // 2, text[2] is A9, so `end` becomes 1 and only 61 is kept.
    std::size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

} // namespace

DfuStatus DFUDEV_Open(const char* path, DeviceHandle* device)
{
    if (!path || !device)
        return DFU_ERROR_BAD_ARGUMENT;
    // Preset so that the error code is defined even if no reason is filled in.
    RefusalReason why = RefusalReason::Gone;
    std::shared_ptr<const DeviceInfo> info = kivo::dfu::deviceInfo(path, &why);
    if (!info)
        return kivo::dfu::errorCodeOf(kivo::dfu::Refusal{why});
    *device = openDevices().add(std::move(info));
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_GetDeviceDescriptor(DeviceHandle* device, std::uint8_t descriptor[18])
{
    std::shared_ptr<const DeviceInfo> info;
    if (DfuStatus status = lookUp(device, &info); status != DFU_SUCCESS)
        return status;
    if (!descriptor)
        return DFU_ERROR_BAD_ARGUMENT;
    // The 18 in the parameter is not enforced by the language; the caller must provide the room.
    std::copy(info->deviceDescriptor.begin(), info->deviceDescriptor.end(), descriptor);
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_GetDFUDescriptor(DeviceHandle* device, std::uint32_t* interfaceNumber, std::uint32_t* alternateCount,
                                  std::uint8_t descriptor[9])
{
    std::shared_ptr<const DeviceInfo> info;
    if (DfuStatus status = lookUp(device, &info); status != DFU_SUCCESS)
        return status;
    if (!descriptor)
        return DFU_ERROR_BAD_ARGUMENT;
    std::copy(info->functionalDescriptor.begin(), info->functionalDescriptor.end(), descriptor);
    if (interfaceNumber)
        *interfaceNumber = info->interfaceNumber;
    if (alternateCount)
        *alternateCount = info->alternateCount;
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_GetStringDescriptor(DeviceHandle* device, std::uint32_t index, char* buffer, std::uint32_t size)
{
    if (!buffer || size == 0)
        return DFU_ERROR_BAD_ARGUMENT;
    // Emptied before the lookup, so every later failure leaves an empty text.
    buffer[0] = '\0';
    std::shared_ptr<const DeviceInfo> info;
    if (DfuStatus status = lookUp(device, &info); status != DFU_SUCCESS)
        return status;
    // In USB, index 0 is the table of languages, not a text. Above 255 the cast below would wrap:
    // 256 would become 0.
    if (index == 0 || index > 255)
        return DFU_ERROR_BAD_ARGUMENT;
    std::optional<std::string> text = kivo::dfu::deviceString(*info, static_cast<std::uint8_t>(index));
    if (!text)
        return DFU_ERROR_DEVICE;
    // One byte is kept for the terminator. Size 0 was refused above, so the subtraction cannot
    // wrap; size 1 yields the empty text.
    const std::size_t n = wholeCharactersWithin(*text, size - 1);
    std::memcpy(buffer, text->data(), n);
    buffer[n] = '\0';
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_Close(DeviceHandle* device)
{
    if (!device)
        return DFU_ERROR_BAD_ARGUMENT;
    // Drops only the registry's reference. The caller's handle keeps its number.
    return openDevices().remove(*device) ? DFU_SUCCESS : DFU_ERROR_BAD_HANDLE;
}

#include "dfulib/dfudev.h"

#include "dfulib/device_cache.h"
#include "dfulib/handle_registry.h"

#include <algorithm>
#include <cstring>

using kivo::dfu::DeviceInfo;

namespace {

kivo::dfu::HandleRegistry<const DeviceInfo>& openDevices()
{
    static kivo::dfu::HandleRegistry<const DeviceInfo> registry;
    return registry;
}

thread_local DfuOpenProblem lastOpenProblem = DfuOpenProblem::None;

DfuStatus lookUp(const DeviceHandle* device, std::shared_ptr<const DeviceInfo>* info)
{
    if (!device)
        return DFU_ERROR_BAD_ARGUMENT;
    *info = openDevices().find(*device);
    return *info ? DFU_SUCCESS : DFU_ERROR_BAD_HANDLE;
}

// UTF-8 to single-byte Latin-1 text; anything else (and broken sequences)
// becomes '?'.
std::string toLatin1(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            out += '?';
            ++i;
            continue;
        }
        std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = valid && (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        out += valid && cp < 0x100 ? static_cast<char>(cp) : '?';
        i += valid ? length : 1;
    }
    return out;
}

} // namespace

DfuStatus DFUDEV_Open(const char* path, DeviceHandle* device)
{
    if (!path || !device) {
        lastOpenProblem = DfuOpenProblem::NotFound;
        return DFU_ERROR_BAD_ARGUMENT;
    }
    DfuOpenProblem problem = DfuOpenProblem::None;
    std::shared_ptr<const DeviceInfo> info = kivo::dfu::deviceInfo(path, &problem);
    lastOpenProblem = problem;
    if (!info)
        return problem == DfuOpenProblem::Permission ? DFU_ERROR_PERMISSION : DFU_ERROR_DEVICE;
    *device = openDevices().add(std::move(info));
    return DFU_SUCCESS;
}

DfuOpenProblem DFUDEV_LastOpenProblem()
{
    return lastOpenProblem;
}

DfuStatus DFUDEV_GetDeviceDescriptor(DeviceHandle* device, std::uint8_t descriptor[18])
{
    std::shared_ptr<const DeviceInfo> info;
    if (DfuStatus status = lookUp(device, &info); status != DFU_SUCCESS)
        return status;
    if (!descriptor)
        return DFU_ERROR_BAD_ARGUMENT;
    std::copy(info->deviceDescriptor.begin(), info->deviceDescriptor.end(), descriptor);
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_GetDFUDescriptor(DeviceHandle* device, std::uint32_t* interfaceNumber,
                                  std::uint32_t* alternateCount, std::uint8_t descriptor[9])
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
    buffer[0] = '\0';
    std::shared_ptr<const DeviceInfo> info;
    if (DfuStatus status = lookUp(device, &info); status != DFU_SUCCESS)
        return status;
    if (index == 0 || index > 255)
        return DFU_ERROR_BAD_ARGUMENT;
    std::optional<std::string> text = kivo::dfu::deviceString(*info, static_cast<std::uint8_t>(index));
    if (!text)
        return DFU_ERROR_DEVICE;
    const std::string latin1 = toLatin1(*text);
    const std::size_t n = std::min<std::size_t>(latin1.size(), size - 1);
    std::memcpy(buffer, latin1.data(), n);
    buffer[n] = '\0';
    return DFU_SUCCESS;
}

DfuStatus DFUDEV_Close(DeviceHandle* device)
{
    if (!device)
        return DFU_ERROR_BAD_ARGUMENT;
    return openDevices().remove(*device) ? DFU_SUCCESS : DFU_ERROR_BAD_HANDLE;
}

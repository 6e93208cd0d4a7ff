#include "dfulib/capabilities.h"

#include "dfulib/dfu_types.h"

namespace kivo::dfu {

namespace {

std::uint8_t attributes(const DeviceInfo& device)
{
    return device.functionalDescriptor[2];
}

} // namespace

bool deviceAllows(const DeviceInfo& device, std::int32_t operation)
{
    const std::uint8_t needed = operation == DFU_OP_UPLOAD ? kAttributeCanUpload : kAttributeCanDownload;
    return (attributes(device) & needed) != 0;
}

UpdateRefusal updateRefusal(const std::string& devicePath, bool verify)
{
    DfuOpenProblem problem = DfuOpenProblem::None;
    std::shared_ptr<const DeviceInfo> device = deviceInfo(devicePath, &problem);
    if (!device)
        return UpdateRefusal::None;
    if (!deviceAllows(*device, DFU_OP_DOWNLOAD))
        return UpdateRefusal::CannotDownload;
    if (verify && !deviceAllows(*device, DFU_OP_UPLOAD))
        return UpdateRefusal::CannotReadBack;
    return UpdateRefusal::None;
}

} // namespace kivo::dfu

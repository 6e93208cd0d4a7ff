#include "dfulib/capabilities.h"

#include "dfulib/dfu_types.h"
#include "usb/interface_path.h"

namespace kivo::dfu {

DfuProtocol protocolOf(std::uint16_t dfuVersion)
{
    if (dfuVersion >= 0x011A && dfuVersion <= 0x011F)
        return DfuProtocol::Extended;
    if (dfuVersion == 0x0100 || dfuVersion == 0x0110)
        return DfuProtocol::Plain;
    return DfuProtocol::Unsupported;
}

DeviceRefusal DeviceCheck::refusalFor(DeviceUse use, Spoken spoken) const
{
    const bool speaks =
        protocol == DfuProtocol::Extended || (protocol == DfuProtocol::Plain && spoken == Spoken::ExtendedAndPlain);
    if (!speaks)
        return DeviceRefusal::UnsupportedProtocol;
    if (!dfuMode)
        return DeviceRefusal::RunTimeMode;
    const bool downloads = use == DeviceUse::Update || use == DeviceUse::UpdateAndVerify;
    if (downloads && !can.canDownload)
        return DeviceRefusal::CannotDownload;
    const bool uploads = use == DeviceUse::Read || use == DeviceUse::UpdateAndVerify;
    if (uploads && !can.canUpload)
        return DeviceRefusal::CannotUpload;
    if (use == DeviceUse::UpdateAndVerify && protocol == DfuProtocol::Plain && !can.manifestationTolerant)
        return DeviceRefusal::NotManifestationTolerant;
    return DeviceRefusal::None;
}

DeviceCheck checkDevice(const FunctionalDescriptorView& functional, bool dfuMode)
{
    return DeviceCheck{protocolOf(functional.dfuVersion), functional.attributes, dfuMode};
}

DeviceCheck checkDevice(const DeviceInfo& device)
{
    const std::optional<usb::InterfaceLocation> location = usb::parseInterfacePath(device.path.text());
    return checkDevice(device.functional, !location || location->dfuMode);
}

bool deviceAllows(const DeviceInfo& device, std::int32_t operation)
{
    const DfuAttributes& can = device.functional.attributes;
    return operation == DFU_OP_UPLOAD ? can.canUpload : can.canDownload;
}

UpdateRefusal updateRefusal(const std::string& devicePath, bool verify)
{
    DfuOpenProblem problem = DfuOpenProblem::None;
    std::shared_ptr<const DeviceInfo> device = deviceInfo(devicePath, &problem);
    if (!device)
        return UpdateRefusal::None;
    switch (checkDevice(*device).refusalFor(verify ? DeviceUse::UpdateAndVerify : DeviceUse::Update,
                                            Spoken::ExtendedOnly)) {
    case DeviceRefusal::CannotDownload: return UpdateRefusal::CannotDownload;
    case DeviceRefusal::CannotUpload: return UpdateRefusal::CannotReadBack;
    // A device of another protocol or mode: the launch reports what fails.
    default: return UpdateRefusal::None;
    }
}

} // namespace kivo::dfu

/*
 * Judges a device from its decoded functional descriptor and mode, without any request to it.
 * checkDevice gathers protocol, attributes and mode into a DeviceCheck, and refusalFor then tests
 * them against a use, returning at the first obstacle.
 */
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

std::optional<RefusalReason> DeviceCheck::refusalFor(DeviceUse use, Spoken spoken) const
{
    if (use == DeviceUse::Detach)
        return dfuMode ? std::optional(RefusalReason::DfuMode) : std::nullopt;
    const bool speaks =
        protocol == DfuProtocol::Extended || (protocol == DfuProtocol::Plain && spoken == Spoken::ExtendedAndPlain);
    if (!speaks)
        return RefusalReason::UnsupportedProtocol;
    // From here on the device is in DFU mode and its protocol is spoken; Choose and Leave ask
    // nothing more.
    if (!dfuMode)
        return RefusalReason::RunTimeMode;
    const bool downloads = use == DeviceUse::Update || use == DeviceUse::UpdateAndVerify;
    if (downloads && !can.canDownload)
        return RefusalReason::CannotDownload;
    const bool uploads = use == DeviceUse::Read || use == DeviceUse::UpdateAndVerify;
    if (uploads && !can.canUpload)
        return RefusalReason::CannotUpload;
    // A 0x0110 device with both transfer bits but not this one passes Update and fails
    // UpdateAndVerify; an Extended device is not asked for it.
    if (use == DeviceUse::UpdateAndVerify && protocol == DfuProtocol::Plain && !can.manifestationTolerant)
        return RefusalReason::NotManifestationTolerant;
    return std::nullopt;
}

DeviceCheck checkDevice(const FunctionalDescriptorView& functional, bool dfuMode)
{
    return DeviceCheck{protocolOf(functional.dfuVersion), functional.attributes, dfuMode};
}

DeviceCheck checkDevice(const DeviceInfo& device)
{
    const std::optional<usb::InterfaceLocation> location = usb::parseInterfacePath(device.path.text());
    // A path that does not parse counts as DFU mode.
    return checkDevice(device.functional, !location || location->dfuMode);
}

} // namespace kivo::dfu

/*
 * Gives each UsbStatus a fixed text in static storage, so the pointer stays valid and is not
 * freed.
 */
#include "usb/transport.h"

namespace kivo::usb {

const char* toString(UsbStatus status)
{
    switch (status) {
    case UsbStatus::Ok: return "ok";
    case UsbStatus::Stall: return "stall";
    case UsbStatus::Timeout: return "timeout";
    case UsbStatus::NoDevice: return "no-device";
    case UsbStatus::NotFound: return "not-found";
    case UsbStatus::Access: return "access";
    case UsbStatus::Busy: return "busy";
    case UsbStatus::Unsupported: return "unsupported";
    case UsbStatus::Error: break;
    }
    // A value outside the enum also ends here, so the result is not null.
    return "error";
}

} // namespace kivo::usb

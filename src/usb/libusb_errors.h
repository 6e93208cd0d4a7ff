// How the libusb backend reports libusb's return codes (internal to src/usb;
// declared here so the mapping can be tested).
#pragma once

#include "usb/transport.h"

namespace kivo::usb {

// The UsbStatus of a libusb return code: success, pipe (Stall), timeout,
// no device, not found, access, busy and not supported map to their status.
// Any other code becomes Error and is written once to standard error with
// libusb's name for it and `what` (the call that failed), never dropped.
UsbStatus toUsbStatus(int rc, const char* what);

} // namespace kivo::usb

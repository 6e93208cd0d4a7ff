/*
 * Gives callers a fixed no on Windows, asking no device.
 */
#include "os/usb_reset.h"

namespace kivo::os {

bool usbResetReenumerates()
{
    return false;
}

} // namespace kivo::os

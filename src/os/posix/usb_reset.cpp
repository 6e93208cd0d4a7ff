/*
 * A constant answer, since a reset here does re-enumerate the device.
 */
#include "os/usb_reset.h"

namespace kivo::os {

bool usbResetReenumerates()
{
    return true;
}

} // namespace kivo::os

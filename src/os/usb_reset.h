// What the system's USB stack does with a reset a program asks for.
#pragma once

namespace kivo::os {

// Whether a USB reset asked through libusb resets the device so that it
// enumerates again (a device waiting for a reset to switch to DFU mode or
// to start its new firmware does so only then). Linux: yes (usbfs resets
// the port). Windows: no; WinUSB offers a program no port reset, and
// libusb (1.0.26) resets only the pipes there and reports success, so such
// a device must be replugged by hand.
bool usbResetReenumerates();

} // namespace kivo::os

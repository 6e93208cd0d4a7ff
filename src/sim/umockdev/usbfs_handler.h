// The ioctl handler behind one emulated /dev/bus/usb node: answers the
// usbdevfs requests libusb makes by forwarding them to a SimDevice.
//
// umockdev calls it on its worker thread while the client process waits in
// ioctl(); SimDevice is thread-safe, and the handler's own state (URBs waiting
// to be reaped, per client) is kept under a lock.
#pragma once

#include "sim/sim_device.h"

#include <umockdev.h>

#include <memory>

namespace kivo::sim {

// A new handler for `device` (a UMockdevIoctlBase subclass), owned by the
// caller (g_object_unref).
UMockdevIoctlBase* newUsbfsHandler(std::shared_ptr<SimDevice> device);

} // namespace kivo::sim

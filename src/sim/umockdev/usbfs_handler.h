// The ioctl handler behind one emulated /dev/bus/usb node: answers the
// usbdevfs requests libusb makes by forwarding them to a SimDevice.
//
// umockdev calls it on the one worker thread of its testbed, for every node,
// while the client waits in ioctl(). What reaches the device (control
// transfers, SET_INTERFACE, a reset, and discarding a transfer, which must
// come after the transfer) is carried out on a thread of the board's own,
// one request at a time and in order, and completed from there; the rest is
// answered at once. So a board that holds a request (its bus time, a held
// answer) holds up no other board, as on a real bus.
#pragma once

#include "sim/sim_device.h"

#include <umockdev.h>

#include <memory>

namespace kivo::sim {

// A new handler for `device` (a UMockdevIoctlBase subclass), owned by the
// caller (g_object_unref).
UMockdevIoctlBase* newUsbfsHandler(std::shared_ptr<SimDevice> device);

// Ends the board's work before its node goes: the requests already handed
// to it are carried out and answered, later ones fail with ENODEV. Blocks
// until then (a request hook that blocks blocks it too). Idempotent; the
// handler's end does it as well.
void closeUsbfsHandler(UMockdevIoctlBase* handler);

} // namespace kivo::sim

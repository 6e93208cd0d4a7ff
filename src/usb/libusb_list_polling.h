// The libusb transport as it runs where libusb offers no hotplug: arrivals
// and removals are noticed by comparing successive device lists (every
// 500 ms). makeLibusbTransport falls back to this by itself; this entry lets
// tests run that path on any platform.
#pragma once

#include "usb/transport.h"

#include <memory>
#include <string>

namespace kivo::usb {

// nullptr when libusb cannot be initialised; *error then says why.
std::shared_ptr<Transport> makeLibusbTransportWithListPolling(std::string* error = nullptr);

} // namespace kivo::usb

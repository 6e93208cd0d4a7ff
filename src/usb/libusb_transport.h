// The transport over libusb-1.0: real devices, hotplug where the platform
// offers it (a diff of successive device lists where it does not).
#pragma once

#include "usb/transport.h"

#include <memory>
#include <string>

namespace kivo::usb {

// nullptr when libusb cannot be initialised; *error then says why.
std::shared_ptr<Transport> makeLibusbTransport(std::string* error = nullptr);

} // namespace kivo::usb

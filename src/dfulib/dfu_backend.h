// Where a program, test or tool installs the USB backend the device and
// operation libraries speak through. Done once, where the program is put
// together; nothing above the libraries knows which backend runs.
#pragma once

#include "usb/transport.h"

#include <memory>

// Installs the transport. Running operations keep the transport they started
// with. Passing null removes it (every device call then fails).
void DFU_UseTransport(std::shared_ptr<kivo::usb::Transport> transport);

// The installed transport, or null.
std::shared_ptr<kivo::usb::Transport> DFU_Transport();

// Where a program, test or tool installs the USB backend the device and
// operation libraries speak through. Done once, where the program is put
// together; nothing above the libraries knows which backend runs.
#pragma once

#include "usb/transport.h"

#include <memory>
#include <string>

// Installs the transport in the calling thread's current context
// (dfu_context.h). Running operations keep the transport they started with.
// Passing null removes it (every device call then fails).
void DFU_UseTransport(std::shared_ptr<kivo::usb::Transport> transport);

// The current context's transport, or null.
std::shared_ptr<kivo::usb::Transport> DFU_Transport();

namespace kivo::dfu {

class Context;

// The transport to the system's USB devices (libusb), for a program to
// install; nullptr when it cannot be had, *error (may be null) then says
// why. Programs take it from here, not from the USB layer's headers.
std::shared_ptr<usb::Transport> systemTransport(std::string* error = nullptr);

// Installs `transport` in the current context for as long as it lives and
// then puts back the one that was installed there before (a program's main,
// a test, a benchmark run), so no caller pairs DFU_UseTransport(x) with
// DFU_UseTransport(nullptr) by hand. Made and destroyed on one thread.
class ScopedTransport {
public:
    explicit ScopedTransport(std::shared_ptr<usb::Transport> transport);
    ~ScopedTransport();
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    Context& m_context;
    std::shared_ptr<usb::Transport> m_previous;
};

} // namespace kivo::dfu

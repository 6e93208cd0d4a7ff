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

namespace kivo::dfu {

// Installs `transport` for as long as it lives and then puts back the one
// that was installed before (a program's main, a test, a benchmark run), so
// no caller pairs DFU_UseTransport(x) with DFU_UseTransport(nullptr) by hand.
class ScopedTransport {
public:
    explicit ScopedTransport(std::shared_ptr<usb::Transport> transport);
    ~ScopedTransport();
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    std::shared_ptr<usb::Transport> m_previous;
};

} // namespace kivo::dfu

/*
 * Reads or swaps the transport held by the calling thread's current context; the scoped form also
 * keeps the one it displaced.
 */
#include "dfulib/dfu_backend.h"

#include "dfulib/dfu_context.h"
#include "usb/libusb_transport.h"

#include <utility>

void DFU_UseTransport(std::shared_ptr<kivo::usb::Transport> transport)
{
    kivo::dfu::currentContext().exchangeTransport(std::move(transport));
}

std::shared_ptr<kivo::usb::Transport> DFU_Transport()
{
    return kivo::dfu::currentContext().transport();
}

namespace kivo::dfu {

std::shared_ptr<usb::Transport> systemTransport(std::string* error)
{
    return usb::makeLibusbTransport(error);
}

ScopedTransport::ScopedTransport(std::shared_ptr<usb::Transport> transport)
    : m_context(currentContext()), m_previous(m_context.exchangeTransport(std::move(transport)))
{}

ScopedTransport::~ScopedTransport()
{
    // Uses the context bound at construction, even if another one is current by now.
    m_context.exchangeTransport(std::move(m_previous));
}

} // namespace kivo::dfu

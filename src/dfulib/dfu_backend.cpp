#include "dfulib/dfu_backend.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& backendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<kivo::usb::Transport>& installed()
{
    static std::shared_ptr<kivo::usb::Transport> transport;
    return transport;
}

} // namespace

void DFU_UseTransport(std::shared_ptr<kivo::usb::Transport> transport)
{
    std::lock_guard lock(backendMutex());
    installed() = std::move(transport);
}

std::shared_ptr<kivo::usb::Transport> DFU_Transport()
{
    std::lock_guard lock(backendMutex());
    return installed();
}

namespace kivo::dfu {

ScopedTransport::ScopedTransport(std::shared_ptr<usb::Transport> transport)
{
    std::lock_guard lock(backendMutex());
    m_previous = std::exchange(installed(), std::move(transport));
}

ScopedTransport::~ScopedTransport()
{
    std::lock_guard lock(backendMutex());
    installed() = std::move(m_previous);
}

} // namespace kivo::dfu

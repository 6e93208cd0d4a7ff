#include "dfulib/dfu_backend.h"

#include <mutex>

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

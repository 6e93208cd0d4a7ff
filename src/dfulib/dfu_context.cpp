/*
 * Looks up and switches the calling thread's context through a thread-local pointer, and guards a
 * context's transport and its parts with separate mutexes.
 */
#include "dfulib/dfu_context.h"

#include "dfulib/device_quirks.h"

namespace kivo::dfu {

namespace {
// Null means no scope is active; currentContext() then falls back to the default, which is built
// on first use.
thread_local Context* t_current = nullptr;
}

Context::Context() : m_quirks(std::make_unique<QuirksMemory>())
{}

Context::~Context()
{
    // Newest part first, each destroyed outside the lock: an operation's
    // worker being joined may still reach an older part.
    for (;;) {
        std::shared_ptr<void> last;
        {
            std::lock_guard lock(m_partsMutex);
            if (m_parts.empty())
                break;
            last = std::move(m_parts.back().second);
        }
        last.reset();
        std::lock_guard lock(m_partsMutex);
        // The emptied entry must still be last here, so no new part may be made while another is
        // being destroyed.
        m_parts.pop_back();
    }
}

std::shared_ptr<usb::Transport> Context::transport() const
{
    std::lock_guard lock(m_transportMutex);
    return m_transport;
}

std::shared_ptr<usb::Transport> Context::exchangeTransport(std::shared_ptr<usb::Transport> transport)
{
    std::lock_guard lock(m_transportMutex);
    // Handing the old pointer back means its last release, if any, runs in the caller, after the
    // lock is gone.
    return std::exchange(m_transport, std::move(transport));
}

Context& defaultContext()
{
    static Context context;
    return context;
}

Context& currentContext()
{
    return t_current ? *t_current : defaultContext();
}

ContextScope::ContextScope(Context& context) : m_previous(std::exchange(t_current, &context))
{}

ContextScope::~ContextScope()
{
    t_current = m_previous;
}

} // namespace kivo::dfu

// All the state the DFU library keeps: the open-handle registries (files,
// images, mappings, devices, operations), the device and mapping caches, the
// installed transport, the polling rule and what it has learnt about
// misbehaving devices. The C-style calls (DFUDEV_*, DFUOPS_*, DFUFILE_*,
// DFUMAP_*) have no context parameter: they work on the calling thread's
// current context, which is defaultContext() unless a ContextScope on that
// thread names another one (as libusb keeps a default context for callers
// that pass none).
//
// Threads: every Context member is thread-safe. The current context is per
// thread; an operation's worker thread runs in the context the operation
// was launched in, whatever the launching thread does afterwards.
//
// Lifetime and ownership: a Context owns everything registered in it; its
// handles mean nothing in another context. Destroying a Context stops and
// joins its operations' workers first, then frees the rest. A Context must
// outlive every ContextScope naming it. defaultContext() lives until the
// program ends.
//
// Tests and tools that want a fresh start (no handles, empty caches, no
// remembered device quirks, their own transport) make their own Context and
// a ContextScope for it, instead of changing the default context.
#pragma once

#include "dfulib/engine.h"
#include "usb/transport.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kivo::dfu {

struct QuirksMemory; // device_quirks.cpp

class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The transport the device and operation calls speak through, or null
    // (every device call then fails). Running operations keep the transport
    // they started with.
    std::shared_ptr<usb::Transport> transport() const;
    // Installs `transport` and returns the one installed before.
    std::shared_ptr<usb::Transport> exchangeTransport(std::shared_ptr<usb::Transport> transport);

    // When operations launched from now on poll (dfu_protocol.h).
    void setPollingRule(PollingRule rule) { m_rule.store(rule); }
    PollingRule pollingRule() const { return m_rule.load(); }

    QuirksMemory& quirks() { return *m_quirks; }

    // The library module's own piece of state of type `Part`, made (default
    // constructed) on first use. Parts are destroyed in the reverse order of
    // their making, before the members above; so a module whose part owns
    // worker threads makes it after the parts those workers use.
    template <class Part>
    Part& part()
    {
        static char key; // one per Part type
        std::lock_guard lock(m_partsMutex);
        for (auto& [k, p] : m_parts)
            if (k == &key)
                return *static_cast<Part*>(p.get());
        auto made = std::make_shared<Part>();
        Part& result = *made;
        m_parts.emplace_back(&key, std::move(made));
        return result;
    }

private:
    mutable std::mutex m_transportMutex;
    std::shared_ptr<usb::Transport> m_transport;
    std::atomic<PollingRule> m_rule{PollingRule::EarlyWhenAnswered};
    std::unique_ptr<QuirksMemory> m_quirks;
    std::mutex m_partsMutex;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> m_parts;
};

// The context the C-style calls use when no ContextScope names another one.
Context& defaultContext();

// The calling thread's current context.
Context& currentContext();

// Makes `context` the calling thread's current context for as long as the
// scope lives, then puts back the one current before. Scopes nest; each one
// is destroyed on the thread that made it.
class ContextScope {
public:
    explicit ContextScope(Context& context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context* m_previous;
};

} // namespace kivo::dfu

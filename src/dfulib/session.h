// A session with one device for one use: its DFU interface opened, claimed
// and (for a DFU-mode use) its alternate setting selected, once, and the
// engine its protocol needs (engine.h). Everything that talks to a device
// does it through a session: the operation library's worker (operation.h),
// the update sequence, and the front-ends for what the sequence does not do
// (DETACH). Why a device cannot be had for the use is one typed refusal
// (refusal.h), decided here and nowhere else.
//
// Threads: a session is used by one thread at a time (an operation's worker,
// or its owner between operations); requestStop() may be called from any.
// The transport is the current context's (dfu_backend.h) when it is opened;
// the session keeps it alive.
#pragma once

#include "dfulib/capabilities.h"
#include "dfulib/device_cache.h"
#include "dfulib/engine.h"
#include "dfulib/refusal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kivo::dfu {

// What a session is opened for.
struct SessionRequest {
    SessionRequest() = default;
    SessionRequest(std::string device, DeviceUse wanted, std::uint8_t alternateSetting = 0)
        : path(std::move(device)), use(wanted), alternate(alternateSetting)
    {}

    std::string path;                  // the interface path, as listed (letter case ignored)
    DeviceUse use = DeviceUse::Update; // never Choose
    std::uint8_t alternate = 0;        // the memory a DFU-mode use works on
    // The polling rule of a 1.1a engine, the context's as the request is
    // made; a device remembered for misbehaving on early polls is honoured
    // whatever it says (device_quirks.h).
    PollingRule rule = pollingRule();
    // A stop the caller does not control (a front-end's stop signal), or
    // null: once it is set, work on the session stops as after
    // requestStop(), looked at before the work begins, after each piece of
    // it (so a block in flight is the last one done) and while a leave is
    // watched (operation.h). Not owned; it outlives the work.
    const std::atomic<bool>* stopSignal = nullptr;
};

// The mapping of the memories the device's layout strings describe, one per
// alternate setting (DFUMAP_Get reads it); the same device gives the same
// handle each time. nullopt when a layout string does not parse or the
// device's transfer size is 0 (it could never move data). No bus traffic.
std::optional<MappingHandle> deviceMapping(const DeviceInfo& device);

// What the requests of a detach came to; texts are the transport's names
// for a status ("stall", "timeout", ...).
struct DetachSent {
    std::optional<std::string> unanswered;  // DETACH did not end Ok: how it ended
    std::optional<std::string> resetFailed; // the reset it needed did not end Ok (or with the device gone)
    // The device needs a reset to switch, and this system's reset cannot
    // make a device enumerate again (resetReenumerates()): none was sent;
    // only a replug switches it.
    bool replugNeeded = false;
};

class Session {
public:
    // Checks, without opening the device, that the device at `request.path`
    // can serve the use: it is attached and readable (read on first use, see
    // device_cache.h), speaks a protocol of this library, is in the mode
    // the use needs, has the attributes it needs and (DFU-mode uses) the
    // alternate setting. Errors: Gone, NoAccess, Unreadable,
    // UnsupportedProtocol, RunTimeMode, DfuMode, CannotDownload, CannotUpload,
    // NotManifestationTolerant, NoSuchAlternate. May touch the bus (listing;
    // reading a device seen for the first time).
    static std::variant<std::shared_ptr<const DeviceInfo>, Refusal> check(const SessionRequest& request);

    // check(), then the device opened, its interface claimed and, for a
    // DFU-mode use, the alternate setting selected; the engine made for its
    // protocol. Blocking, touches the bus. Errors: those of check(); Gone,
    // NoAccess, InUse or RequestFailed (Stall, Timeout, Protocol) from the
    // opening, claim or selection.
    static std::variant<std::unique_ptr<Session>, Refusal> open(const SessionRequest& request);
    // The same for a device check() has passed (the worker of an operation
    // opens it so, after its launch was checked).
    static std::variant<std::unique_ptr<Session>, Refusal> open(const SessionRequest& request,
                                                                std::shared_ptr<const DeviceInfo> checked);

    // Releases the interface and closes the device; remembers a device that
    // misbehaved on an early poll.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionRequest& request() const { return m_request; }
    const DeviceInfo& device() const { return *m_device; }
    const std::shared_ptr<const DeviceInfo>& deviceInfo() const { return m_device; }
    DfuProtocol protocol() const { return m_protocol; }
    usb::Clock& clock() { return m_transport->clock(); }

    // The engine of a DFU-mode session (null for Detach). It checks the
    // session's stop request before each new piece of work.
    Engine* engine() { return m_engine.get(); }

    // Asks the running work to stop at its next check (any thread).
    void requestStop() { m_stop.store(true); }
    // Lets the next piece of work run (the owner, before it starts it).
    void clearStop() { m_stop.store(false); }

    // Remembers now what the engine learnt about the device (an early poll
    // that misbehaved), for later sessions.
    void rememberQuirks();

    // Whether a USB reset of the device makes it enumerate again on this
    // system (usb::Transport::resetReenumerates; not on Windows). Where it
    // does not, a device that needs one to change its mode (a plain device
    // leaving DFU mode, one without will-detach going to it) must be
    // replugged. No bus traffic.
    bool resetReenumerates() const { return m_transport->resetReenumerates(); }

    // Detach sessions only: DETACH with the device's wDetachTimeOut, then,
    // unless the device detaches by itself (will-detach) or is gone
    // already, the USB reset that switches it (where this system cannot
    // make one that does, none is sent: replugNeeded). What either request returns
    // says little (a device may leave the bus before its status stage):
    // whether it came back in DFU mode is known only from the bus
    // (attached.h, watchForDfuMode). Blocking, touches the bus.
    DetachSent detach();

private:
    Session(SessionRequest request, std::shared_ptr<const DeviceInfo> device, DfuProtocol protocol,
            std::shared_ptr<usb::Transport> transport, std::unique_ptr<usb::DeviceConnection> connection);

    SessionRequest m_request;
    std::shared_ptr<const DeviceInfo> m_device;
    DfuProtocol m_protocol;
    std::shared_ptr<usb::Transport> m_transport;
    std::unique_ptr<usb::DeviceConnection> m_connection;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Engine> m_engine; // declared last: made over the connection and the stop flag
};

} // namespace kivo::dfu

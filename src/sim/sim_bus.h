// A simulated USB bus: which board is at which place, plugging, pulling out
// and replacing boards, the arrivals and removals that follow, a board that
// re-enumerates after DETACH or leaving DFU mode (at once, late, or never),
// and, when asked for, the bus time its boards share. The in-process
// transport (sim_transport.h) and the umockdev adapter
// (umockdev/umockdev_bus.h) both run over one, so a board behaves alike on
// both paths.
//
// Thread-safe: every call may come from any thread, also from a board's
// request in progress (an unplug fault, a re-enumeration). The bus's own
// lock is never held while a board works or a listener runs.
#pragma once

#include "sim/sim_device.h"
#include "usb/clock.h"

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sim {

// A place on the bus: the bus number and the port chain from its root hub.
struct BusPlace {
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports{1};

    friend bool operator==(const BusPlace&, const BusPlace&) = default;
    friend auto operator<=>(const BusPlace&, const BusPlace&) = default;
};

// One board at one place, from its plug-in until it leaves the place.
class BusAttachment {
public:
    BusAttachment(std::shared_ptr<SimDevice> board, BusPlace place, std::uint64_t attachId);

    const std::shared_ptr<SimDevice>& board() const { return m_board; }
    const BusPlace& place() const { return m_place; }
    // New for every plug-in on this bus (also the same board back at the
    // same place); never 0.
    std::uint64_t attachId() const { return m_attachId; }
    // What the board was when it arrived: in DFU mode (else run-time) and
    // its product text.
    bool dfuMode() const { return m_dfuMode; }
    const std::string& product() const { return m_product; }
    // Until the board leaves this place (pulled out, an unplug fault, a
    // re-enumeration); connections to it then fail with NoDevice.
    bool present() const { return m_present.load(); }

private:
    friend class SimBus;
    std::shared_ptr<SimDevice> m_board;
    BusPlace m_place;
    std::uint64_t m_attachId;
    bool m_dfuMode;
    std::string m_product;
    std::atomic<bool> m_present{true};
};

struct BusEvent {
    enum class Kind { Arrived, Left };
    Kind kind = Kind::Arrived;
    std::shared_ptr<const BusAttachment> attachment;
};

struct SimBusOptions {
    // The boards take turns on the bus: a request's bus time
    // (SimTiming::transferFixed plus transferPerByte for its data) passes
    // while it holds the bus, so the requests of boards working at once
    // follow one another as on one full-speed bus, while their busy times
    // (erase, program) overlap. On the real clock this is real waiting.
    // Off (the default): each request's bus time passes on its own, as
    // if each board had a bus of its own; one board worked by one thread
    // is timed the same either way.
    bool sharedBusTime = false;
};

class SimBus {
public:
    using Options = SimBusOptions;

    // `clock`: the bus's time, for boards coming back late and the shared
    // bus time; the boards on a bus with shared bus time run on it too.
    explicit SimBus(std::shared_ptr<usb::Clock> clock, Options options = {});
    // The boards still on it are left without a bus: their connections fail
    // with NoDevice; no listener is told.
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Plugs `board` in at `place`: a new attachment, told as an arrival. A
    // board at that place is pulled out first (its removal is told first),
    // as is `board` from another place; a board waiting to come back to
    // that place does not. The board's unplug faults and re-enumerations
    // act on this bus from now on.
    std::shared_ptr<const BusAttachment> plug(std::shared_ptr<SimDevice> board, const BusPlace& place);
    // Pulls out the board at `place`, told as a removal; a board off the bus
    // re-enumerating for that place does not come back either. False when
    // neither was there.
    bool unplug(const BusPlace& place);
    // Pulls `board` out wherever it is; false when it is not on the bus.
    bool unplug(const SimDevice& board);

    // The boards on the bus now, in place order.
    std::vector<std::shared_ptr<const BusAttachment>> attached() const;
    // The board at `place`, or null.
    std::shared_ptr<const BusAttachment> at(const BusPlace& place) const;

    // A board that re-enumerates leaves its place (a removal) and comes back
    // there as a new attachment: at once in run-time mode (it left DFU
    // mode), in DFU mode after detach.comesBackAfter on the bus's clock, or
    // never (detach.comesBack false); a place taken meanwhile keeps its
    // board. plugThoseDue() plugs in those whose time has come; the adapters
    // call it (the in-process transport when it lists or opens, the umockdev
    // adapter on its own thread at nextComeBack()).
    void plugThoseDue();
    std::optional<usb::Micros> nextComeBack() const;

    // Every arrival and removal, in the order they happened, outside the
    // bus's lock, on the thread that caused it (or on one delivering earlier
    // events at that moment, which then delivers it too). A listener may
    // call the bus. Returns an id for stopListening; a listener removed
    // while an event is being delivered may still get that event.
    std::uint64_t listen(std::function<void(const BusEvent&)> listener);
    void stopListening(std::uint64_t id);

    usb::Clock& clock() const;
    const std::shared_ptr<usb::Clock>& sharedClock() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace kivo::sim

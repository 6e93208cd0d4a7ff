// The time source of the USB layers. Real hardware runs on the steady clock;
// the simulated device can run on a virtual clock whose sleeps advance time
// at once, so tests and benchmarks take no real time and are repeatable.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace kivo::usb {

using Micros = std::chrono::microseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Time since an arbitrary, fixed origin.
    virtual Micros now() const = 0;
    // Waits (or, on a virtual clock, advances time) by d. Thread-safe.
    virtual void sleepFor(Micros d) = 0;
    // The calling thread will not sleep on this clock again (it is about to
    // end). A clock whose time waits for every thread sleeping on it (the
    // simulated bus's, sim/parallel_clock.h) stops waiting for this one;
    // every other clock has nothing to do. Never blocks.
    virtual void leave() {}
};

// The steady clock of the machine.
std::shared_ptr<Clock> realClock();

// A clock that only moves when someone sleeps on it or calls advance().
class VirtualClock : public Clock {
public:
    Micros now() const override;
    void sleepFor(Micros d) override;
    void advance(Micros d);

private:
    std::atomic<long long> m_nowMicros{0};
};

} // namespace kivo::usb

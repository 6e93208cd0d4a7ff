// A virtual clock for several threads that work at once: several boards on
// one simulated bus, each flashed by threads of its own.
//
// usb::VirtualClock moves the time on by every sleep, so two threads that
// sleep 100 ms at the same moment move it by 200 ms: right for one thread,
// wrong for boards worked on in parallel. Here a thread that sleeps waits
// until the shared time reaches its wake-up, and the time moves on (to the
// earliest wake-up of all) only when every thread taking part is asleep on
// the clock. Boards in parallel so see one time: two threads sleeping 100 ms
// at once both wake 100 ms later, and a thread never wakes before its time.
// The time still costs no real time: it jumps from one wake-up to the next.
//
// Taking part: a thread takes part from enlist() or its first sleep here
// until it leaves (leave(), before it ends), or until it steps aside
// (stepAside) before it waits for something else (joins a thread, waits on
// a condition or a lock, polls on the real clock); its next sleep here makes
// it take part again. A thread
// that does not take part does not hold the time back: while it works, the
// others' sleeps move the time on. So:
// - threads started together enlist before any of them sleeps (a barrier
//   after enlist());
// - a thread that waits for work done on other threads (an operation's
//   worker, which takes part from its first sleep) waits in real time, not
//   here: sleeping here in a loop, it would move the time on while that
//   work has not yet slept here (a worker starting up), by its own sleeps.
//   Boards driven so see one time; a board between two operations (no
//   worker of its own for a moment) lets the others run on meanwhile.
// A thread that neither comes back, steps aside nor leaves (one that ended
// without leaving) holds the time back, so
// after kAwayAfter of real time awake it is taken as waiting elsewhere, and
// the time goes on without it (never a hang; the price is that wait, and a
// thread so slow that it is taken as away may see the others a little
// ahead). Threads that never take part (a test's main thread calling
// advance()) never hold it back.
//
// A lock held while its owner sleeps here (a simulated board's, during a
// request's bus time) makes another thread that wants it wait in real time:
// give each board one host thread at a time.
//
// Thread-safe. now() never blocks.
#pragma once

#include "usb/clock.h"

#include <chrono>
#include <memory>

namespace kivo::sim {

struct ParallelClockState;

class ParallelVirtualClock : public usb::Clock {
public:
    // How long a thread taking part may stay awake before the time goes on
    // without it.
    static constexpr std::chrono::milliseconds kAwayAfter{200};

    ParallelVirtualClock();
    ~ParallelVirtualClock() override;
    ParallelVirtualClock(const ParallelVirtualClock&) = delete;
    ParallelVirtualClock& operator=(const ParallelVirtualClock&) = delete;

    usb::Micros now() const override;
    // Waits until the shared time has reached now() + d (see above); returns
    // at once for d <= 0.
    void sleepFor(usb::Micros d) override;
    // Moves the time on by d at once and wakes the sleepers it reaches (for
    // a thread that does not take part, as VirtualClock::advance).
    void advance(usb::Micros d);
    // The calling thread takes part from now on (it is awake).
    void enlist();
    // The calling thread stops taking part until its next sleep.
    void stepAside();
    // The calling thread stops taking part (it is about to end).
    void leave() override;

private:
    std::shared_ptr<ParallelClockState> m_state;
};

} // namespace kivo::sim

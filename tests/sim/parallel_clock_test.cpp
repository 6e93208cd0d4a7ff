// The virtual clock for threads working at once: sleeps at the same moment
// do not add up, every thread sees one time, and a thread that waits for
// something else never stops the time for good.
#include "sim/parallel_clock.h"
#include "start_together.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

TEST(ParallelVirtualClock, ThreadsSleepingAtOnceWakeAtTheirOwnTimeOnOneClock)
{
    sim::ParallelVirtualClock clock;
    const std::vector<usb::Micros> naps = {300ms, 100ms, 200ms};
    // Sized before the threads start, so each thread appends only to its own element and needs no
    // lock; the main thread reads them after the joins.
    std::vector<std::vector<usb::Micros>> seen(naps.size());
    // No thread may sleep before all are enlisted, or the time could move on without the late ones
    // and shift their wake times.
    StartTogether allEnlisted(naps.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < naps.size(); ++i)
        threads.emplace_back([&, i] {
            clock.enlist();
            allEnlisted.arriveAndWait();
            clock.sleepFor(naps[i]);
            seen[i].push_back(clock.now());
            // The second naps interleave with the first: the wakes fall at 100, 150, 200, 250, 300
            // and 350 ms, where naps added up would reach 750 ms.
            clock.sleepFor(50ms);
            seen[i].push_back(clock.now());
            clock.leave();
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(seen, (std::vector<std::vector<usb::Micros>>{{300ms, 350ms}, {100ms, 150ms}, {200ms, 250ms}}));
    EXPECT_EQ(clock.now(), 350ms) << "the longest, not the sum";
}

TEST(ParallelVirtualClock, AThreadWaitingForAnotherDoesNotStopTheTime)
{
    for (const bool stepsAside : {true, false}) {
        SCOPED_TRACE(stepsAside ? "it steps aside" : "it is taken as away after a while");
        sim::ParallelVirtualClock clock;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        StartTogether bothEnlisted(2);
        std::thread waiter([&] {
            clock.enlist();
            bothEnlisted.arriveAndWait();
            clock.sleepFor(10ms);
            // When false, the waiter blocks below while still enlisted, so the clock itself has to
            // stop counting on it.
            if (stepsAside)
                clock.stepAside();
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return finished; });
            clock.leave();
        });
        std::thread worker([&] {
            clock.enlist();
            bothEnlisted.arriveAndWait();
            // Ends after the waiter's 10 ms, so the time must still move on while the waiter is
            // blocked.
            clock.sleepFor(20ms);
            clock.sleepFor(1s);
            clock.leave();
            // Setting the flag under the mutex keeps the waiter from missing the wake-up between
            // its check and its wait.
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_all();
        });
        worker.join();
        waiter.join();
        // 20 ms + 1 s from the worker; the waiter's 10 ms overlap.
        EXPECT_EQ(clock.now(), 1020ms);
    }
}

} // namespace
} // namespace kivo::test

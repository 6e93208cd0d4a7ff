/*
 * Keeps one virtual time for several threads, as an atomic count of microseconds beside a table of
 * members guarded by a mutex. No thread is set aside to drive it: a sleeper notes its wake-up time
 * and then loops, moving the time itself once no member is awake, or waiting for a change.
 * Whatever could let the time go on, such as a member falling asleep, stepping aside or leaving,
 * notifies the one condition variable so that the sleepers look again. The real clock serves only
 * to tell which members have been awake too long.
 */
#include "sim/parallel_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::sim {

using Steady = std::chrono::steady_clock;

struct ParallelClockState {
    struct Member {
        bool asleep = false;
        bool away = false;
        // Virtual time, meaningful only while asleep; awakeSince is real time and counts only
        // while awake.
        usb::Micros wake{0};
        Steady::time_point awakeSince = Steady::now();
    };

    std::mutex mutex;
    std::condition_variable changed;
    // Atomic so that now() can read it without the mutex. It is written with the mutex held, so a
    // sleeper cannot miss a change between its check and its wait.
    std::atomic<long long> nowMicros{0};
    std::map<std::thread::id, Member> members; // every thread taking part, asleep or not

    usb::Micros now() const { return usb::Micros(nowMicros.load()); }

    // With every member asleep or away, the time moves to the earliest
    // wake-up; true when it moved. Mutex held.
    bool moveToNextWakeUp()
    {
        std::optional<usb::Micros> next;
        for (const auto& [id, m] : members) {
            if (!m.asleep && !m.away)
                return false;
            if (m.asleep && (!next || m.wake < *next))
                next = m.wake;
        }
        // With wake-ups at 100 and 250 ms the time moves to 100. Until that first thread has
        // really run it still counts as asleep with a wake-up already reached, and this test keeps
        // the time from jumping on to 250.
        if (!next || *next <= now())
            return false;
        nowMicros.store(next->count());
        changed.notify_all();
        return true;
    }

    // When the first member that is awake will be taken as away. Mutex held.
    std::optional<Steady::time_point> nextAwayTime() const
    {
        std::optional<Steady::time_point> next;
        for (const auto& [id, m] : members)
            if (!m.asleep && !m.away && (!next || m.awakeSince < *next))
                next = m.awakeSince;
        if (next)
            *next += ParallelVirtualClock::kAwayAfter;
        return next;
    }

    // Mutex held. No notification is needed, as the calling sleeper goes round its loop again at
    // once.
    void markAwayThoseTooLongAwake()
    {
        const auto now = Steady::now();
        for (auto& [id, m] : members)
            if (!m.asleep && !m.away && now - m.awakeSince >= ParallelVirtualClock::kAwayAfter)
                m.away = true;
    }

    // The calling thread's membership, made when it has none.
    Member& join() { return members.try_emplace(std::this_thread::get_id()).first->second; }

    // Takes the mutex itself, unlike the helpers above, so it must not be called with it held.
    void leave(std::thread::id id)
    {
        std::lock_guard lock(mutex);
        if (members.erase(id) != 0)
            changed.notify_all();
    }
};

ParallelVirtualClock::ParallelVirtualClock() : m_state(std::make_shared<ParallelClockState>())
{}

ParallelVirtualClock::~ParallelVirtualClock() = default;

usb::Micros ParallelVirtualClock::now() const
{
    return m_state->now();
}

void ParallelVirtualClock::sleepFor(usb::Micros d)
{
    ParallelClockState& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (d <= usb::Micros(0)) {
        // No wait, and no reason to take part; a member is back, though.
        if (const auto it = s.members.find(std::this_thread::get_id()); it != s.members.end()) {
            it->second.away = false;
            it->second.awakeSince = Steady::now();
        }
        return;
    }
    // The reference stays valid through the waits below, since other threads joining or leaving a
    // std::map do not move its entries.
    ParallelClockState::Member& me = s.join();
    me.asleep = true;
    me.away = false;
    me.wake = s.now() + d;
    s.changed.notify_all();
    // Each wake-up, spurious or not, checks the time again, so returning early is impossible.
    while (s.now() < me.wake) {
        if (s.moveToNextWakeUp())
            continue;
        if (const auto awayAt = s.nextAwayTime()) {
            if (s.changed.wait_until(lock, *awayAt) == std::cv_status::timeout)
                s.markAwayThoseTooLongAwake();
        } else {
            // No member is awake, yet the time could not move: a thread whose wake-up has been
            // reached has still to run. It notifies when it leaves its own loop, so no timeout is
            // needed.
            s.changed.wait(lock);
        }
    }
    me.asleep = false;
    me.awakeSince = Steady::now();
    // Those waiting for the time now wait for this thread too.
    s.changed.notify_all();
}

void ParallelVirtualClock::advance(usb::Micros d)
{
    if (d <= usb::Micros(0))
        return;
    std::lock_guard lock(m_state->mutex);
    // Moves the time even while members are awake, without waiting for them.
    m_state->nowMicros.fetch_add(d.count());
    m_state->changed.notify_all();
}

void ParallelVirtualClock::enlist()
{
    // No notification, as a thread that joins can only hold the time back.
    std::lock_guard lock(m_state->mutex);
    ParallelClockState::Member& me = m_state->join();
    me.away = false;
    me.awakeSince = Steady::now();
}

void ParallelVirtualClock::leave()
{
    m_state->leave(std::this_thread::get_id());
}

void ParallelVirtualClock::stepAside()
{
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->members.find(std::this_thread::get_id());
    if (it == m_state->members.end() || it->second.away)
        return;
    // The entry stays in the table, and the next sleep or enlist() clears the mark. The sleepers
    // are woken because this may have been the last member awake.
    it->second.away = true;
    m_state->changed.notify_all();
}

} // namespace kivo::sim

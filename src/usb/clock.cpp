/*
 * Puts either the machine's steady clock or a plain atomic counter behind Clock, so callers wait
 * the same way on both.
 */
#include "usb/clock.h"

#include <thread>

namespace kivo::usb {

namespace {
class SteadyClock : public Clock {
public:
    Micros now() const override
    {
        return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
    }
    void sleepFor(Micros d) override
    {
        if (d.count() > 0)
            std::this_thread::sleep_for(d);
    }
};
} // namespace

std::shared_ptr<Clock> realClock()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

Micros VirtualClock::now() const
{
    return Micros(m_nowMicros.load());
}

void VirtualClock::sleepFor(Micros d)
{
    advance(d);
}

void VirtualClock::advance(Micros d)
{
    // Zero and negative steps are dropped, so time does not run backwards; fetch_add keeps
    // concurrent sleeps from losing each other's time.
    if (d.count() > 0)
        m_nowMicros.fetch_add(d.count());
}

} // namespace kivo::usb

// Threads that start a step together: each arrives and waits until all
// have. std::barrier is not used: libstdc++ 12 builds its waits on atomic
// waiting, which can miss a wake-up on systems without futexes (MinGW; the
// Windows suites hung in it under Wine now and then).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kivo::test {

class StartTogether {
public:
    explicit StartTogether(std::size_t threads) : m_waitingFor(threads) {}

    void arriveAndWait()
    {
        std::unique_lock lock(m_mutex);
        if (--m_waitingFor == 0)
            m_allArrived.notify_all();
        else
            m_allArrived.wait(lock, [this] { return m_waitingFor == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_allArrived;
    std::size_t m_waitingFor;
};

} // namespace kivo::test

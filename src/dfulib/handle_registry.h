// A thread-safe table of objects named by opaque 32-bit handles.
//
// Handles count up from 1 and only wrap after 2^32 - 1 registrations, so a
// handle that was just released is not handed out again soon; 0 is never
// handed out and a number that names nothing finds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kivo::dfu {

// `Handle` is the handle type the registry hands out (one DfuHandle kind).
template <class T, class Handle>
class HandleRegistry {
public:
    // Registers `object` and returns its new handle.
    Handle add(std::shared_ptr<T> object)
    {
        std::lock_guard lock(m_mutex);
        std::uint32_t number = 0;
        do {
            number = m_next++;
            if (m_next == 0)
                m_next = 1;
        } while (m_objects.contains(number));
        m_objects.emplace(number, std::move(object));
        return Handle(number);
    }

    // The object behind `handle`, or nullptr.
    std::shared_ptr<T> find(Handle handle) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(handle.value);
        return it == m_objects.end() ? nullptr : it->second;
    }

    // Forgets `handle`; false when it named nothing. Holders of the object
    // keep it alive.
    bool remove(Handle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_objects.erase(handle.value) != 0;
    }

    // How many handles name an object now (tests count live images with it).
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_objects.size();
    }

    // Under the lock, replaces the object behind `handle` by
    // makeNext(current); a null result leaves it. False for an unknown handle.
    template <class MakeNext>
    bool update(Handle handle, MakeNext&& makeNext)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(handle.value);
        if (it == m_objects.end())
            return false;
        if (std::shared_ptr<T> next = makeNext(it->second))
            it->second = std::move(next);
        return true;
    }

    // Under the lock, offers every entry to makeNext(current), replacing it
    // by a non-null result.
    template <class MakeNext>
    void updateEach(MakeNext&& makeNext)
    {
        std::lock_guard lock(m_mutex);
        for (auto& entry : m_objects)
            if (std::shared_ptr<T> next = makeNext(entry.second))
                entry.second = std::move(next);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<T>> m_objects;
    std::uint32_t m_next = 1;
};

} // namespace kivo::dfu

/*
 * Keeps which board sits at which place and turns each change into events for the listeners. The
 * helpers ending in Locked change the map and queue events under the mutex; their callers then
 * release it and run deliver(), which hands the queue out in order. Boards reach back in through
 * the handlers set by takeHold(), so an unplug fault or a re-enumeration takes the same path as a
 * call from outside. A board that returns late waits in comingBack until plugThoseDue() attaches
 * it.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace kivo::sim {

// The shared bus time: one request at a time, in the order they come. A
// request holds the bus from when it is free (or now) for its bus time; its
// thread waits on the clock until that time has passed.
class BusTimeline {
public:
    explicit BusTimeline(std::shared_ptr<usb::Clock> clock) : m_clock(std::move(clock)) {}

    // Reserves the slot under the lock but sleeps after releasing it, so later callers can queue
    // up behind. With the clock at 100, m_freeAt at 250 and a busTime of 50, end becomes 300 and
    // the caller sleeps 200.
    void carry(usb::Micros busTime)
    {
        // A request without bus time does not queue behind the others.
        if (busTime <= usb::Micros(0))
            return;
        usb::Micros end{0};
        {
            std::lock_guard lock(m_mutex);
            end = std::max(m_clock->now(), m_freeAt) + busTime;
            m_freeAt = end;
        }
        const usb::Micros wait = end - m_clock->now();
        if (wait > usb::Micros(0))
            m_clock->sleepFor(wait);
    }

private:
    std::shared_ptr<usb::Clock> m_clock;
    std::mutex m_mutex;
    usb::Micros m_freeAt{0};
};

BusAttachment::BusAttachment(std::shared_ptr<SimDevice> board, BusPlace place, std::uint64_t attachId)
    : m_board(std::move(board)), m_place(std::move(place)), m_attachId(attachId)
{
    // Copied once, so the attachment still tells what arrived after the board has changed mode.
    const SimConfig config = m_board->config();
    m_dfuMode = config.dfuMode;
    m_product = config.product;
}

// Must be owned by a shared_ptr, since takeHold() gets its weak pointer from weak_from_this().
struct SimBus::Impl : std::enable_shared_from_this<SimBus::Impl> {
    std::shared_ptr<usb::Clock> clock;
    std::shared_ptr<BusTimeline> timeline; // null: no shared bus time

    mutable std::mutex mutex;
    // A board is at one place at most: attachLocked() removes it from its old place first.
    std::map<BusPlace, std::shared_ptr<BusAttachment>> attached;
    std::uint64_t nextAttachId = 1;
    struct ComingBack {
        std::shared_ptr<SimDevice> board;
        BusPlace place;
        usb::Micros at{0};
    };
    // Boards off the bus, with the time they are due. Attaching a board drops its entry and any
    // entry for the place it takes.
    std::vector<ComingBack> comingBack;
    std::map<std::uint64_t, std::function<void(const BusEvent&)>> listeners;
    std::uint64_t nextListener = 1;
    std::deque<BusEvent> pending; // told to the listeners in this order
    bool delivering = false;

    // The bus's hold on a board: its unplug faults and re-enumerations act
    // here, its requests share the bus time. Called outside the lock.
    void takeHold(SimDevice& board)
    {
        // Weak, because the board keeps these handlers and the bus keeps the board: a shared
        // pointer would close an ownership cycle. The setters below take the board's lock, which a
        // request holds while it runs, so calling them under the bus mutex would stall the whole
        // bus.
        const std::weak_ptr<Impl> weak = weak_from_this();
        // Used only to compare addresses in findLocked(), never dereferenced by the handlers.
        const SimDevice* raw = &board;
        board.setUnplugHandler([weak, raw] {
            if (const auto self = weak.lock())
                self->remove(raw);
        });
        board.setReenumerateHandler([weak, raw] {
            if (const auto self = weak.lock())
                self->reenumerate(raw);
        });
        if (timeline)
            board.setBusTime([timeline = timeline](usb::Micros busTime) { timeline->carry(busTime); });
        else
            board.setBusTime({});
    }

    // Mutex held: the removal of the board at `place`, if any.
    bool removeLocked(const BusPlace& place)
    {
        const auto it = attached.find(place);
        if (it == attached.end())
            return false;
        // Cleared before the event is queued, so a listener told of the removal already sees
        // present() as false.
        it->second->m_present.store(false);
        pending.push_back({BusEvent::Kind::Left, it->second});
        attached.erase(it);
        return true;
    }

    // Mutex held: `board` arrives at `place` (see plug).
    std::shared_ptr<const BusAttachment> attachLocked(const std::shared_ptr<SimDevice>& board, const BusPlace& place)
    {
        // Comes first so that Left is queued ahead of Arrived. The same board plugged again at its
        // own place goes through this too and gets a new attachId.
        removeLocked(place);
        for (const auto& [at, attachment] : attached)
            if (attachment->board() == board) {
                // The copy is needed because `at` refers to the key that the removal destroys. The
                // loop must stop here, as its iterator is gone as well.
                removeLocked(BusPlace(at));
                break;
            }
        std::erase_if(comingBack,
                      [&](const ComingBack& waiting) { return waiting.place == place || waiting.board == board; });
        auto attachment = std::make_shared<BusAttachment>(board, place, nextAttachId++);
        attached[place] = attachment;
        pending.push_back({BusEvent::Kind::Arrived, attachment});
        return attachment;
    }

    std::shared_ptr<BusAttachment> findLocked(const SimDevice* board) const
    {
        for (const auto& [place, attachment] : attached)
            if (attachment->board().get() == board)
                return attachment;
        return nullptr;
    }

    // Looks only at attached boards: one waiting in comingBack gives false and goes on waiting.
    bool remove(const SimDevice* board)
    {
        bool removed = false;
        {
            std::lock_guard lock(mutex);
            if (const auto attachment = findLocked(board))
                removed = removeLocked(attachment->place());
        }
        deliver();
        return removed;
    }

    void reenumerate(const SimDevice* raw)
    {
        {
            std::lock_guard lock(mutex);
            const auto attachment = findLocked(raw);
            if (!attachment)
                return;
            // Holds the board, as the removal gives up the map's share of it.
            const std::shared_ptr<SimDevice> board = attachment->board();
            const BusPlace place = attachment->place();
            removeLocked(place);
            // Read afresh, since attachment->dfuMode() tells the mode at arrival. A run-time board
            // returns at once, and so does a DFU one with comesBackAfter 0. With 300 ms and the
            // clock at 1 s it is due at 1.3 s; with comesBack false it is not queued at all.
            const SimConfig config = board->config();
            if (!config.dfuMode || (config.detach.comesBack && config.detach.comesBackAfter <= usb::Micros(0)))
                attachLocked(board, place);
            else if (config.detach.comesBack)
                comingBack.push_back({board, place, clock->now() + config.detach.comesBackAfter});
        }
        deliver();
    }

    // Tells the listeners what is pending, in order, outside the lock; a
    // thread that finds another delivering leaves its events to it.
    void deliver()
    {
        std::unique_lock lock(mutex);
        // This also covers a listener that calls the bus: its nested deliver() returns here and
        // the outer loop tells the new event afterwards.
        if (delivering)
            return;
        delivering = true;
        while (!pending.empty()) {
            const BusEvent event = std::move(pending.front());
            pending.pop_front();
            // A copy, because listeners may be added or removed while the lock is released.
            std::vector<std::function<void(const BusEvent&)>> told;
            for (const auto& [id, listener] : listeners)
                told.push_back(listener);
            lock.unlock();
            for (const auto& listener : told)
                listener(event);
            lock.lock();
        }
        // Reset under the same lock that saw the queue empty, so an event queued later finds
        // delivering false and is told by its own thread.
        delivering = false;
    }
};

SimBus::SimBus(std::shared_ptr<usb::Clock> clock, Options options) : m_impl(std::make_shared<Impl>())
{
    m_impl->clock = std::move(clock);
    if (options.sharedBusTime)
        m_impl->timeline = std::make_shared<BusTimeline>(m_impl->clock);
}

SimBus::~SimBus()
{
    // Collected so that the board setters run after the bus lock is released.
    std::vector<std::shared_ptr<BusAttachment>> left;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& [place, attachment] : m_impl->attached) {
            attachment->m_present.store(false);
            left.push_back(attachment);
        }
        m_impl->attached.clear();
        m_impl->comingBack.clear();
        m_impl->listeners.clear();
        m_impl->pending.clear();
    }
    for (const auto& attachment : left) {
        attachment->board()->setUnplugHandler({});
        attachment->board()->setReenumerateHandler({});
        attachment->board()->setBusTime({});
    }
}

std::shared_ptr<const BusAttachment> SimBus::plug(std::shared_ptr<SimDevice> board, const BusPlace& place)
{
    // Done before attaching, so a board that shows up on the bus already reports to it. `board`
    // must not be null.
    m_impl->takeHold(*board);
    std::shared_ptr<const BusAttachment> attachment;
    {
        std::lock_guard lock(m_impl->mutex);
        attachment = m_impl->attachLocked(board, place);
    }
    m_impl->deliver();
    return attachment;
}

bool SimBus::unplug(const BusPlace& place)
{
    bool removed = false;
    {
        std::lock_guard lock(m_impl->mutex);
        auto& waiting = m_impl->comingBack;
        const auto before = waiting.size();
        std::erase_if(waiting, [&](const Impl::ComingBack& board) { return board.place == place; });
        // removeLocked() stands first so that it runs whatever the other test says. Dropping a
        // waiting board queues no event: its Left was queued when it went off the bus.
        removed = m_impl->removeLocked(place) || waiting.size() != before;
    }
    m_impl->deliver();
    return removed;
}

bool SimBus::unplug(const SimDevice& board)
{
    return m_impl->remove(&board);
}

std::vector<std::shared_ptr<const BusAttachment>> SimBus::attached() const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<std::shared_ptr<const BusAttachment>> list;
    for (const auto& [place, attachment] : m_impl->attached)
        list.push_back(attachment);
    return list;
}

std::shared_ptr<const BusAttachment> SimBus::at(const BusPlace& place) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->attached.find(place);
    return it == m_impl->attached.end() ? nullptr : it->second;
}

void SimBus::plugThoseDue()
{
    {
        std::lock_guard lock(m_impl->mutex);
        const usb::Micros now = m_impl->clock->now();
        auto& waiting = m_impl->comingBack;
        // Moves the due boards to the end, keeping their order. With now at 500 and times 400,
        // 700, 500 the list becomes 700, 400, 500, and the last two are due.
        const auto dueFrom =
            std::stable_partition(waiting.begin(), waiting.end(), [&](const auto& board) { return board.at > now; });
        // Taken out before attaching, since attachLocked() erases from comingBack and would
        // invalidate iterators into it.
        const std::vector<Impl::ComingBack> due(std::make_move_iterator(dueFrom),
                                                std::make_move_iterator(waiting.end()));
        waiting.erase(dueFrom, waiting.end());
        for (const Impl::ComingBack& board : due)
            if (m_impl->attached.count(board.place) == 0) // a place taken meanwhile keeps its board
                m_impl->attachLocked(board.board, board.place);
    }
    m_impl->deliver();
}

// Empty when no board is waiting; the time may already have passed if plugThoseDue() has not run
// since.
std::optional<usb::Micros> SimBus::nextComeBack() const
{
    std::lock_guard lock(m_impl->mutex);
    std::optional<usb::Micros> next;
    for (const auto& board : m_impl->comingBack)
        if (!next || board.at < *next)
            next = board.at;
    return next;
}

std::uint64_t SimBus::listen(std::function<void(const BusEvent&)> listener)
{
    std::lock_guard lock(m_impl->mutex);
    // Ids are not reused, so a late stopListening() cannot remove another listener.
    const std::uint64_t id = m_impl->nextListener++;
    m_impl->listeners.emplace(id, std::move(listener));
    return id;
}

void SimBus::stopListening(std::uint64_t id)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->listeners.erase(id);
}

usb::Clock& SimBus::clock() const
{
    // Needs no lock: the pointer is set in the constructor and not changed after.
    return *m_impl->clock;
}

const std::shared_ptr<usb::Clock>& SimBus::sharedClock() const
{
    return m_impl->clock;
}

} // namespace kivo::sim

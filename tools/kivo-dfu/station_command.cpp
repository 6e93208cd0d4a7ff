// kivo-dfu station: a production line's flashing station. Every DFU-mode
// board attached at the start and every one that arrives later is flashed
// at once, beside those in work, once per plug-in (place_arming.h); with
// --detach a board that arrives in run-time mode is switched to DFU mode
// first (one attached in run-time mode before the station started did not
// arrive: it is left alone). It runs until stopped or until --count boards have ended; each
// board's result is printed (and logged) as it ends, and a summary with the
// counts and the time closes the run.
#include "boards.h"
#include "place_arming.h"

#include <map>
#include <set>
#include <thread>

namespace kivo::dfutool {

using namespace device;

namespace {

// How often the bus is looked at for boards that arrived or left, and how
// long the station sleeps while no board is in work.
constexpr auto kLookInterval = std::chrono::milliseconds(50);

class Station {
public:
    Station(const FlashFile& file, const StationOptions& options, ProductionLog* log, CommandIo& io)
        : m_options(options), m_io(io), m_clock(DFU_Transport()->clock()), m_run(file, options, log, io)
    {}

    int run()
    {
        const usb::Micros began = m_clock.now();
        if (m_io.terminal)
            m_run.view().note(m_options.detach ? messages::kStationWaitingToDetach : messages::kStationWaiting);
        auto lastLook = std::chrono::steady_clock::time_point{};
        for (;;) {
            m_run.poll();
            for (const std::string& place : m_run.takeEnded())
                m_arming.ended(place, m_clock.now());
            for (const std::string& place : m_run.takeVanished()) {
                m_arming.ended(place, m_clock.now());
                --m_taken;
            }
            if (m_run.logFailed() && !m_toldLogFailed) {
                m_run.view().note(messages::kPrefix + std::string(messages::kStationStopsTakingBoards));
                m_toldLogFailed = true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastLook >= kLookInterval) {
                lastLook = now;
                look();
            }
            if (!takingBoards() && !m_run.inWork() && m_switching.empty())
                break;
            std::this_thread::sleep_for(m_run.inWork() ? kPollInterval : kLookInterval);
        }
        m_run.view().clear();
        const Tally& tally = m_run.tally();
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - began);
        m_io.err << messages::stationSummary(messages::boardsSummary(tally.ok, tally.failed, tally.stopped), ran)
                 << '\n';
        return m_run.status();
    }

private:
    // A run-time board told to detach, until it appears in DFU mode.
    struct Switching {
        Interface runTime;
        std::string name;
        usb::Micros until;
        std::optional<std::string> cause;
    };

    // Not once stopped, the count reached or the log unwritable.
    bool takingBoards() const
    {
        return !m_io.stop.load() && !(m_options.count && m_taken >= *m_options.count) && !m_run.logFailed();
    }

    // What the bus shows now: places re-armed, new boards taken, switching
    // boards found in DFU mode or given up.
    void look()
    {
        const std::vector<Interface> listed = dfu::listInterfaces();
        std::map<std::string, std::vector<Interface>> atPlace;
        std::set<std::string> occupied;
        for (const Interface& entry : listed) {
            atPlace[placeName(entry.path)].push_back(entry);
            occupied.insert(placeName(entry.path));
        }
        const usb::Micros now = m_clock.now();
        m_arming.seen(occupied, now);
        for (const auto& [place, entries] : atPlace) {
            std::vector<Interface> dfuMode, runTime;
            for (const Interface& entry : entries)
                (entry.dfuMode ? dfuMode : runTime).push_back(entry);
            if (const auto switching = m_switching.find(place); switching != m_switching.end()) {
                if (!dfuMode.empty()) {
                    m_switching.erase(switching);
                    flash(dfuMode);
                }
                continue;
            }
            if (!takingBoards() || !m_arming.armed(place))
                continue;
            if (!dfuMode.empty()) {
                m_arming.taken(place);
                ++m_taken;
                flash(dfuMode);
            } else if (m_firstLook) {
                // Attached before the station started and not in DFU mode: no
                // board that arrived, so nothing is sent to it (--detach
                // switches only boards plugged in while the station runs).
                m_arming.ended(place, now);
            } else if (m_options.detach && runTime.size() == 1) {
                m_arming.taken(place);
                ++m_taken;
                switchToDfuMode(place, runTime.front());
            }
        }
        endSwitchingNotBack(now);
        m_firstLook = false;
    }

    // The board at a place (its DFU-mode interfaces): flashed, or refused
    // when it has several.
    void flash(const std::vector<Interface>& dfuMode)
    {
        if (dfuMode.size() == 1)
            return m_run.add(dfuMode.front());
        m_run.refuse(dfuMode.front(),
                     Refusal{kExitNoDevice, "several-devices",
                             messages::severalInterfacesAt(placeName(dfuMode.front().path), dfuMode.size())});
    }

    // As detach switches a device: told, DETACH sent, and the place watched
    // for its DFU-mode interface for the device's come-back time.
    void switchToDfuMode(const std::string& place, const Interface& listed)
    {
        Interface runTime = dfu::readInterface(listed);
        const std::string name = boardName(runTime);
        if (!runTime.info) {
            const dfu::Refusal unread{runTime.problem.value_or(dfu::RefusalReason::Unreadable)};
            const std::optional<Refusal> refused = refusalOf(unread, RefusalContext{Work::Detach, runTime.path});
            return endNotSwitched(place, name, runTime,
                                  refused ? refused->message : messages::cannotBeRead(runTime.path));
        }
        const DetachAttempt sent =
            sendDetach(runTime, [&] { m_run.view().note(messages::boardLine(name, messages::kSwitchingToDfuMode)); });
        if (sent.refused)
            return endNotSwitched(place, name, runTime, sent.refused->message);
        if (sent.replugNeeded)
            m_run.view().note(messages::boardLine(name, messages::replugToSwitchNote()));
        m_switching[place] = Switching{runTime, name, m_clock.now() + comeBackWindow(runTime), sent.cause};
    }

    // Boards told to detach that did not appear in DFU mode in time, or all
    // of them once the station was stopped.
    void endSwitchingNotBack(usb::Micros now)
    {
        for (auto it = m_switching.begin(); it != m_switching.end();) {
            const Switching& board = it->second;
            if (m_io.stop.load()) {
                Ending ending{kExitStopped, {}, interfaceJson(board.runTime), messages::kStoppedWaiting};
                ending.result.result = "stopped";
                ending.result.left = false;
                m_run.end(it->first, board.name, ending);
            } else if (now >= board.until) {
                endNotSwitched(it->first, board.name, board.runTime,
                               messages::notBackInDfuMode(board.cause, it->first, comeBackWindow(board.runTime)));
            } else {
                ++it;
                continue;
            }
            it = m_switching.erase(it);
        }
    }

    void endNotSwitched(const std::string& place, const std::string& name, const Interface& runTime,
                        const std::string& message)
    {
        Ending ending{kExitDeviceFailed, {}, interfaceJson(runTime), message};
        ending.result.result = "failed";
        ending.result.left = false;
        m_run.end(place, name, ending);
    }

    const StationOptions& m_options;
    CommandIo& m_io;
    usb::Clock& m_clock;
    BoardRun m_run;
    PlaceArming m_arming;
    std::map<std::string, Switching> m_switching; // by place
    std::uint32_t m_taken = 0;                    // boards taken (flashed, refused or switched)
    bool m_toldLogFailed = false;
    bool m_firstLook = true;
};

} // namespace

int stationCommand(const StationOptions& options, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<FlashStart> start = startFlash(options, io, &exit);
    if (!start)
        return exit;
    return Station(start->file, options, start->log.get(), io).run();
}

} // namespace kivo::dfutool

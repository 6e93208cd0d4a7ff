// Which places on the bus take a new board, so that a station flashes each
// board once per plug-in. A place is armed until a board there is taken;
// once that board's work has ended, the place is armed again only after
// nothing has been attached there for kRearmAfter. A board that
// re-enumerates while it leaves DFU mode or detaches comes back within that
// time and is the same board; a board that stays attached is never taken
// twice; a board put in after the place stood empty that long is new.
//
// Only what the caller reports is known: the places it saw occupied, at the
// times it looked. A gap between two looks is not taken for an empty place.
// Not thread-safe; nothing here blocks.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

namespace kivo::dfutool {

// Times are the transport clock's (usb::Clock::now()).
class PlaceArming {
public:
    static constexpr std::chrono::seconds kRearmAfter{2};

    // What the bus shows at `now`: the places with anything attached there,
    // in either mode. Arms again the places whose board ended and that have
    // stood empty since kRearmAfter before `now` (as far as these looks show).
    void seen(const std::set<std::string>& occupied, std::chrono::microseconds now);

    // Whether a board at `place` is to be taken.
    bool armed(const std::string& place) const;
    // A board at `place` is being worked on: not armed until it ended.
    void taken(const std::string& place);
    // The work on the board at `place` ended at `now`; it counts as there then.
    void ended(const std::string& place, std::chrono::microseconds now);

private:
    struct Disarmed {
        bool working = true;
        std::chrono::microseconds lastOccupied{0}; // once it ended: the last time anything was seen there
    };
    std::map<std::string, Disarmed> m_disarmed;
};

} // namespace kivo::dfutool

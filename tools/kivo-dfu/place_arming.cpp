/*
 * Keeps entries for disarmed places only: taken() and ended() write them, seen() erases them.
 */
#include "place_arming.h"

namespace kivo::dfutool {

void PlaceArming::seen(const std::set<std::string>& occupied, std::chrono::microseconds now)
{
    for (auto it = m_disarmed.begin(); it != m_disarmed.end();) {
        Disarmed& place = it->second;
        // Runs before the expiry test, so a place occupied now stays disarmed even after a long
        // gap between looks.
        if (!place.working && occupied.count(it->first))
            place.lastOccupied = now;
        if (!place.working && now - place.lastOccupied >= kRearmAfter)
            it = m_disarmed.erase(it);
        else
            ++it;
    }
}

bool PlaceArming::armed(const std::string& place) const
{
    return m_disarmed.count(place) == 0;
}

void PlaceArming::taken(const std::string& place)
{
    m_disarmed[place] = Disarmed{};
}

void PlaceArming::ended(const std::string& place, std::chrono::microseconds now)
{
    // Ended at 10 s and seen empty since, the entry goes at the first look from 12 s on.
    m_disarmed[place] = Disarmed{false, now};
}

} // namespace kivo::dfutool

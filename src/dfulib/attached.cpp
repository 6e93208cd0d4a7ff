/*
 * Answers questions about attached DFU interfaces from fresh listings of the transport: what is
 * there, which single interface a caller means, and what became of a bus place after a mode
 * change. Listing and reading are separate steps: chooseInterface filters on the listing and reads
 * descriptors, through the device cache, only to compare a serial number or to complete its
 * choice. The waiting functions share one loop shape: list, judge the listing, test for time and
 * stop, then sleep on the transport's clock.
 */
#include "dfulib/attached.h"

#include "dfulib/dfu_backend.h"
#include "usb/interface_path.h"

#include <algorithm>
#include <iterator>

namespace kivo::dfu {

namespace {

// How often a wait or a watch lists the interfaces again.
constexpr auto kListInterval = std::chrono::milliseconds(50);

AttachedInterface fromListing(const usb::DfuInterfaceInfo& listed)
{
    AttachedInterface entry;
    entry.path = listed.path;
    entry.description = listed.description;
    entry.dfuMode = listed.dfuMode;
    entry.attachId = listed.attachId;
    return entry;
}

// Interface number and mode are left out on purpose: the run-time and DFU-mode forms of a device
// at one port, and its several interfaces, all count as one place.
bool samePlace(const usb::InterfaceLocation& a, const usb::InterfaceLocation& b)
{
    return a.bus == b.bus && a.ports == b.ports;
}

NotChosen because(NotChosen::Why why)
{
    NotChosen notChosen;
    notChosen.why = why;
    return notChosen;
}

std::string withoutPrefix(std::string text)
{
    // Searching backwards from position 0 can match only at the start, so "usb-1-3" becomes "1-3"
    // and a later "usb-" is left alone.
    return text.rfind("usb-", 0) == 0 ? text.substr(4) : text;
}

} // namespace

std::optional<std::string> AttachedInterface::serial() const
{
    // Index 0 gives nullopt without a request. Any other answer, even an absent string, is kept in
    // the shared DeviceInfo, so asking again does not open the device.
    return deviceString(*info, info->descriptor.serialIndex);
}

std::optional<std::string> AttachedInterface::name() const
{
    return dfuMode ? deviceString(*info, 4) : std::nullopt;
}

std::vector<AttachedInterface> listInterfaces()
{
    std::vector<AttachedInterface> found;
    if (const auto transport = DFU_Transport())
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces())
            found.push_back(fromListing(listed));
    return found;
}

AttachedInterface readInterface(AttachedInterface listed)
{
    RefusalReason why = RefusalReason::Gone;
    listed.info = deviceInfo(listed.path, &why, MissingStrings::TakeAsItIs);
    // Set exactly when info is null, so a successful read also clears a problem left from an
    // earlier one.
    listed.problem = listed.info ? std::nullopt : std::optional(why);
    return listed;
}

std::vector<AttachedInterface> attachedInterfaces()
{
    std::vector<AttachedInterface> found = listInterfaces();
    for (AttachedInterface& entry : found)
        entry = readInterface(std::move(entry));
    return found;
}

bool atPlace(const std::string& wanted, const std::string& path)
{
    // A '#' marks a full interface path, which must match as a whole; anything else is compared as
    // a bus place.
    if (wanted.find('#') != std::string::npos)
        return usb::InterfacePath(wanted) == usb::InterfacePath(path);
    const std::string place = withoutPrefix(wanted);
    std::string listed = withoutPrefix(path.substr(0, path.find('#')));
    // The listed path is cut only as far as the wanted text is vague: "1-3" matches
    // "usb-1-3:1.0#..." after both cuts, while "1-3:1.1" keeps the ":1.0" in the comparison and
    // does not.
    if (place.find(':') == std::string::npos)
        listed = listed.substr(0, listed.find(':'));
    return !place.empty() && place == listed;
}

bool samePlace(const std::string& path, const std::string& other)
{
    const std::optional<usb::InterfaceLocation> a = usb::parseInterfacePath(path);
    const std::optional<usb::InterfaceLocation> b = usb::parseInterfacePath(other);
    // A path that does not parse is at no place, not even the same one as itself.
    return a && b && samePlace(*a, *b);
}

std::variant<AttachedInterface, NotChosen> chooseInterface(const Wanted& wanted)
{
    const std::vector<AttachedInterface> listed = listInterfaces();
    std::vector<AttachedInterface> there;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(there),
                 [&](const AttachedInterface& entry) { return !wanted.place || atPlace(*wanted.place, entry.path); });
    if (wanted.place && there.empty())
        return because(NotChosen::Why::NothingAtPlace);
    std::vector<AttachedInterface> candidates;
    for (const AttachedInterface& entry : there) {
        if (entry.dfuMode != wanted.dfuMode)
            continue;
        if (wanted.serial) {
            AttachedInterface read = readInterface(entry);
            // An interface that cannot be read is dropped here, so it can end as NoSuchSerial but
            // not as NoAccess or Unreadable.
            if (read.info && read.serial() == wanted.serial)
                candidates.push_back(std::move(read));
        } else {
            candidates.push_back(entry);
        }
    }
    if (candidates.empty()) {
        if (wanted.serial)
            return because(NotChosen::Why::NoSuchSerial);
        if (wanted.place)
            return because(NotChosen::Why::WrongMode);
        NotChosen none = because(NotChosen::Why::NoDevice);
        // Looks through the whole listing, since the candidates hold only the wanted mode.
        none.runTimePresent =
            std::any_of(listed.begin(), listed.end(), [](const AttachedInterface& e) { return !e.dfuMode; });
        return none;
    }
    // Interfaces are counted, not devices: one device with two matching interfaces is already
    // several.
    if (candidates.size() > 1) {
        NotChosen several = because(NotChosen::Why::SeveralDevices);
        several.count = candidates.size();
        return several;
    }
    // With a wanted serial the candidate was read above; otherwise this is its first read. A
    // device that left since the listing fails here and is reported as Unreadable.
    AttachedInterface chosen =
        candidates.front().info ? std::move(candidates.front()) : readInterface(std::move(candidates.front()));
    if (!chosen.info) {
        NotChosen unread =
            because(chosen.problem == RefusalReason::NoAccess ? NotChosen::Why::NoAccess : NotChosen::Why::Unreadable);
        unread.path = chosen.path;
        return unread;
    }
    return chosen;
}

std::variant<AttachedInterface, NotChosen> waitForInterface(const Wanted& wanted, std::chrono::milliseconds wait,
                                                            const std::atomic<bool>& stop)
{
    const auto transport = DFU_Transport();
    // Without a transport there is no clock to wait on, so the question is asked just once.
    if (!transport)
        return chooseInterface(wanted);
    usb::Clock& clock = transport->clock();
    const usb::Micros deadline = clock.now() + wait;
    for (;;) {
        std::variant<AttachedInterface, NotChosen> chosen = chooseInterface(wanted);
        // Tested after choosing, so a wait of 0 still gets one attempt, and a timeout returns the
        // reason of the last attempt. An interface found in the same round wins over a stop.
        if (std::holds_alternative<AttachedInterface>(chosen) || clock.now() >= deadline)
            return chosen;
        if (stop.load())
            return because(NotChosen::Why::StoppedWaiting);
        clock.sleepFor(kListInterval);
    }
}

LeaveWatch watchLeaving(const std::string& path, std::uint64_t attachId, std::uint16_t detachTimeout,
                        const std::function<bool()>& stopped)
{
    LeaveWatch watch;
    const auto transport = DFU_Transport();
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(path);
    if (!transport || !place)
        return watch;
    usb::Clock& clock = transport->clock();
    // A detachTimeout of 255 ms gives 5 s, one of 8000 ms gives 8 s.
    const usb::Micros comeBackTime =
        std::max<usb::Micros>(kLeastComeBackTime, std::chrono::milliseconds(detachTimeout));
    const usb::Micros start = clock.now();
    bool gone = false; // no interface of it at its place since goneAt
    usb::Micros goneAt{0};
    for (;;) {
        bool stillThere = false, runTime = false, cameBack = false;
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces()) {
            const std::optional<usb::InterfaceLocation> at = usb::parseInterfacePath(listed.path);
            if (!at || !samePlace(*at, *place))
                continue;
            if (!listed.dfuMode)
                runTime = true;
            else if (listed.attachId == attachId)
                stillThere = true;
            else
                cameBack = true;
        }
        const usb::Micros now = clock.now();
        watch.after = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        // A run-time interface outweighs a new DFU-mode one in the same listing.
        if (runTime || cameBack) {
            watch.outcome = runTime ? LeaveWatch::Outcome::Left : LeaveWatch::Outcome::CameBack;
            return watch;
        }
        // Only the first listing without the device sets goneAt; if the old attachment shows up
        // again, gone is reset and the next absence is timed afresh.
        if (!stillThere && !gone)
            goneAt = now;
        gone = !stillThere;
        // Counted from goneAt, not from the start: with 5 s allowed, a device that goes after 3 s
        // is taken as Left at about 8 s.
        if (gone && now - goneAt >= comeBackTime) {
            watch.outcome = LeaveWatch::Outcome::Left;
            return watch;
        }
        if (!gone && now - start >= comeBackTime) {
            watch.outcome = LeaveWatch::Outcome::StillThere;
            return watch;
        }
        if (stopped()) {
            watch.outcome = LeaveWatch::Outcome::Stopped;
            return watch;
        }
        clock.sleepFor(kListInterval);
    }
}

std::optional<std::string> watchForDfuMode(const std::string& runTimePath, const std::optional<std::string>& serial,
                                           std::chrono::milliseconds window, const std::atomic<bool>& stop)
{
    const auto transport = DFU_Transport();
    const std::optional<usb::InterfaceLocation> place = usb::parseInterfacePath(runTimePath);
    if (!transport || !place)
        return std::nullopt;
    usb::Clock& clock = transport->clock();
    const usb::Micros deadline = clock.now() + window;
    for (;;) {
        std::vector<std::pair<std::uint8_t, AttachedInterface>> there; // interface number, entry
        for (const usb::DfuInterfaceInfo& listed : transport->enumerateDfuInterfaces()) {
            const std::optional<usb::InterfaceLocation> at = usb::parseInterfacePath(listed.path);
            if (listed.dfuMode && at && samePlace(*at, *place))
                there.emplace_back(at->interfaceNumber, fromListing(listed));
        }
        // Serial numbers are read only to settle a tie, because reading may open each device.
        if (there.size() > 1 && serial) {
            decltype(there) sameSerial;
            for (auto& [number, entry] : there) {
                AttachedInterface read = readInterface(entry);
                if (read.info && read.serial() == serial)
                    sameSerial.emplace_back(number, std::move(read));
            }
            // The serial is a preference, not a condition: when none matches, all entries stay and
            // the interface number decides.
            if (!sameSerial.empty())
                there = std::move(sameSerial);
        }
        const auto first = std::min_element(there.begin(), there.end(),
                                            [](const auto& a, const auto& b) { return a.first < b.first; });
        if (first != there.end())
            return first->second.path;
        // Tested after the look, so even a window of 0 lists once.
        if (stop.load() || clock.now() >= deadline)
            return std::nullopt;
        clock.sleepFor(kListInterval);
    }
}

} // namespace kivo::dfu

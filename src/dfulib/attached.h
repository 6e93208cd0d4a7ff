// The DFU interfaces attached now, as the front-ends see them: listing them
// with what their descriptors say, choosing one by its place on the bus or
// its serial number (waiting for it), and watching a place on the bus for a
// device that was told to leave DFU mode or to go to it. Over the current
// context's transport (dfu_backend.h); descriptors come from the device
// cache (device_cache.h).
//
// Only what the bus shows is judged: what a request returned never says
// that a device left or came back.
#pragma once

#include "dfulib/capabilities.h"
#include "dfulib/device_cache.h"
#include "dfulib/refusal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::dfu {

// One DFU interface the system lists.
struct AttachedInterface {
    std::string path;                       // as listed (see usb/interface_path.h)
    std::optional<std::string> description; // the system's text for the device, when it has one
    bool dfuMode = true;                    // false: a run-time interface
    std::uint64_t attachId = 0;             // changes whenever a device is attached at the path
    // Its descriptors once read (readInterface); null before, or when they
    // could not be read (`problem` then says why: Gone, NoAccess, Unreadable).
    std::shared_ptr<const DeviceInfo> info;
    std::optional<RefusalReason> problem;

    // Only with info: what the device check makes of it (its mode as listed).
    DeviceCheck check() const { return checkDevice(info->functional, dfuMode); }
    // Only with info; null where the device has no such string or did not
    // give it (may read it now through a new connection).
    std::optional<std::string> serial() const;
    std::optional<std::string> name() const; // string 4, DFU mode only
};

// The interfaces the transport lists now, not read (no request to any
// device). Empty without a transport.
std::vector<AttachedInterface> listInterfaces();
// The interface with its descriptors read now: a device whose strings are
// missing is read again a few times at once, then taken without them.
AttachedInterface readInterface(AttachedInterface listed);
// listInterfaces(), each read.
std::vector<AttachedInterface> attachedInterfaces();

// Whether `path` is at the place `wanted` names: a full interface path
// (letter case ignored), or its bus place ("1-3", "1-3:1.0", with or
// without "usb-"), which stays the same across DETACH while the path's
// class tail does not.
bool atPlace(const std::string& wanted, const std::string& path);
// Whether two interface paths are at the same place (bus and port chain).
bool samePlace(const std::string& path, const std::string& other);

// Which interface a front-end wants.
struct Wanted {
    std::optional<std::string> place;  // --device: see atPlace
    std::optional<std::string> serial; // --serial: the device's serial number string
    bool dfuMode = true;               // the mode it must be in
};

// Why no interface was chosen.
struct NotChosen {
    enum class Why {
        NothingAtPlace, // no interface at all at the wanted place
        NoSuchSerial,   // none in the wanted mode has the wanted serial number
        WrongMode,      // at the wanted place, but only in the other mode
        NoDevice,       // none in the wanted mode (runTimePresent: one in run-time mode is)
        SeveralDevices, // `count` in the wanted mode, and nothing said which
        NoAccess,       // the one chosen cannot be opened by this user (`path`)
        Unreadable,     // the one chosen could not be read (`path`)
        StoppedWaiting, // the stop signal ended the wait
    };
    Why why = Why::NoDevice;
    std::size_t count = 0;
    bool runTimePresent = false;
    std::string path;
};

// The one interface in the wanted mode that the place and serial leave,
// with its descriptors read. Serial numbers are read only when asked for
// (reading opens the device).
std::variant<AttachedInterface, NotChosen> chooseInterface(const Wanted& wanted);
// The same, asked again every few milliseconds until exactly one is there
// or `wait` has passed on the transport's clock (a device just plugged in or
// switched may still be enumerating) or `stop` is set (StoppedWaiting).
std::variant<AttachedInterface, NotChosen> waitForInterface(const Wanted& wanted, std::chrono::milliseconds wait,
                                                            const std::atomic<bool>& stop);

// How long a device told to leave DFU mode may take to come back at its
// place: its wDetachTimeOut, and this at least (a bootloader that refuses
// the new firmware may come back in DFU mode seconds later).
inline constexpr std::chrono::seconds kLeastComeBackTime{5};

// What the bus showed at a device's place after it was told to leave DFU mode.
struct LeaveWatch {
    enum class Outcome {
        Left,       // its run-time interface came up at its place, or no DFU-mode
                    // interface was there for the whole come-back time after it went
        CameBack,   // it went and a DFU-mode interface came back there (its
                    // bootloader did not start the new firmware)
        StillThere, // its DFU-mode interface never went within the come-back time
        Stopped,    // the stop signal ended the watch
    };
    Outcome outcome = Outcome::StillThere;
    std::chrono::milliseconds after{0}; // since the watch began, when it ended
};

// Watches the place of the DFU-mode interface `path` (attached as
// `attachId`, with wDetachTimeOut `detachTimeout` ms) after the device was
// told to leave DFU mode. Waits on the transport's clock (virtual for the
// simulated device) and lists the interfaces every few milliseconds; a new
// attachment at the place (another attachId) is a device that came back.
// `stopped` is asked between two listings; true ends the watch (Stopped).
LeaveWatch watchLeaving(const std::string& path, std::uint64_t attachId, std::uint16_t detachTimeout,
                        const std::function<bool()>& stopped);

// After DETACH: the DFU-mode interface that appeared at the place of the
// run-time interface `runTimePath`, waited for until `window` has passed on
// the transport's clock or `stop` is set; nullopt when none did. Several
// there (a device with more than one, or one still listed from before):
// those with the run-time `serial`, when any has it, then the lowest
// interface number.
std::optional<std::string> watchForDfuMode(const std::string& runTimePath, const std::optional<std::string>& serial,
                                           std::chrono::milliseconds window, const std::atomic<bool>& stop);

} // namespace kivo::dfu

// Simulated DFU devices behind real usbfs nodes: a umockdev testbed holds a
// USB device record for each board on a simulated bus (sim_bus.h), and an
// ioctl handler answers the usbdevfs requests libusb makes on its
// /dev/bus/usb node by forwarding them to the board (usbfs_handler.h). An
// unmodified libusb program in this process, or in a child process started
// from it, then reaches the simulated devices as real hardware:
// enumeration, hotplug, descriptors, strings, control transfers.
//
// The bus keeps the real clock (boards coming back late, the shared bus
// time); the boards may run on any clock. Boards sit at root ports of bus 1.
// Whatever happens on the bus (plug, pull out, replace, an unplug fault, a
// re-enumeration) reaches the testbed in order on a thread of the adapter's
// own: umockdev removes a node only once its worker is free.
//
// Needs umockdev's preload library loaded in this process (reexecUnderUmockdev);
// without it libusb sees the machine's real /sys and finds nothing.
#pragma once

#include "sim/sim_bus.h"
#include "sim/sim_device.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kivo::sim {

class UmockdevBus {
public:
    // Creates an empty testbed (bus 1, no devices) over a bus of its own.
    // Throws std::runtime_error when the preload is not active.
    explicit UmockdevBus(SimBus::Options options = {});
    // Pulls out every device and deletes the testbed.
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus&) = delete;
    UmockdevBus& operator=(const UmockdevBus&) = delete;

    // Plugs `device` in on bus 1 at root port `port` (1..127): adds its record
    // and sends the "add" uevent; returns once the node is there. A device
    // already at that port is pulled out first. Each plug gets a new device
    // number, as a real bus gives a re-attached device a new address. The
    // device's unplug faults pull it out. Returns the device node, e.g.
    // "/dev/bus/usb/001/002". Throws std::runtime_error when umockdev
    // refuses the record (the device is then off the bus again).
    std::string plug(std::shared_ptr<SimDevice> device, std::uint8_t port = 1);

    // Pulls out the device at `port`: "remove" uevent first (libusb needs the
    // node name from it), then the record; returns once it is gone. Open
    // connections then fail with NoDevice. Nothing happens when the port is
    // empty.
    void unplug(std::uint8_t port = 1);

    // Whether a device is plugged in at `port` (its node is there).
    bool plugged(std::uint8_t port = 1) const;

    // The file inside the testbed that stands for the node of the device at
    // `port` (empty when none), e.g. to take its permissions away.
    std::string deviceNodeFile(std::uint8_t port = 1) const;

    // The bus behind the testbed: what is plugged there at root ports of bus
    // 1 (BusPlace{1, {port}}) shows in the testbed, without waiting for it.
    SimBus& bus();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// True when umockdev's preload library is active in this process.
bool umockdevActive();

// Starts the running program again, same arguments, with umockdev's preload
// library added to LD_PRELOAD. Returns only when that fails, with the reason.
std::string reexecUnderUmockdev(char** argv);

} // namespace kivo::sim

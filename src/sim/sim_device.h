// A simulated USB device in DFU mode (DFU 1.1 with the 1.1a extended
// commands, or plain DFU 1.1: see PlainDfu), answering control requests as a
// real device would. What it is made to be is its SimConfig (sim_config.h);
// its behaviours live in sim/device/ (device_core.h says which where). One
// model, two adapters: the in-process transport (sim_transport.h) and the
// umockdev adapter that puts it behind real usbfs nodes for libusb, both
// over a simulated bus (sim_bus.h).
//
// Thread-safe. Each device has its own lock: requests and what they change
// are taken one at a time under it (also while a request's bus time or a
// held answer passes on the clock), so several devices work in parallel from
// several threads. Its identity (config(), the descriptors) and whether it is
// unplugged or claimed elsewhere are read without waiting for a request in
// progress.
#pragma once

#include "sim/sim_config.h"
#include "usb/clock.h"
#include "usb/transport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sim {

// The standard requests the simulated device answers (USB 2.0, 9.4).
inline constexpr std::uint8_t kGetDeviceStatus = 0;
inline constexpr std::uint8_t kGetDescriptor = 6;
inline constexpr std::uint8_t kGetConfiguration = 8;
inline constexpr std::uint8_t kSetConfiguration = 9;
inline constexpr std::uint8_t kGetInterface = 10;
inline constexpr std::uint8_t kSetInterface = 11;

class SimDevice {
public:
    SimDevice(SimConfig config, std::shared_ptr<usb::Clock> clock);

    // A copy of the configuration as it is now (dfuMode and serial change
    // when the device changes mode).
    SimConfig config() const;

    // Descriptors as the device returns them to GET_DESCRIPTOR.
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configDescriptor() const; // DFU functional descriptor in the interface's extra bytes
    // String descriptor in USB form (bLength, bDescriptorType 3, UTF-16LE); index 0 = language list.
    std::optional<std::vector<std::uint8_t>> stringDescriptor(std::uint8_t index) const;

    // Every control request the host sends: standard (GET_DESCRIPTOR,
    // SET_INTERFACE, SET_CONFIGURATION ...) and DFU class requests. Charges
    // the bus time to the clock. Counts the request. `hostTimeout` is how
    // long the host waits for the answer, when the adapter knows it: a
    // request the device would hold longer ends in Timeout (the host's wait
    // itself is the adapter's to charge).
    usb::UsbStatus control(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                           usb::Micros hostTimeout = usb::Micros::max());
    bool setAlternateSetting(int alternate);

    // Faults. A fault stays active until cleared; request counts start at
    // the request after addFault.
    void addFault(const SimFault& fault);
    void clearFaults();

    // Another program on the host holds the interface: claiming it answers
    // Busy (EBUSY through usbfs) until it lets go.
    void setClaimedByAnotherProgram(bool claimed);
    bool claimedByAnotherProgram() const;

    // Called (outside the lock) when an unplug fault fires, so the adapter
    // can remove the device from its bus.
    void setUnplugHandler(std::function<void()> handler);
    bool unplugged() const;
    // After an unplug: the board is plugged in again, powers up in dfuIDLE
    // with its memory kept; attach it to a transport again to use it.
    void plugBackIn();

    // Run-time mode: after DETACH, a device whose attributes have bit 3
    // (will detach) leaves the bus by itself and comes back in DFU mode;
    // any other waits for a USB reset within the DETACH's timeout (at most
    // wDetachTimeOut). The handler is called (outside the lock) once the
    // device has switched, so the adapter can re-enumerate it; from then on
    // config().dfuMode is true and its descriptors describe DFU mode.
    void setReenumerateHandler(std::function<void()> handler);
    // A USB reset from the host. In appDETACH within the detach timeout it
    // switches to DFU mode as above; otherwise a run-time device restarts its
    // application (appIDLE). A DFU-mode device in dfuMANIFEST-WAIT-RESET (or
    // a plain one in dfuIDLE with a valid firmware, see PlainDfu) starts its
    // new firmware (run-time mode, re-enumerated as above); in any other
    // state it is not changed. False when the device is gone after it:
    // unplugged, or it left the bus during the reset (resetLeavesBus).
    bool busReset();

    // How a request's bus time passes (SimTiming::transferFixed and
    // transferPerByte): called with it, under the device's lock, before the
    // request is carried out. A bus whose boards share the bus time sets it
    // (SimBus); empty (the default): the time passes on the device's clock.
    void setBusTime(std::function<void(usb::Micros)> carry);

    // Called (outside the lock, on the caller's thread) before every control
    // request is handled, with its setup and its number (from 1). Tests use it
    // to stop an operation at a chosen point; it may block.
    void setRequestHook(std::function<void(const usb::ControlSetup&, std::uint64_t)> hook);

    // Inspection for tests and the demo. readMemory reads the memory of
    // alternate setting 0; unmapped bytes read as 0x00.
    std::vector<std::uint8_t> readMemory(std::uint32_t address, std::uint32_t length) const;
    // Every memory, e.g. 0x00 for "old firmware": bytes other than 0xFF then
    // count as programmed (not erased) for the flash rules.
    void fillMemory(std::uint8_t value);
    std::uint64_t controlRequestCount() const; // requests answered or failed while plugged in
    // Programmings of a byte that was not erased since its last programming,
    // over every memory (refused ones included). 0 for a sound host.
    std::uint64_t bytesProgrammedTwice() const;
    // Sector erases of alternate setting 0 so far, by sector address (only
    // sectors erased at least once; a mass erase counts for every sector).
    std::map<std::uint32_t, std::uint64_t> sectorErases() const;
    // GETSTATUS requests that came while a job ran, before its reported poll timeout.
    std::uint64_t earlyPollCount() const;
    // DNLOAD data blocks received whose bytes include `address`.
    std::uint64_t dataBlocksCovering(std::uint32_t address) const;
    std::uint8_t state() const; // DFU bState
    // Where the firmware was started when the device last left DFU mode (the
    // address pointer of a 1.1a device, 0 for a plain device's application
    // area); nullopt while it never left.
    std::optional<std::uint32_t> firmwareStartedAt() const;
    int alternateSetting() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace kivo::sim

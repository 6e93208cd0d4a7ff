// The one interface between the DFU libraries and a USB stack.
//
// Two backends implement it: libusb (real hardware, libusb_transport.h) and
// the in-process simulated device (sim/sim_transport.h). Which one runs is
// decided once, where a program or test is put together, and installed with
// DFU_UseTransport (dfulib/dfu_backend.h); nothing above this layer knows
// which it is.
//
// Every call may be made from any thread. Calls never block longer than the
// timeout they are given (or a short internal bound when they take none).
#pragma once

#include "usb/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::usb {

// One DFU-class interface (class 0xFE, subclass 0x01) of an attached device.
struct DfuInterfaceInfo {
    // Stable while the device stays plugged in (bus and port chain, not the
    // address); ends in the braced lower-case GUID text of its class, see
    // interface_path.h. At most 259 characters.
    std::string path;
    // The product text the system holds for the device, or a generic text
    // with VID:PID; nullopt when it cannot be read.
    std::optional<std::string> description;
    bool dfuMode = true; // protocol 0x02; false for run-time (protocol 0x01)
    // Changes whenever a device is (re)attached at this path, so cached
    // descriptors can be told from a new device at the same place.
    std::uint64_t attachId = 0;
};

enum class TransferStatus {
    Ok,
    Stall,    // the device answered with a STALL handshake
    Timeout,  // no answer within the timeout
    NoDevice, // the device is gone
    Error,    // any other failure
};

// A setup packet of a control transfer.
struct ControlSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0; // bytes of the data stage
};

// An open device. Closing is destroying it.
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;

    // The 18-byte device descriptor and the whole active configuration
    // descriptor (interface, endpoint and class-specific descriptors included).
    virtual std::vector<std::uint8_t> deviceDescriptor() = 0;
    virtual std::vector<std::uint8_t> configDescriptor() = 0;

    // String descriptor `index` in the device's first language, as UTF-16LE
    // code units decoded to UTF-8; nullopt when the device refuses it.
    virtual std::optional<std::string> stringDescriptor(std::uint8_t index) = 0;

    // Claims the interface and selects the alternate setting.
    virtual bool claimInterface(int interfaceNumber) = 0;
    virtual bool setAlternateSetting(int interfaceNumber, int alternate) = 0;

    // One control transfer. `data` holds setup.length bytes: read from for
    // OUT, written to for IN. *actual receives the bytes moved.
    virtual TransferStatus control(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                                   Micros timeout) = 0;

    // A USB reset of the whole device (e.g. to end a DFU detach). A device
    // that re-enumerates (comes back with other descriptors) is gone for
    // this connection afterwards: close it and find the device again. True
    // when the reset was done or the device re-enumerated; false when it
    // failed or the backend cannot reset a device (the default).
    virtual bool resetDevice() { return false; }
};

enum class OpenError {
    None,
    NotFound,   // no such path now
    Permission, // present but access denied
    Busy,       // claimed by another program or driver
    Failed,
};

struct HotplugEvent {
    bool arrived = false;        // false: removed
    bool hasDfuInterface = false; // for arrivals: the device offers a DFU-class interface
};

class Transport {
public:
    virtual ~Transport() = default;

    // The DFU-class interfaces present now, in a stable order (by path).
    // Cheap: answered from what the backend already holds where it can.
    virtual std::vector<DfuInterfaceInfo> enumerateDfuInterfaces() = 0;

    virtual std::unique_ptr<DeviceConnection> open(const std::string& path, OpenError* error) = 0;

    // Called on a backend thread for every arrival and removal. One handler;
    // a new call replaces it, an empty function removes it.
    virtual void setHotplugHandler(std::function<void(const HotplugEvent&)> handler) = 0;

    // The time source the protocol code waits on.
    virtual Clock& clock() = 0;
};

} // namespace kivo::usb

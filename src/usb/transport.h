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

// The one result convention of this layer. Every operation that can fail
// returns a UsbResult: its value on success, else one UsbStatus saying why.
// Operations that answer from what the connection or backend already holds
// cannot fail and return their value directly (said per operation below).
// A backend maps the codes of its USB stack onto these; a code that maps to
// none is reported as Error and logged by the backend with its own name.
enum class UsbStatus : std::uint8_t {
    Ok,
    Stall,       // the device answered with a STALL handshake
    Timeout,     // no answer within the timeout
    NoDevice,    // the device is gone
    NotFound,    // no such path, interface or descriptor now
    Access,      // present, but this user may not open it
    Busy,        // claimed by another program or driver
    Unsupported, // the backend cannot do this
    Error,       // any other failure (logged by the backend)
};

// A value of T, or the UsbStatus that says why there is none. Read the value
// only after checking ok() (or the bool conversion).
template <class T>
class [[nodiscard]] UsbResult {
public:
    UsbResult(T value) : m_status(UsbStatus::Ok), m_value(std::move(value)) {}
    // A failure; `status` is never Ok here.
    UsbResult(UsbStatus status) : m_status(status == UsbStatus::Ok ? UsbStatus::Error : status) {}

    bool ok() const { return m_status == UsbStatus::Ok; }
    explicit operator bool() const { return ok(); }
    UsbStatus status() const { return m_status; }

    T& value() { return *m_value; }
    const T& value() const { return *m_value; }
    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }

    // The value, or `fallback` on failure (e.g. open(path).valueOr(nullptr)).
    T valueOr(T fallback) && { return ok() ? std::move(*m_value) : std::move(fallback); }

    // Equal to a value when it holds an equal value (as std::optional).
    template <class U>
    friend bool operator==(const UsbResult& result, const U& other)
    {
        return result.ok() && *result.m_value == other;
    }

private:
    UsbStatus m_status;
    std::optional<T> m_value;
};

// The result of an operation that yields nothing but its outcome.
template <>
class [[nodiscard]] UsbResult<void> {
public:
    UsbResult() = default;
    UsbResult(UsbStatus status) : m_status(status) {}
    bool ok() const { return m_status == UsbStatus::Ok; }
    explicit operator bool() const { return ok(); }
    UsbStatus status() const { return m_status; }

private:
    UsbStatus m_status = UsbStatus::Ok;
};

// The name of a status for logs and test messages ("stall", "no-device", ...).
const char* toString(UsbStatus status);

// A setup packet of a control transfer.
struct ControlSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0; // bytes of the data stage
};

// An open device. Closing is destroying it; it releases what it claimed.
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;

    // The 18-byte device descriptor and the whole active configuration
    // descriptor (interface, endpoint and class-specific descriptors
    // included). The libusb backend answers from what it read when the
    // connection was opened; the simulated one asks its device again. Never
    // fails: empty when the device does not answer. The caller gets its own
    // copy.
    virtual std::vector<std::uint8_t> deviceDescriptor() = 0;
    virtual std::vector<std::uint8_t> configDescriptor() = 0;

    // String descriptor `index` in the device's first language, its UTF-16LE
    // code units decoded to UTF-8 (usb/string_descriptor.h). Touches the
    // bus: up to two GET_DESCRIPTOR requests (the language list is read once
    // per connection), each bounded by a short internal timeout.
    // Errors: NotFound for index 0 (the language list is not a string) or a
    // device without languages or with a malformed answer; Stall when the
    // device refuses the index; Timeout, NoDevice, Error.
    virtual UsbResult<std::string> stringDescriptor(std::uint8_t index) = 0;

    // Claims interface `interfaceNumber` for this connection (released when
    // the connection closes). May touch the bus and block briefly.
    // Errors: NotFound (no such interface), Busy (claimed by another program
    // or driver), NoDevice, Error.
    virtual UsbResult<void> claimInterface(int interfaceNumber) = 0;

    // SET_INTERFACE: selects alternate setting `alternate` of a claimed
    // interface. Touches the bus; blocks until the device answers.
    // Errors: NotFound (no such interface or alternate), Stall, NoDevice, Error.
    virtual UsbResult<void> setAlternateSetting(int interfaceNumber, int alternate) = 0;

    // One control transfer; blocks until it ends, never longer than
    // `timeout`. `data` holds setup.length bytes: read from for OUT, written
    // to for IN (it may be null only when setup.length is 0). The value is
    // the number of bytes moved in the data stage (an IN answer may be
    // shorter than asked). The caller owns `data`.
    // Errors: Stall (the device refused the request), Timeout, NoDevice,
    // Error (also for data == nullptr with a data stage).
    virtual UsbResult<std::size_t> control(const ControlSetup& setup, std::uint8_t* data, Micros timeout) = 0;

    // A USB reset of the whole device (e.g. to end a DFU detach). Touches the
    // bus and may block while the device re-enumerates. A device that comes
    // back with other descriptors is gone for this connection afterwards:
    // close it and find the device again. Ok when the reset was done or the
    // device re-enumerated.
    // Errors: Unsupported (the backend cannot reset a device: the default),
    // NoDevice, Error.
    virtual UsbResult<void> resetDevice() { return UsbStatus::Unsupported; }
};

struct HotplugEvent {
    bool arrived = false;         // false: removed
    bool hasDfuInterface = false; // for arrivals: the device offers a DFU-class interface
};

class Transport {
public:
    virtual ~Transport() = default;

    // The DFU-class interfaces present now, in a stable order (by path).
    // Cheap: answered from what the backend already holds where it can; no
    // control transfers to a device already seen. Never fails: a device that
    // cannot be read is left out.
    virtual std::vector<DfuInterfaceInfo> enumerateDfuInterfaces() = 0;

    // Opens the device offering the interface at `path` (as listed by
    // enumerateDfuInterfaces) and reads its descriptors. May block briefly;
    // no class requests are sent. The caller owns the connection.
    // Errors: NotFound (no such path now, or it no longer offers that
    // interface), Access (present but this user may not open it), Busy,
    // NoDevice, Error.
    virtual UsbResult<std::unique_ptr<DeviceConnection>> open(const std::string& path) = 0;

    // Called on a backend thread for every arrival and removal. One handler;
    // a new call replaces it, an empty function removes it. Never fails.
    virtual void setHotplugHandler(std::function<void(const HotplugEvent&)> handler) = 0;

    // The time source the protocol code waits on. Never fails; lives as long
    // as the transport.
    virtual Clock& clock() = 0;

    // Whether DeviceConnection::resetDevice() makes a device enumerate
    // again. Where it does not (Windows: the reset only resets the pipes,
    // and reports success), a device that switches mode or starts its
    // firmware only on a USB reset must be replugged by hand. Answers from
    // what is known; no bus traffic.
    virtual bool resetReenumerates() const { return true; }
};

} // namespace kivo::usb

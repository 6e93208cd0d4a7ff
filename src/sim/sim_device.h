// A simulated USB device in DFU mode (DFU 1.1 with the 1.1a extended
// commands), answering control requests as a real device would. One model,
// two adapters: the in-process transport (sim_transport.h) and the umockdev
// adapter that puts it behind real usbfs nodes for libusb.
//
// Thread-safe: every public call takes the device's lock.
#pragma once

#include "usb/clock.h"
#include "usb/transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sim {

struct SimTiming {
    // What the device reports in bwPollTimeout, and how long it is really busy.
    usb::Micros reportedWritePoll{std::chrono::milliseconds(5)};
    usb::Micros realWriteBusy{std::chrono::milliseconds(5)};
    usb::Micros reportedErasePoll{std::chrono::milliseconds(20)};
    // Real busy time to erase one sector, by sector size: linear between
    // these points is not needed; the benchmark's 16/64/128 KiB figures are
    // given as a per-KiB rate plus a fixed part.
    usb::Micros eraseBusyFixed{std::chrono::milliseconds(0)};
    usb::Micros eraseBusyPerKiB{std::chrono::microseconds(0)};
    // Bus time charged for every control transfer: fixed part plus per data byte.
    usb::Micros transferFixed{0};
    usb::Micros transferPerByte{0};
};

struct SimConfig {
    std::string name = "KIVO100";             // string descriptor 4
    std::vector<std::string> layouts = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    std::uint16_t transferSize = 2048;
    std::uint16_t dfuVersion = 0x011A;
    std::uint8_t attributes = 0x0B;           // can download, can upload, will detach
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    std::uint16_t bcdDevice = 0x0200;
    std::string product = "KIVO DFU device";  // iProduct
    bool dfuMode = true;                      // false: a run-time interface (protocol 1)
    SimTiming timing;
};

// Faults a test can inject. Addresses are device addresses; counts are
// control requests counted from 1 since the fault was added.
struct SimFault {
    enum class Kind {
        UnplugAfterRequests, // the device disappears after `count` requests
        UnplugAtAddress,     // ... when a write, erase or read reaches `address`
        StatusAtAddress,     // an erase/write/read at `address` fails with `status`
        StallRequest,        // request number `count` is stalled
        TimeoutRequest,      // request number `count` gets no answer
        CorruptByte,         // the byte written at `address` is stored inverted
        SlowDevice,          // every busy time is multiplied by `factor`
        WrongStateStatus,    // GETSTATUS number `count` answers in a state the protocol does not allow
        BusyBeyondPoll,      // the device stays busy `factor` times its reported poll timeout
    };
    Kind kind = Kind::StallRequest;
    std::uint64_t count = 0;
    std::uint32_t address = 0;
    std::uint8_t status = 0; // DFU bStatus code
    double factor = 1.0;
};

class SimDevice {
public:
    SimDevice(SimConfig config, std::shared_ptr<usb::Clock> clock);

    const SimConfig& config() const;

    // Descriptors as the device returns them to GET_DESCRIPTOR.
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configDescriptor() const; // DFU functional descriptor in the interface's extra bytes
    // String descriptor in USB form (bLength, bDescriptorType 3, UTF-16LE); index 0 = language list.
    std::optional<std::vector<std::uint8_t>> stringDescriptor(std::uint8_t index) const;

    // Every control request the host sends: standard (GET_DESCRIPTOR,
    // SET_INTERFACE, SET_CONFIGURATION ...) and DFU class requests. Charges
    // the bus time to the clock. Counts the request.
    usb::TransferStatus control(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual);
    bool setAlternateSetting(int alternate);

    // Faults.
    void addFault(const SimFault& fault);
    void clearFaults();

    // Called (outside the lock) when an unplug fault fires, so the adapter
    // can remove the device from its bus.
    void setUnplugHandler(std::function<void()> handler);
    bool unplugged() const;

    // Inspection for tests and the demo.
    std::vector<std::uint8_t> readMemory(std::uint32_t address, std::uint32_t length) const;
    void fillMemory(std::uint8_t value); // e.g. 0x00 for "old firmware"
    std::uint64_t controlRequestCount() const;
    std::uint8_t state() const; // DFU bState

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace kivo::sim

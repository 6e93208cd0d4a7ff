// Talks to a simulated device as the host side would, one request at a
// time (the tests of the device model share it).
#pragma once

#include "sim/sim_device.h"
#include "usb/clock.h"
#include "usb/dfu_class.h"

#include <cstdint>
#include <vector>

namespace kivo::test {

struct Status {
    usb::UsbStatus transfer;
    std::uint8_t status = 0;
    std::uint32_t pollMs = 0;
    std::uint8_t state = 0;
};

// Talks to the device as the host side would, one request at a time.
struct Host {
    sim::SimDevice& dev;

    usb::UsbStatus out(std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data = {})
    {
        std::size_t actual = 0;
        return dev.control({usb::dfu::kRequestOut, request, value, 0, static_cast<std::uint16_t>(data.size())},
                           data.data(), &actual);
    }
    usb::UsbStatus in(std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t>* data, std::uint16_t length)
    {
        data->assign(length, 0);
        std::size_t actual = 0;
        usb::UsbStatus t = dev.control({usb::dfu::kRequestIn, request, value, 0, length}, data->data(), &actual);
        data->resize(actual);
        return t;
    }
    Status getStatus()
    {
        std::vector<std::uint8_t> d;
        Status s{in(usb::dfu::kGetStatus, 0, &d, 6)};
        if (s.transfer == usb::UsbStatus::Ok && d.size() == 6)
            s = {s.transfer, d[0], static_cast<std::uint32_t>(d[1] | d[2] << 8 | d[3] << 16), d[4]};
        return s;
    }
    static std::vector<std::uint8_t> command(std::uint8_t cmd, std::uint32_t address)
    {
        return {cmd, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    }
    // DNLOAD, GETSTATUS to start the work, then honour the reported timeouts
    // until the device leaves dfuDNBUSY. Returns the final status.
    Status run(std::uint16_t block, std::vector<std::uint8_t> data, usb::VirtualClock& clock)
    {
        if (out(usb::dfu::kDnload, block, std::move(data)) != usb::UsbStatus::Ok)
            return {usb::UsbStatus::Stall};
        Status s = getStatus();
        for (int i = 0; i < 100 && s.transfer == usb::UsbStatus::Ok && s.state == usb::dfu::kDnBusy; ++i) {
            clock.advance(std::chrono::milliseconds(s.pollMs));
            s = getStatus();
        }
        return s;
    }
};

} // namespace kivo::test

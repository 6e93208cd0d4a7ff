// The in-process transport: simulated devices on a simulated bus
// (sim_bus.h), reached without any USB stack. Tests, benchmarks and the
// scripted driver use it; it answers exactly what the same SimDevice
// answers behind umockdev. Arrivals and removals on its bus are its hotplug
// notices. A board that re-enumerates in DFU mode later
// (DetachQuirks::comesBackAfter) is attached once that much time has passed
// on the clock, when the interfaces are next listed or opened.
#pragma once

#include "sim/sim_bus.h"
#include "sim/sim_device.h"
#include "usb/interface_path.h"
#include "usb/transport.h"

#include <memory>

namespace kivo::sim {

class SimTransport : public usb::Transport {
public:
    // clock: the time source shared with the devices attached here, and its
    // bus's (`busOptions`: whether its boards share the bus time).
    explicit SimTransport(std::shared_ptr<usb::Clock> clock, SimBus::Options busOptions = {});
    ~SimTransport() override;

    // Plugs a device in at the given place (bus and ports; the configuration
    // and interface number name its interface there); raises an arrival.
    // Returns its interface path. An unplug fault of the device detaches it.
    std::string attach(std::shared_ptr<SimDevice> device, usb::InterfaceLocation location = {1, {1}, 1, 0, true});
    // Pulls it out; raises a removal. Open connections fail with NoDevice.
    void detach(const std::shared_ptr<SimDevice>& device);
    // Makes open() of this device fail with the given status (e.g. Access)
    // while it stays attached; Ok lets it open again.
    void setOpenError(const std::shared_ptr<SimDevice>& device, usb::UsbStatus error);
    // Control transfers made through this transport since it was created.
    std::uint64_t controlTransferCount() const;
    // Its bus: plug, pull out and replace boards at places (as attach and
    // detach do), see which board is where.
    SimBus& bus();
    // false: a host like Windows, whose USB reset only resets the pipes and
    // reports success; a reset asked then never reaches the devices (and
    // resetReenumerates() says so). True, the default: resets reach them.
    void setResetsReenumerate(bool reenumerate);

    std::vector<usb::DfuInterfaceInfo> enumerateDfuInterfaces() override;
    usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> open(const std::string& path) override;
    void setHotplugHandler(std::function<void(const usb::HotplugEvent&)> handler) override;
    usb::Clock& clock() override;
    bool resetReenumerates() const override;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace kivo::sim

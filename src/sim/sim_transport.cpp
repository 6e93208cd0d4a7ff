/*
 * Puts the host side of USB directly on top of simulated devices. Listing and opening first let
 * the bus plug in the boards that are due, then work from its attachments and the paths built for
 * them. An opened connection keeps its attachment and sends descriptor reads, SET_INTERFACE and
 * its caller's own requests through one control method, which counts them. Bus changes come back
 * through a listener that ends a departed board's open error and tells the hotplug handler. One
 * mutex guards the handler, the interface numbers and the open errors; it is not held while the
 * handler runs.
 */
#include "sim/sim_transport.h"

#include "usb/string_descriptor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace kivo::sim {

using usb::ControlSetup;
using usb::UsbStatus;

namespace {

constexpr usb::Micros kDescriptorTimeout{std::chrono::seconds(1)};

class SimConnection : public usb::DeviceConnection {
public:
    SimConnection(std::shared_ptr<const BusAttachment> attachment,
                  std::shared_ptr<std::atomic<std::uint64_t>> transfers, std::shared_ptr<usb::Clock> clock,
                  std::shared_ptr<const std::atomic<bool>> resetsReenumerate)
        : m_attachment(std::move(attachment)), m_device(m_attachment->board()), m_transfers(std::move(transfers)),
          m_clock(std::move(clock)), m_resetsReenumerate(std::move(resetsReenumerate))
    {}

    // Read anew from the device on every call, as the device answers them.
    std::vector<std::uint8_t> deviceDescriptor() override { return descriptorOrEmpty(0x0100, 18); }

    std::vector<std::uint8_t> configDescriptor() override
    {
        // The 9-byte header comes first because its bytes 2 and 3 hold the total length, low byte
        // first: 0x1B 0x00 asks for 27 bytes in the second read.
        std::vector<std::uint8_t> head = descriptorOrEmpty(0x0200, 9);
        if (head.size() < 4)
            return {};
        return descriptorOrEmpty(0x0200, static_cast<std::uint16_t>(head[2] | (head[3] << 8)));
    }

    usb::UsbResult<std::string> stringDescriptor(std::uint8_t index) override
    {
        if (index == 0)
            return UsbStatus::NotFound; // the language list, not a string
        // A string has to be asked for in a language, so the first one the device lists is used: a
        // list of 04 03 09 04 gives 0x0409, and string 2 is then requested with value 0x0302.
        auto languages = descriptor(0x0300, 255);
        if (!languages)
            return languages.status();
        if (languages->size() < 4)
            return UsbStatus::NotFound;
        const std::uint16_t language = static_cast<std::uint16_t>((*languages)[2] | ((*languages)[3] << 8));
        auto d = descriptor(static_cast<std::uint16_t>(0x0300 | index), 255, language);
        if (!d)
            return d.status();
        if (auto text = usb::decodeStringDescriptor(d->data(), d->size()))
            return std::move(*text);
        return UsbStatus::NotFound;
    }

    usb::UsbResult<void> claimInterface(int interfaceNumber) override
    {
        if (!m_attachment->present())
            return UsbStatus::NoDevice;
        if (interfaceNumber != 0)
            return UsbStatus::NotFound;
        if (m_device->claimedByAnotherProgram())
            return UsbStatus::Busy;
        return {};
    }

    usb::UsbResult<void> resetDevice() override
    {
        if (!m_attachment->present())
            return UsbStatus::NoDevice;
        // A host whose reset resets only the pipes: done, as it reports.
        if (!m_resetsReenumerate->load())
            return {};
        if (!m_device->busReset())
            return UsbStatus::NoDevice;
        return {};
    }

    usb::UsbResult<void> setAlternateSetting(int interfaceNumber, int alternate) override
    {
        // 0x01 is a standard request to an interface; with no data stage (length 0) the null
        // buffer passes the check in control().
        ControlSetup setup{0x01, kSetInterface, static_cast<std::uint16_t>(alternate),
                           static_cast<std::uint16_t>(interfaceNumber), 0};
        auto moved = control(setup, nullptr, kDescriptorTimeout);
        if (!moved)
            return moved.status();
        return {};
    }

    usb::UsbResult<std::size_t> control(const ControlSetup& setup, std::uint8_t* data, usb::Micros timeout) override
    {
        // Both refusals come before the count, so controlTransferCount() leaves out requests that
        // never reached the device.
        if (!m_attachment->present())
            return UsbStatus::NoDevice;
        if (setup.length > 0 && data == nullptr)
            return UsbStatus::Error;
        m_transfers->fetch_add(1);
        std::size_t actual = 0;
        const UsbStatus status = m_device->control(setup, data, &actual, timeout);
        if (status == UsbStatus::Timeout)
            m_clock->sleepFor(timeout); // the host waited that long for nothing
        if (status != UsbStatus::Ok)
            return status;
        return actual;
    }

private:
    usb::UsbResult<std::vector<std::uint8_t>> descriptor(std::uint16_t value, std::uint16_t length,
                                                         std::uint16_t index = 0)
    {
        std::vector<std::uint8_t> buffer(length);
        ControlSetup setup{0x80, kGetDescriptor, value, index, length};
        auto moved = control(setup, buffer.data(), kDescriptorTimeout);
        if (!moved)
            return moved.status();
        // Shortens the buffer to what arrived; the min keeps a larger count from growing it with
        // zero bytes the device never sent.
        buffer.resize(std::min(*moved, buffer.size()));
        return buffer;
    }

    // Turns a failure into an empty vector, since the callers have no status to return; a timeout
    // and a missing board look the same to them.
    std::vector<std::uint8_t> descriptorOrEmpty(std::uint16_t value, std::uint16_t length)
    {
        auto d = descriptor(value, length);
        return d ? std::move(*d) : std::vector<std::uint8_t>{};
    }

    // Must stay ahead of m_device, which the constructor reads from it: members are initialised in
    // the order they are declared.
    std::shared_ptr<const BusAttachment> m_attachment;
    std::shared_ptr<SimDevice> m_device;
    std::shared_ptr<std::atomic<std::uint64_t>> m_transfers;
    std::shared_ptr<usb::Clock> m_clock;
    // Shared with the transport, so setResetsReenumerate() also takes effect on connections that
    // are already open.
    std::shared_ptr<const std::atomic<bool>> m_resetsReenumerate;
};

} // namespace

struct SimTransport::Impl {
    std::shared_ptr<usb::Clock> clock;
    SimBus bus;
    std::uint64_t listener = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> transfers = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> resetsReenumerate = std::make_shared<std::atomic<bool>>(true);

    std::mutex mutex;
    std::function<void(const usb::HotplugEvent&)> hotplug;
    // The interface listed for a board at a place (configuration and
    // interface number; 1 and 0 unless attach said otherwise).
    std::map<BusPlace, std::pair<std::uint8_t, std::uint8_t>> interfaces;
    std::map<std::uint64_t, UsbStatus> openErrors; // by attach id

    // clock copies the pointer before bus moves it away; this relies on clock being declared
    // first.
    Impl(std::shared_ptr<usb::Clock> c, SimBus::Options options) : clock(c), bus(std::move(c), options) {}

    // Takes the mutex itself, so a caller must not hold it.
    std::string pathOf(const BusAttachment& attachment)
    {
        usb::InterfaceLocation location{attachment.place().bus, attachment.place().ports, 1, 0, attachment.dfuMode()};
        std::lock_guard lock(mutex);
        if (const auto it = interfaces.find(attachment.place()); it != interfaces.end())
            std::tie(location.configuration, location.interfaceNumber) = it->second;
        return usb::makeInterfacePath(location);
    }

    // Copies the handler under the lock and calls it after, so it may list or open interfaces,
    // which lock the same mutex.
    void raise(const BusEvent& event)
    {
        std::function<void(const usb::HotplugEvent&)> handler;
        {
            std::lock_guard lock(mutex);
            if (event.kind == BusEvent::Kind::Left)
                openErrors.erase(event.attachment->attachId());
            handler = hotplug;
        }
        const bool arrived = event.kind == BusEvent::Kind::Arrived;
        if (handler)
            handler({arrived, arrived});
    }
};

SimTransport::SimTransport(std::shared_ptr<usb::Clock> clock, SimBus::Options busOptions)
    : m_impl(std::make_shared<Impl>(std::move(clock), busOptions))
{
    // A strong pointer would make a cycle, Impl owning the bus whose listener owns Impl, and
    // neither would ever be freed.
    const std::weak_ptr<Impl> weak = m_impl;
    m_impl->listener = m_impl->bus.listen([weak](const BusEvent& event) {
        if (const auto impl = weak.lock())
            impl->raise(event);
    });
}

SimTransport::~SimTransport()
{
    m_impl->bus.stopListening(m_impl->listener);
}

std::string SimTransport::attach(std::shared_ptr<SimDevice> device, usb::InterfaceLocation location)
{
    const BusPlace place{location.bus, location.ports};
    {
        std::lock_guard lock(m_impl->mutex);
        // Recorded before the plug so that a handler listing the interfaces on arrival already
        // finds the right path. The entry stays after a detach: a board plugged in at this place
        // later through bus() is listed with the same numbers.
        m_impl->interfaces[place] = {location.configuration, location.interfaceNumber};
    }
    return m_impl->pathOf(*m_impl->bus.plug(std::move(device), place));
}

void SimTransport::detach(const std::shared_ptr<SimDevice>& device)
{
    m_impl->bus.unplug(*device);
}

void SimTransport::setOpenError(const std::shared_ptr<SimDevice>& device, usb::UsbStatus error)
{
    // Errors are kept by attach id, so a device that is not attached now gets none.
    for (const auto& attachment : m_impl->bus.attached())
        if (attachment->board() == device) {
            std::lock_guard lock(m_impl->mutex);
            m_impl->openErrors[attachment->attachId()] = error;
        }
}

std::uint64_t SimTransport::controlTransferCount() const
{
    return m_impl->transfers->load();
}

SimBus& SimTransport::bus()
{
    return m_impl->bus;
}

void SimTransport::setResetsReenumerate(bool reenumerate)
{
    m_impl->resetsReenumerate->store(reenumerate);
}

bool SimTransport::resetReenumerates() const
{
    return m_impl->resetsReenumerate->load();
}

std::vector<usb::DfuInterfaceInfo> SimTransport::enumerateDfuInterfaces()
{
    m_impl->bus.plugThoseDue();
    std::vector<usb::DfuInterfaceInfo> list;
    for (const auto& attachment : m_impl->bus.attached()) {
        usb::DfuInterfaceInfo info;
        info.path = m_impl->pathOf(*attachment);
        info.description = attachment->product();
        info.dfuMode = attachment->dfuMode();
        info.attachId = attachment->attachId();
        list.push_back(std::move(info));
    }
    std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return list;
}

usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> SimTransport::open(const std::string& path)
{
    m_impl->bus.plugThoseDue();
    const usb::InterfacePath wanted(path);
    for (const auto& attachment : m_impl->bus.attached()) {
        if (usb::InterfacePath(m_impl->pathOf(*attachment)) != wanted)
            continue;
        {
            std::lock_guard lock(m_impl->mutex);
            // setOpenError() stores Ok rather than erasing the entry, so an entry alone does not
            // mean refusal.
            if (const auto it = m_impl->openErrors.find(attachment->attachId());
                it != m_impl->openErrors.end() && it->second != UsbStatus::Ok)
                return it->second;
        }
        // Bound to this attachment, not to the path: a board plugged in at the same place later
        // has to be opened anew.
        return std::unique_ptr<usb::DeviceConnection>(
            std::make_unique<SimConnection>(attachment, m_impl->transfers, m_impl->clock, m_impl->resetsReenumerate));
    }
    return UsbStatus::NotFound;
}

void SimTransport::setHotplugHandler(std::function<void(const usb::HotplugEvent&)> handler)
{
    // A notice already under way goes on with the handler it copied, so the old one may still be
    // called as this returns.
    std::lock_guard lock(m_impl->mutex);
    m_impl->hotplug = std::move(handler);
}

usb::Clock& SimTransport::clock()
{
    return *m_impl->clock;
}

} // namespace kivo::sim

#include "sim/sim_transport.h"

#include "usb/string_descriptor.h"

#include <algorithm>
#include <atomic>

namespace kivo::sim {

using usb::ControlSetup;
using usb::UsbStatus;

namespace {

constexpr usb::Micros kDescriptorTimeout{std::chrono::seconds(1)};

} // namespace

struct Attachment {
    std::shared_ptr<SimDevice> device;
    usb::InterfacePath path;
    std::uint64_t attachId = 0;
    UsbStatus openError = UsbStatus::Ok;
    // Cleared on detach; open connections then fail with NoDevice.
    std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
};

struct SimTransport::Impl {
    std::shared_ptr<usb::Clock> clock;
    std::mutex mutex;
    std::vector<Attachment> attached;
    std::function<void(const usb::HotplugEvent&)> hotplug;
    std::uint64_t nextAttachId = 1;
    std::shared_ptr<std::atomic<std::uint64_t>> transfers = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Boards off the bus until their virtual time comes (detach.comesBackAfter).
    struct ComingBack {
        std::shared_ptr<SimDevice> device;
        usb::InterfaceLocation location;
        usb::Micros at{0};
    };
    std::vector<ComingBack> comingBack;
    std::shared_ptr<std::atomic<bool>> resetsReenumerate = std::make_shared<std::atomic<bool>>(true);

    void raise(const usb::HotplugEvent& event)
    {
        std::function<void(const usb::HotplugEvent&)> handler;
        {
            std::lock_guard lock(mutex);
            handler = hotplug;
        }
        if (handler)
            handler(event);
    }

    static std::string attach(const std::shared_ptr<Impl>& self, std::shared_ptr<SimDevice> device,
                              usb::InterfaceLocation location)
    {
        location.dfuMode = device->config().dfuMode;
        Attachment a;
        a.device = device;
        a.path = usb::InterfacePath(usb::makeInterfacePath(location));
        {
            std::lock_guard lock(self->mutex);
            a.attachId = self->nextAttachId++;
            self->attached.push_back(a);
        }
        std::weak_ptr<Impl> weak = self;
        SimDevice* raw = device.get();
        device->setUnplugHandler([weak, raw] {
            if (auto impl = weak.lock())
                impl->detach(raw);
        });
        // The same board comes back at the same place in its new mode; in DFU
        // mode (after a detach, or a bootloader that refused the firmware)
        // once detach.comesBackAfter has passed on the clock, or never.
        device->setReenumerateHandler([weak, device = std::weak_ptr<SimDevice>(device), location] {
            const auto impl = weak.lock();
            const auto board = device.lock();
            if (!impl || !board)
                return;
            impl->detach(board.get());
            const SimConfig config = board->config();
            if (config.dfuMode && !config.detach.comesBack)
                return;
            if (!config.dfuMode || config.detach.comesBackAfter <= std::chrono::milliseconds(0)) {
                attach(impl, board, location);
                return;
            }
            std::lock_guard lock(impl->mutex);
            impl->comingBack.push_back({board, location, impl->clock->now() + config.detach.comesBackAfter});
        });
        self->raise({true, true});
        return a.path.text();
    }

    // Attaches the boards whose time to come back has come.
    static void attachThoseDue(const std::shared_ptr<Impl>& self)
    {
        std::vector<ComingBack> due;
        {
            std::lock_guard lock(self->mutex);
            const usb::Micros now = self->clock->now();
            const auto waiting = std::stable_partition(self->comingBack.begin(), self->comingBack.end(),
                                                       [&](const ComingBack& c) { return c.at > now; });
            due.assign(waiting, self->comingBack.end());
            self->comingBack.erase(waiting, self->comingBack.end());
        }
        for (ComingBack& board : due)
            attach(self, std::move(board.device), board.location);
    }

    void detach(const SimDevice* device)
    {
        bool removed = false;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(attached.begin(), attached.end(),
                                   [&](const Attachment& a) { return a.device.get() == device; });
            if (it != attached.end()) {
                it->present->store(false);
                attached.erase(it);
                removed = true;
            }
        }
        if (removed)
            raise({false, false});
    }
};

namespace {

class SimConnection : public usb::DeviceConnection {
public:
    SimConnection(std::shared_ptr<SimDevice> device, std::shared_ptr<std::atomic<bool>> present,
                  std::shared_ptr<std::atomic<std::uint64_t>> transfers, std::shared_ptr<usb::Clock> clock,
                  std::shared_ptr<const std::atomic<bool>> resetsReenumerate)
        : m_device(std::move(device)), m_present(std::move(present)), m_transfers(std::move(transfers)),
          m_clock(std::move(clock)), m_resetsReenumerate(std::move(resetsReenumerate))
    {}

    // Read anew from the device on every call, as the device answers them.
    std::vector<std::uint8_t> deviceDescriptor() override { return descriptorOrEmpty(0x0100, 18); }

    std::vector<std::uint8_t> configDescriptor() override
    {
        std::vector<std::uint8_t> head = descriptorOrEmpty(0x0200, 9);
        if (head.size() < 4)
            return {};
        return descriptorOrEmpty(0x0200, static_cast<std::uint16_t>(head[2] | (head[3] << 8)));
    }

    usb::UsbResult<std::string> stringDescriptor(std::uint8_t index) override
    {
        if (index == 0)
            return UsbStatus::NotFound; // the language list, not a string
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
        if (!m_present->load())
            return UsbStatus::NoDevice;
        if (interfaceNumber != 0)
            return UsbStatus::NotFound;
        if (m_device->claimedByAnotherProgram())
            return UsbStatus::Busy;
        return {};
    }

    usb::UsbResult<void> resetDevice() override
    {
        if (!m_present->load())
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
        ControlSetup setup{0x01, kSetInterface, static_cast<std::uint16_t>(alternate),
                           static_cast<std::uint16_t>(interfaceNumber), 0};
        auto moved = control(setup, nullptr, kDescriptorTimeout);
        if (!moved)
            return moved.status();
        return {};
    }

    usb::UsbResult<std::size_t> control(const ControlSetup& setup, std::uint8_t* data, usb::Micros timeout) override
    {
        if (!m_present->load())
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
        buffer.resize(std::min(*moved, buffer.size()));
        return buffer;
    }

    std::vector<std::uint8_t> descriptorOrEmpty(std::uint16_t value, std::uint16_t length)
    {
        auto d = descriptor(value, length);
        return d ? std::move(*d) : std::vector<std::uint8_t>{};
    }

    std::shared_ptr<SimDevice> m_device;
    std::shared_ptr<std::atomic<bool>> m_present;
    std::shared_ptr<std::atomic<std::uint64_t>> m_transfers;
    std::shared_ptr<usb::Clock> m_clock;
    std::shared_ptr<const std::atomic<bool>> m_resetsReenumerate;
};

} // namespace

SimTransport::SimTransport(std::shared_ptr<usb::Clock> clock) : m_impl(std::make_shared<Impl>())
{
    m_impl->clock = std::move(clock);
}

SimTransport::~SimTransport()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->comingBack.clear();
    for (auto& a : m_impl->attached) {
        a.present->store(false);
        a.device->setUnplugHandler({});
        a.device->setReenumerateHandler({});
    }
}

std::string SimTransport::attach(std::shared_ptr<SimDevice> device, usb::InterfaceLocation location)
{
    return Impl::attach(m_impl, std::move(device), location);
}

void SimTransport::detach(const std::shared_ptr<SimDevice>& device)
{
    m_impl->detach(device.get());
}

void SimTransport::setOpenError(const std::shared_ptr<SimDevice>& device, usb::UsbStatus error)
{
    std::lock_guard lock(m_impl->mutex);
    for (auto& a : m_impl->attached)
        if (a.device == device)
            a.openError = error;
}

std::uint64_t SimTransport::controlTransferCount() const
{
    return m_impl->transfers->load();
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
    Impl::attachThoseDue(m_impl);
    std::vector<usb::DfuInterfaceInfo> list;
    {
        std::lock_guard lock(m_impl->mutex);
        for (const auto& a : m_impl->attached) {
            usb::DfuInterfaceInfo info;
            info.path = a.path.text();
            info.description = a.device->config().product;
            info.dfuMode = a.device->config().dfuMode;
            info.attachId = a.attachId;
            list.push_back(std::move(info));
        }
    }
    std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return list;
}

usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> SimTransport::open(const std::string& path)
{
    Impl::attachThoseDue(m_impl);
    const usb::InterfacePath wanted(path);
    std::lock_guard lock(m_impl->mutex);
    for (const auto& a : m_impl->attached) {
        if (a.path != wanted)
            continue;
        if (a.openError != UsbStatus::Ok)
            return a.openError;
        return std::unique_ptr<usb::DeviceConnection>(std::make_unique<SimConnection>(
            a.device, a.present, m_impl->transfers, m_impl->clock, m_impl->resetsReenumerate));
    }
    return UsbStatus::NotFound;
}

void SimTransport::setHotplugHandler(std::function<void(const usb::HotplugEvent&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->hotplug = std::move(handler);
}

usb::Clock& SimTransport::clock()
{
    return *m_impl->clock;
}

} // namespace kivo::sim

#include "sim/sim_transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace kivo::sim {

using usb::ControlSetup;
using usb::TransferStatus;

namespace {

constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetInterface = 11;
constexpr usb::Micros kDescriptorTimeout{std::chrono::seconds(1)};

bool samePath(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE code units of a string descriptor (after its 2-byte header) to
// UTF-8; unpaired surrogates become U+FFFD.
std::string utf16leToUtf8(const std::uint8_t* p, std::size_t bytes)
{
    std::string out;
    const std::size_t units = bytes / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            std::uint32_t low = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
}

} // namespace

struct Attachment {
    std::shared_ptr<SimDevice> device;
    std::string path;
    std::uint64_t attachId = 0;
    usb::OpenError openError = usb::OpenError::None;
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
        a.path = usb::makeInterfacePath(location);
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
        // After a detach into DFU mode the same board comes back at the same
        // place as a DFU-mode interface.
        device->setReenumerateHandler([weak, device = std::weak_ptr<SimDevice>(device), location] {
            const auto impl = weak.lock();
            const auto board = device.lock();
            if (!impl || !board)
                return;
            impl->detach(board.get());
            attach(impl, board, location);
        });
        self->raise({true, true});
        return a.path;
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
                  std::shared_ptr<std::atomic<std::uint64_t>> transfers, std::shared_ptr<usb::Clock> clock)
        : m_device(std::move(device)), m_present(std::move(present)), m_transfers(std::move(transfers)),
          m_clock(std::move(clock))
    {
    }

    std::vector<std::uint8_t> deviceDescriptor() override { return descriptor(0x0100, 18); }

    std::vector<std::uint8_t> configDescriptor() override
    {
        std::vector<std::uint8_t> head = descriptor(0x0200, 9);
        if (head.size() < 4)
            return {};
        return descriptor(0x0200, static_cast<std::uint16_t>(head[2] | (head[3] << 8)));
    }

    std::optional<std::string> stringDescriptor(std::uint8_t index) override
    {
        std::vector<std::uint8_t> languages = descriptor(0x0300, 255);
        if (languages.size() < 4)
            return std::nullopt;
        const std::uint16_t language = static_cast<std::uint16_t>(languages[2] | (languages[3] << 8));
        std::vector<std::uint8_t> d = descriptor(static_cast<std::uint16_t>(0x0300 | index), 255, language);
        if (d.size() < 2 || d[1] != 3)
            return std::nullopt;
        const std::size_t length = std::min<std::size_t>(d[0], d.size());
        return utf16leToUtf8(d.data() + 2, length >= 2 ? length - 2 : 0);
    }

    bool claimInterface(int interfaceNumber) override { return m_present->load() && interfaceNumber == 0; }

    bool resetDevice() override { return m_present->load() && m_device->busReset(); }

    bool setAlternateSetting(int interfaceNumber, int alternate) override
    {
        ControlSetup setup{0x01, kSetInterface, static_cast<std::uint16_t>(alternate),
                           static_cast<std::uint16_t>(interfaceNumber), 0};
        std::size_t actual = 0;
        return control(setup, nullptr, &actual, kDescriptorTimeout) == TransferStatus::Ok;
    }

    TransferStatus control(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                           usb::Micros timeout) override
    {
        *actual = 0;
        if (!m_present->load())
            return TransferStatus::NoDevice;
        m_transfers->fetch_add(1);
        TransferStatus status = m_device->control(setup, data, actual);
        if (status == TransferStatus::Timeout)
            m_clock->sleepFor(timeout); // the host waited that long for nothing
        return status;
    }

private:
    std::vector<std::uint8_t> descriptor(std::uint16_t value, std::uint16_t length, std::uint16_t index = 0)
    {
        std::vector<std::uint8_t> buffer(length);
        std::size_t actual = 0;
        ControlSetup setup{0x80, kGetDescriptor, value, index, length};
        if (control(setup, buffer.data(), &actual, kDescriptorTimeout) != TransferStatus::Ok)
            return {};
        buffer.resize(std::min(actual, buffer.size()));
        return buffer;
    }

    std::shared_ptr<SimDevice> m_device;
    std::shared_ptr<std::atomic<bool>> m_present;
    std::shared_ptr<std::atomic<std::uint64_t>> m_transfers;
    std::shared_ptr<usb::Clock> m_clock;
};

} // namespace

SimTransport::SimTransport(std::shared_ptr<usb::Clock> clock) : m_impl(std::make_shared<Impl>())
{
    m_impl->clock = std::move(clock);
}

SimTransport::~SimTransport()
{
    std::lock_guard lock(m_impl->mutex);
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

void SimTransport::setOpenError(const std::shared_ptr<SimDevice>& device, usb::OpenError error)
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

std::vector<usb::DfuInterfaceInfo> SimTransport::enumerateDfuInterfaces()
{
    std::vector<usb::DfuInterfaceInfo> list;
    {
        std::lock_guard lock(m_impl->mutex);
        for (const auto& a : m_impl->attached) {
            usb::DfuInterfaceInfo info;
            info.path = a.path;
            info.description = a.device->config().product;
            info.dfuMode = a.device->config().dfuMode;
            info.attachId = a.attachId;
            list.push_back(std::move(info));
        }
    }
    std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return list;
}

std::unique_ptr<usb::DeviceConnection> SimTransport::open(const std::string& path, usb::OpenError* error)
{
    usb::OpenError dummy;
    usb::OpenError& result = error ? *error : dummy;
    std::lock_guard lock(m_impl->mutex);
    for (const auto& a : m_impl->attached) {
        if (!samePath(a.path, path))
            continue;
        result = a.openError;
        if (a.openError != usb::OpenError::None)
            return nullptr;
        return std::make_unique<SimConnection>(a.device, a.present, m_impl->transfers, m_impl->clock);
    }
    result = usb::OpenError::NotFound;
    return nullptr;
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

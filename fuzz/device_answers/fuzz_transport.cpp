/*
 * Plays a USB device whose behaviour comes from a byte stream: each connection call takes one
 * answer, in call order, and turns its status and bytes into that call's result. Connections keep
 * no position of their own but draw on the transport's single reader, under its mutex, so a
 * reopened device carries on where the previous connection stopped. Listing and opening take no
 * answer.
 */
#include "fuzz_transport.h"

#include <algorithm>
#include <cstring>

namespace kivo::fuzz {

namespace {

class FuzzConnection : public usb::DeviceConnection {
public:
    explicit FuzzConnection(FuzzTransport& transport) : m_transport(transport) {}

    std::vector<std::uint8_t> deviceDescriptor() override { return bytesOrNothing(); }
    std::vector<std::uint8_t> configDescriptor() override { return bytesOrNothing(); }

    usb::UsbResult<std::string> stringDescriptor(std::uint8_t) override
    {
        Answer answer = m_transport.next();
        if (answer.status != usb::UsbStatus::Ok)
            return answer.status;
        return std::string(answer.bytes.begin(), answer.bytes.end());
    }

    usb::UsbResult<void> claimInterface(int) override { return m_transport.next().status; }
    usb::UsbResult<void> setAlternateSetting(int, int) override { return m_transport.next().status; }
    usb::UsbResult<void> resetDevice() override { return m_transport.next().status; }

    usb::UsbResult<std::size_t> control(const usb::ControlSetup& setup, std::uint8_t* data, usb::Micros) override
    {
        Answer answer = m_transport.next();
        if (answer.status != usb::UsbStatus::Ok)
            return answer.status;
        // For a host-to-device request (top bit clear) Ok means the whole data stage was sent;
        // bytes in the answer are used up but ignored.
        if (!(setup.requestType & 0x80))
            return std::size_t{setup.length};
        // A real transport never moves more than the data stage holds.
        const std::size_t moved = std::min<std::size_t>(answer.bytes.size(), setup.length);
        // An empty vector may give a null data(), which memcpy must not be passed even for zero
        // bytes.
        if (moved > 0)
            std::memcpy(data, answer.bytes.data(), moved);
        return moved;
    }

private:
    std::vector<std::uint8_t> bytesOrNothing()
    {
        Answer answer = m_transport.next();
        // The return type has no room for a status, so a failed answer shows as an empty
        // descriptor.
        return answer.status == usb::UsbStatus::Ok ? std::move(answer.bytes) : std::vector<std::uint8_t>{};
    }

    FuzzTransport& m_transport;
};

} // namespace

FuzzTransport::FuzzTransport(std::span<const std::uint8_t> input, std::string path, std::uint64_t attachId)
    : m_reader(input), m_path(std::move(path)), m_attachId(attachId)
{}

std::vector<usb::DfuInterfaceInfo> FuzzTransport::enumerateDfuInterfaces()
{
    return {{m_path, std::string("fuzzed device"), true, m_attachId}};
}

usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> FuzzTransport::open(const std::string& path)
{
    if (path != m_path)
        return usb::UsbStatus::NotFound;
    return std::unique_ptr<usb::DeviceConnection>(std::make_unique<FuzzConnection>(*this));
}

Answer FuzzTransport::next()
{
    std::lock_guard lock(m_mutex);
    return m_reader.next();
}

} // namespace kivo::fuzz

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

    std::optional<std::string> stringDescriptor(std::uint8_t) override
    {
        Answer answer = m_transport.next();
        if (answer.status != usb::TransferStatus::Ok)
            return std::nullopt;
        return std::string(answer.bytes.begin(), answer.bytes.end());
    }

    bool claimInterface(int) override { return m_transport.next().status == usb::TransferStatus::Ok; }
    bool setAlternateSetting(int, int) override { return m_transport.next().status == usb::TransferStatus::Ok; }

    usb::TransferStatus control(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                                usb::Micros) override
    {
        Answer answer = m_transport.next();
        *actual = 0;
        if (answer.status != usb::TransferStatus::Ok)
            return answer.status;
        if (setup.requestType & 0x80) {
            // A real transport never moves more than the data stage holds.
            *actual = std::min<std::size_t>(answer.bytes.size(), setup.length);
            if (*actual > 0)
                std::memcpy(data, answer.bytes.data(), *actual);
        } else {
            *actual = setup.length;
        }
        return usb::TransferStatus::Ok;
    }

private:
    std::vector<std::uint8_t> bytesOrNothing()
    {
        Answer answer = m_transport.next();
        return answer.status == usb::TransferStatus::Ok ? std::move(answer.bytes) : std::vector<std::uint8_t>{};
    }

    FuzzTransport& m_transport;
};

} // namespace

FuzzTransport::FuzzTransport(std::span<const std::uint8_t> input, std::string path, std::uint64_t attachId)
    : m_reader(input), m_path(std::move(path)), m_attachId(attachId)
{
}

std::vector<usb::DfuInterfaceInfo> FuzzTransport::enumerateDfuInterfaces()
{
    return {{m_path, std::string("fuzzed device"), true, m_attachId}};
}

std::unique_ptr<usb::DeviceConnection> FuzzTransport::open(const std::string& path, usb::OpenError* error)
{
    if (path != m_path) {
        if (error)
            *error = usb::OpenError::NotFound;
        return nullptr;
    }
    return std::make_unique<FuzzConnection>(*this);
}

Answer FuzzTransport::next()
{
    std::lock_guard lock(m_mutex);
    return m_reader.next();
}

} // namespace kivo::fuzz

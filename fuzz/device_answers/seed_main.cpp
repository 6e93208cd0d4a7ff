// Writes the seed corpus of the device-answers target: the driver run
// against the simulated device in several set-ups and faults, with every
// answer recorded in the fuzz input format.
//   device_answers_seeds OUT_DIR
#include "answer_stream.h"
#include "device_driver.h"

#include "sim/sim_transport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace kivo;

namespace {

// Passes each call to the real connection and appends exactly one answer for it, in call order.
// FuzzConnection takes one answer per call in the same way, so a call recorded twice or left out
// would shift every later answer to the wrong request.
class RecordingConnection : public usb::DeviceConnection {
public:
    // `out` is held by reference and grows during the run, so it must outlive the connection.
    RecordingConnection(std::unique_ptr<usb::DeviceConnection> inner, std::vector<std::uint8_t>& out)
        : m_inner(std::move(inner)), m_out(out)
    {}

    std::vector<std::uint8_t> deviceDescriptor() override { return record(m_inner->deviceDescriptor()); }
    std::vector<std::uint8_t> configDescriptor() override { return record(m_inner->configDescriptor()); }

    usb::UsbResult<std::string> stringDescriptor(std::uint8_t index) override
    {
        auto text = m_inner->stringDescriptor(index);
        // Only the text or the fact of failure is kept: any failed read is written as a stall,
        // while the caller still gets the original result.
        if (text)
            fuzz::appendAnswer(m_out, usb::UsbStatus::Ok,
                               {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
        else
            fuzz::appendAnswer(m_out, usb::UsbStatus::Stall);
        return text;
    }

    usb::UsbResult<void> claimInterface(int interfaceNumber) override
    {
        return record(m_inner->claimInterface(interfaceNumber));
    }
    usb::UsbResult<void> setAlternateSetting(int interfaceNumber, int alternate) override
    {
        return record(m_inner->setAlternateSetting(interfaceNumber, alternate));
    }

    usb::UsbResult<void> resetDevice() override
    {
        auto done = m_inner->resetDevice();
        // Keeps the exact status, unlike record(), which reduces a failure to Error.
        fuzz::appendAnswer(m_out, done.status());
        return done;
    }

    usb::UsbResult<std::size_t> control(const usb::ControlSetup& setup, std::uint8_t* data,
                                        usb::Micros timeout) override
    {
        auto moved = m_inner->control(setup, data, timeout);
        // Bytes are stored only for device-to-host requests, and only the count actually moved, so
        // a short upload replays just as short. A successful host-to-device request needs no
        // bytes, because the replay reports setup.length as moved.
        if (moved && (setup.requestType & 0x80))
            fuzz::appendAnswer(m_out, usb::UsbStatus::Ok, {data, *moved});
        else
            fuzz::appendAnswer(m_out, moved.status());
        return moved;
    }

private:
    std::vector<std::uint8_t> record(std::vector<std::uint8_t> bytes)
    {
        // An empty descriptor is how a failed read looks here; recorded as Error, it comes back
        // from the replay as an empty vector again.
        fuzz::appendAnswer(m_out, bytes.empty() ? usb::UsbStatus::Error : usb::UsbStatus::Ok, bytes);
        return bytes;
    }
    usb::UsbResult<void> record(usb::UsbResult<void> done)
    {
        fuzz::appendAnswer(m_out, done ? usb::UsbStatus::Ok : usb::UsbStatus::Error);
        return done;
    }

    std::unique_ptr<usb::DeviceConnection> m_inner;
    std::vector<std::uint8_t>& m_out;
};

// Hands out recording connections that all append to the one buffer, so the answers stay in a
// single sequence across reopens. Enumeration and opening go unrecorded because FuzzTransport
// takes no answer for them; an entry here would be read as the answer to the next request.
class RecordingTransport : public usb::Transport {
public:
    RecordingTransport(std::shared_ptr<sim::SimTransport> inner, std::vector<std::uint8_t>& out)
        : m_inner(std::move(inner)), m_out(out)
    {}
    std::vector<usb::DfuInterfaceInfo> enumerateDfuInterfaces() override { return m_inner->enumerateDfuInterfaces(); }
    usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> open(const std::string& path) override
    {
        auto inner = m_inner->open(path);
        if (!inner)
            return inner.status();
        return std::unique_ptr<usb::DeviceConnection>(std::make_unique<RecordingConnection>(std::move(*inner), m_out));
    }
    void setHotplugHandler(std::function<void(const usb::HotplugEvent&)>) override {}
    // The driver's waits must run on the simulation's clock, or the device would not see the time
    // pass that the driver waited.
    usb::Clock& clock() override { return m_inner->clock(); }

private:
    std::shared_ptr<sim::SimTransport> m_inner;
    std::vector<std::uint8_t>& m_out;
};

// One corpus file: `name` is its stem, and `options` is both its first byte and the driver's
// argument, so the replay takes the same path as the recording.
struct Seed {
    const char* name;
    std::uint8_t options;
    sim::SimConfig config;
    std::vector<sim::SimFault> faults;
};

// Flash is 16 sectors of 1 KiB, 0x08000000 to 0x08003FFF, and the option bytes are one 16-byte
// sector. With 64-byte transfers a full flash sector takes 16 blocks, so recordings stay short yet
// still span several blocks.
sim::SimConfig smallDevice()
{
    sim::SimConfig config;
    config.transferSize = 64;
    config.layouts = {"@Flash/0x08000000/16*1Kg", "@Option Bytes/0x1FFF0000/1*16 e"};
    return config;
}

sim::SimConfig plainDevice(std::uint8_t attributes)
{
    sim::SimConfig config = sim::plainDfuConfig(4096, attributes);
    // Must equal the size the driver uses for plain devices, so it is set from the same constant.
    config.transferSize = fuzz::kPlainTransferSize;
    return config;
}

std::vector<Seed> seeds()
{
    using Kind = sim::SimFault::Kind;
    sim::SimConfig longNames = smallDevice();
    longNames.name = std::string(40, 'N');
    longNames.product = std::string(253, 'P');
    sim::SimConfig older = smallDevice();
    older.dfuVersion = 0x0100;
    sim::SimConfig slowPoll = smallDevice();
    slowPoll.timing = sim::slowPollTiming();
    const std::uint32_t flash = 0x08000000;
    // Equals 0x06; the tolerant bit has meaning only together with the plain bit.
    constexpr std::uint8_t kTolerant = fuzz::kPlainDfu | fuzz::kPlainTolerant;
    // Options and device must agree: in the DFU attributes bit 2 means manifestation tolerant, so
    // 0x07 goes with kTolerant and 0x03 with kPlainDfu alone. In the status faults 0x03 is
    // errWRITE and 0x04 errERASE; flash + 64 is 0x08000040, one transfer past the start of flash.
    return {
        {"plain_default", 0, sim::SimConfig{}, {}},
        {"plain_small", 0, smallDevice(), {}},
        {"plain_small_honour", 1, smallDevice(), {}},
        {"long_names", 0, longNames, {}},
        {"dfu_1_0", 0, older, {}},
        {"slow_poll", 0, slowPoll, {}},
        {"write_error", 0, smallDevice(), {{Kind::StatusAtAddress, 0, flash + 64, 0x03, 1.0}}},
        {"erase_error", 0, smallDevice(), {{Kind::StatusAtAddress, 0, flash, 0x04, 1.0}}},
        {"short_upload", 0, smallDevice(), {{Kind::ShortUpload, 0, flash, 0, 1.0}}},
        {"wrong_state", 0, smallDevice(), {{Kind::WrongStateStatus, 12, 0, 0, 1.0}}},
        {"busy_beyond_poll", 0, smallDevice(), {{Kind::BusyBeyondPoll, 0, 0, 0, 3.0}}},
        {"stall_early_poll", 0, slowPoll, {{Kind::TakesEarlyPolls, 0, 0, 0, 1.0}}},
        {"stall", 0, smallDevice(), {{Kind::StallRequest, 20, 0, 0, 1.0}}},
        {"unplug", 0, smallDevice(), {{Kind::UnplugAfterRequests, 30, 0, 0, 1.0}}},
        // Plain DFU 1.1 devices: one that stays in DFU mode (download, read
        // back, leave) and one that waits for its reset, and their faults.
        {"dfu11_tolerant", kTolerant, plainDevice(0x07), {}},
        {"dfu11_waits_for_reset", fuzz::kPlainDfu, plainDevice(0x03), {}},
        {"dfu11_write_error", kTolerant, plainDevice(0x07), {{Kind::StatusAtAddress, 0, 64, 0x03, 1.0}}},
        {"dfu11_short_upload", kTolerant, plainDevice(0x07), {{Kind::ShortUpload, 0, 0, 0, 1.0}}},
        {"dfu11_stall", kTolerant, plainDevice(0x07), {{Kind::StallRequest, 12, 0, 0, 1.0}}},
        {"dfu11_unplug", fuzz::kPlainDfu, plainDevice(0x03), {{Kind::UnplugAfterRequests, 14, 0, 0, 1.0}}},
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: device_answers_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const Seed& seed : seeds()) {
        // Each seed gets a fresh clock, transport and device, so no state or elapsed time leaks
        // from one recording into the next. The transport and the device share the clock.
        auto clock = std::make_shared<usb::VirtualClock>();
        auto simTransport = std::make_shared<sim::SimTransport>(clock);
        auto device = std::make_shared<sim::SimDevice>(seed.config, clock);
        const std::string path = simTransport->attach(device);
        // Faults go in before the driver makes its first call, so they are in place for the whole
        // conversation.
        for (const sim::SimFault& fault : seed.faults)
            device->addFault(fault);
        // The options byte comes first and the answers are appended behind it; the buffer is
        // complete only once driveDevice returns.
        std::vector<std::uint8_t> input{seed.options};
        fuzz::driveDevice(std::make_shared<RecordingTransport>(simTransport, input), path, seed.options);
        // The temporary stream is flushed and closed at the end of this statement; an existing
        // file of the same name is replaced.
        std::ofstream(dir / (std::string(seed.name) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    return 0;
}

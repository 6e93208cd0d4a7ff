// A transport with one DFU interface whose device answers every call from a
// fuzz input (answer_stream.h). Runs on a virtual clock, so the protocol's
// waits take no real time.
#pragma once

#include "answer_stream.h"

#include "usb/transport.h"

#include <memory>
#include <mutex>

namespace kivo::fuzz {

class FuzzTransport : public usb::Transport {
public:
    // `input` must outlive the transport and every connection it opens.
    FuzzTransport(std::span<const std::uint8_t> input, std::string path, std::uint64_t attachId);

    std::vector<usb::DfuInterfaceInfo> enumerateDfuInterfaces() override;
    usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> open(const std::string& path) override;
    void setHotplugHandler(std::function<void(const usb::HotplugEvent&)>) override {}
    usb::Clock& clock() override { return m_clock; }

    // The next answer; every connection shares the one stream.
    Answer next();

private:
    std::mutex m_mutex;
    AnswerReader m_reader;
    std::string m_path;
    std::uint64_t m_attachId;
    usb::VirtualClock m_clock;
};

} // namespace kivo::fuzz

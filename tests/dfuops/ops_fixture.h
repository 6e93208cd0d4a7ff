// A simulated device on a virtual clock behind the installed transport, and
// the steps every operation test takes: images made through the file
// library, launches, and waiting for an operation to end.
#pragma once

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "dfulib/dfu_types.h"
#include "sim/sim_device.h"
#include "sim/sim_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline const char* const kFlashLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

struct Element {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

// Bytes that differ from block to block and element to element.
std::vector<std::uint8_t> patternBytes(std::size_t length, std::uint32_t seed);

// The three images an update uses, filtered on the device's mapping.
struct UpdateImages {
    ImageHandle erase = 0;
    ImageHandle download = 0;
    ImageHandle upload = 0;
};

class OpsFixture : public ::testing::Test {
public: // the members, so table-driven cases can arrange them
    void SetUp() override;
    void TearDown() override;

    // Replaces the device (and its place on the bus) with one of `config`.
    void attachDevice(sim::SimConfig config);
    sim::SimConfig defaultConfig() const;

    // Writes a .dfu with one alternate-0 target and reads it back through the
    // file library, filtered for each operation on the device's mapping.
    UpdateImages makeImages(const std::vector<Element>& elements, bool dontSendFF = false);

    OperationContext launchRecord(std::int32_t operation, ImageHandle image) const;
    // Launches and waits (real time, bounded) until the operation reports
    // 100 % or an error; then stops it and returns the stopped record.
    OperationContext runToEnd(const OperationContext& record);
    // Erase, program and read back; expects each to succeed.
    void update(const UpdateImages& images);
    // The read-back element data of an uploaded image.
    std::vector<std::vector<std::uint8_t>> elementsOf(ImageHandle image);
    void expectDeviceHolds(const std::vector<Element>& elements);

    // Each test is a fresh program run: its own handles, caches, quirks
    // memory and transport, current on this thread for the test's life.
    dfu::Context context;
    dfu::ContextScope contextScope{context};
    std::shared_ptr<usb::VirtualClock> clock;
    std::shared_ptr<sim::SimTransport> transport;
    std::optional<dfu::ScopedTransport> transportInstalled;
    std::shared_ptr<sim::SimDevice> device;
    std::string path;
    std::vector<ImageHandle> ownedImages; // destroyed in TearDown
    std::string dfuFile;
};

} // namespace kivo::test

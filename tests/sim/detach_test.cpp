// Run-time mode and DETACH through the in-process transport: the device
// comes back at the same place as a DFU-mode interface when it detaches by
// itself or is reset in time, and restarts its application when the reset
// comes too late.
#include "sim/sim_device.h"
#include "sim/sim_transport.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

struct DetachCase {
    const char* name;
    std::uint8_t attributes;
    bool reset;             // the host resets the device after DETACH
    usb::Micros resetAfter; // virtual time between DETACH and the reset
    bool backInDfuMode;
};

class RunTimeDetach : public ::testing::TestWithParam<DetachCase> {};

TEST_P(RunTimeDetach, ComesBackAtTheSamePlaceOnlyWhenItShould)
{
    const DetachCase& c = GetParam();
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimTransport transport(clock);
    sim::SimConfig config;
    config.dfuMode = false;
    config.attributes = c.attributes;
    config.detachTimeoutMs = 200;
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    const std::string runTimePath = transport.attach(device, {1, {2, 3}, 1, 0, true});
    EXPECT_NE(runTimePath.find(usb::kRunTimeGuidText), std::string::npos);

    auto connection = transport.open(runTimePath).valueOr(nullptr);
    ASSERT_TRUE(connection);
    // DETACH asks for a longer window than the descriptor allows: 200 ms holds.
    const usb::ControlSetup detach{usb::dfu::kRequestOut, usb::dfu::kDetach, 1000, 0, 0};
    ASSERT_EQ(connection->control(detach, nullptr, 1s).status(), usb::UsbStatus::Ok);
    clock->advance(c.resetAfter);
    if (c.reset)
        connection->resetDevice();

    const auto list = transport.enumerateDfuInterfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dfuMode, c.backInDfuMode);
    const auto place = usb::parseInterfacePath(list[0].path);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->ports, (std::vector<std::uint8_t>{2, 3}));
    if (c.backInDfuMode) {
        EXPECT_NE(list[0].path.find(usb::kDfuModeGuidText), std::string::npos);
        EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
    } else {
        EXPECT_EQ(list[0].path, runTimePath);
        EXPECT_EQ(device->state(), c.reset ? usb::dfu::kAppIdle : usb::dfu::kAppDetach);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunTimeDetach,
                         ::testing::Values(DetachCase{"WillDetachByItself", 0x0B, false, 0ms, true},
                                           DetachCase{"ResetWithinTheWindow", 0x03, true, 150ms, true},
                                           DetachCase{"ResetTooLate", 0x03, true, 250ms, false},
                                           DetachCase{"NoResetNoReturn", 0x03, false, 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A board that comes back in DFU mode late (a slow bootloader after DETACH,
// or one that refused the new firmware) is off the in-process bus until
// that much time has passed on the clock, then back at its place as a new
// attachment; one made never to come back stays away.
struct ComeBackCase {
    const char* name;
    bool leaving; // a DFU-mode device leaving (ComesBackInDfuMode); else a run-time device detaching
    bool comesBack;
};

class LateComeBack : public ::testing::TestWithParam<ComeBackCase> {};

TEST_P(LateComeBack, IsOffTheBusUntilItsTimeOnTheClock)
{
    const ComeBackCase& c = GetParam();
    auto clock = std::make_shared<usb::VirtualClock>();
    sim::SimTransport transport(clock);
    sim::SimConfig config;
    config.dfuMode = c.leaving;
    config.leavesBus = sim::LeavesBus::ComesBackInDfuMode;
    config.detach.comesBackAfter = 1500ms;
    config.detach.comesBack = c.comesBack;
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    transport.attach(device, {1, {4}, 1, 0, true});
    const std::uint64_t firstAttach = transport.enumerateDfuInterfaces().at(0).attachId;
    auto connection = transport.open(transport.enumerateDfuInterfaces().at(0).path).valueOr(nullptr);
    ASSERT_TRUE(connection);
    const auto send = [&](std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data = {}) {
        const std::uint8_t type = request == usb::dfu::kGetStatus ? usb::dfu::kRequestIn : usb::dfu::kRequestOut;
        if (type == usb::dfu::kRequestIn)
            data.resize(6);
        return connection->control({type, request, value, 0, static_cast<std::uint16_t>(data.size())}, data.data(), 1s)
            .status();
    };
    if (c.leaving) {
        // The pointer set, then the zero-length DNLOAD and the GETSTATUS that starts the firmware.
        ASSERT_EQ(send(usb::dfu::kDnload, 0, {0x21, 0x00, 0x00, 0x00, 0x08}), usb::UsbStatus::Ok);
        ASSERT_EQ(send(usb::dfu::kGetStatus, 0), usb::UsbStatus::Ok);
        clock->advance(100ms);
        ASSERT_EQ(send(usb::dfu::kGetStatus, 0), usb::UsbStatus::Ok);
        ASSERT_EQ(send(usb::dfu::kDnload, 0), usb::UsbStatus::Ok);
        send(usb::dfu::kGetStatus, 0);
    } else {
        ASSERT_EQ(send(usb::dfu::kDetach, 1000), usb::UsbStatus::Ok);
    }

    EXPECT_TRUE(transport.enumerateDfuInterfaces().empty());
    clock->advance(1499ms);
    EXPECT_TRUE(transport.enumerateDfuInterfaces().empty());
    clock->advance(1ms);
    const auto list = transport.enumerateDfuInterfaces();
    if (!c.comesBack) {
        EXPECT_TRUE(list.empty());
        return;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].dfuMode);
    EXPECT_NE(list[0].attachId, firstAttach);
    EXPECT_EQ(usb::parseInterfacePath(list[0].path)->ports, (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateComeBack,
                         ::testing::Values(ComeBackCase{"AfterDetach", false, true},
                                           ComeBackCase{"AfterAFirmwareItRefused", true, true},
                                           ComeBackCase{"NeverAfterAFirmwareItRefused", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

// The device check: what a device must offer to be updated, and how it is
// named; GuidToText.

#include "dialog_rig.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include <algorithm>
#include <cctype>

namespace kivo::test {
namespace {

using Texts = std::vector<std::string>;

constexpr const char* kBadVersion = "Bad DFU protocol version. Should be 1.1A";
constexpr const char* kApplicationState = "Device in application state";
constexpr const char* kNoMapping = "Can not create mapping";

// What the display shows after the first refresh of a device.
struct CheckCase {
    const char* name;
    std::function<void(sim::SimConfig&)> configure;
    bool accepted;
    std::string status; // the status text a refused device leaves
};

class CheckDeviceTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckDeviceTest, AcceptsOnlyAnUpdatableDevice)
{
    const CheckCase& c = GetParam();
    RigOptions options;
    c.configure(options.config);
    DialogRig rig(options);
    rig.start();

    EXPECT_EQ(rig.browseEnabled(), c.accepted);
    // A refused device says why in the Device label, beside the status field.
    EXPECT_EQ(rig.deviceLabel(), c.accepted ? options.config.name : c.status);
    EXPECT_EQ(rig.dialog().deviceName(), c.accepted ? options.config.name : "");
    EXPECT_EQ(rig.dialog().statusText(), c.status);
    EXPECT_TRUE(rig.takeBoxes().empty());
}

sim::SimConfig& withVersion(sim::SimConfig& config, std::uint16_t version)
{
    config.dfuVersion = version;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDeviceTest,
    ::testing::Values(
        CheckCase{"Version0000", [](auto& c) { withVersion(c, 0x0000); }, false, kBadVersion},
        CheckCase{"Version0100", [](auto& c) { withVersion(c, 0x0100); }, false, kBadVersion},
        CheckCase{"Version0110", [](auto& c) { withVersion(c, 0x0110); }, false, kBadVersion},
        CheckCase{"Version0119", [](auto& c) { withVersion(c, 0x0119); }, false, kBadVersion},
        CheckCase{"Version011A", [](auto& c) { withVersion(c, 0x011A); }, true, ""},
        CheckCase{"Version011F", [](auto& c) { withVersion(c, 0x011F); }, true, ""},
        CheckCase{"Version0120", [](auto& c) { withVersion(c, 0x0120); }, false, kBadVersion},
        CheckCase{"ApplicationModeInterface", [](auto& c) { c.dfuMode = false; }, false, kApplicationState},
        CheckCase{"UnreadableMemoryLayout", [](auto& c) { c.layouts = {"no layout here"}; }, false, kNoMapping},
        CheckCase{"NameOf19Characters", [](auto& c) { c.name = "ABCDEFGHIJKLMNOPQRS"; }, true, ""},
        CheckCase{"EmptyName", [](auto& c) { c.name = ""; }, true, ""},
        // UTF-8 from the device's UTF-16: 19 characters, 38 bytes, taken whole.
        CheckCase{"NonAsciiNameOf19Characters", [](auto& c) { c.name = "ŻÓŁĆĘŚĄŹŃżółćęśąźńé"; }, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckDeviceNameTest, ALongerNameIsCutTo19Characters)
{
    RigOptions options;
    options.config.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    DialogRig rig(options);
    rig.start();
    EXPECT_EQ(rig.dialog().deviceName(), "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(rig.deviceLabel(), "ABCDEFGHIJKLMNOPQRS");
}

TEST(CheckDeviceNameTest, ALongerNonAsciiNameIsCutTo19WholeCharacters)
{
    RigOptions options;
    options.config.name = "ĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄ\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E"; // 18 + 2 outside the basic plane
    DialogRig rig(options);
    rig.start();
    EXPECT_EQ(rig.dialog().deviceName(), "ĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄ\xF0\x9D\x84\x9E");
    EXPECT_EQ(rig.deviceLabel(), "ĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄĄ\xF0\x9D\x84\x9E");
}

TEST(CheckDevicePathTest, TheLowerCaseGuidTheSystemDeliversIsAccepted)
{
    DialogRig rig;
    ASSERT_NE(rig.devicePath().find("{3fe809ab-fb91-4cb5-a643-69670d52366e}"), std::string::npos);
    rig.start();
    std::string upper = rig.devicePath();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(rig.dialog().devicePath(), upper);
    EXPECT_TRUE(rig.browseEnabled());
}

// A device that passed once and fails a later check shows the reason and
// loses Browse: the earlier name would claim a device that can be updated.
// The stored name stays until a device passes again.
TEST(CheckDeviceLaterTest, ALaterFailingCheckShowsItsReason)
{
    DialogRig rig;
    rig.start();
    ASSERT_EQ(rig.deviceLabel(), "KIVO100");

    // Another device, refused by its version, now answers at the same place.
    rig.transport().detach(rig.sharedDevice());
    sim::SimConfig refused;
    refused.name = "OTHER";
    refused.dfuVersion = 0x0110;
    auto other = std::make_shared<sim::SimDevice>(refused, std::make_shared<usb::VirtualClock>());
    ASSERT_EQ(rig.transport().attach(other), rig.devicePath());
    rig.tick();

    EXPECT_EQ(rig.dialog().statusText(), kBadVersion);
    EXPECT_EQ(rig.deviceLabel(), kBadVersion);
    EXPECT_EQ(rig.dialog().deviceName(), "KIVO100");
    EXPECT_FALSE(rig.browseEnabled());
    rig.transport().detach(other);
}

// A device that is present but may not be opened is told once per path, in
// the Device label and one box naming the fix, however many ticks follow.
TEST(CheckDevicePermissionTest, NoAccessIsToldOncePerPath)
{
    DialogRig rig;
    const auto device = rig.sharedDevice();
    rig.transport().setOpenError(device, usb::UsbStatus::Access);
    rig.start();
    for (int i = 0; i < 5; ++i)
        rig.tick();

    const Texts boxes = rig.takeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("70-kivo-dfu.rules"), std::string::npos);
    EXPECT_EQ(rig.deviceLabel(), "No access");
    EXPECT_FALSE(rig.browseEnabled());

    // Access granted: the device is checked as usual.
    rig.transport().setOpenError(device, usb::UsbStatus::Ok);
    rig.tick();
    EXPECT_EQ(rig.deviceLabel(), "KIVO100");

    // A refused device at another place is told again, once.
    auto other = std::make_shared<sim::SimDevice>(sim::SimConfig{}, std::make_shared<usb::VirtualClock>());
    const std::string otherPath = rig.transport().attach(other, usb::InterfaceLocation{1, {2}, 1, 0, true});
    rig.transport().setOpenError(other, usb::UsbStatus::Access);
    rig.devices().setPresent(std::vector<platform::InterfaceEntry>{{otherPath, false, "KIVO DFU device"}});
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.takeBoxes().size(), 1u);
    EXPECT_EQ(rig.deviceLabel(), "No access");
    EXPECT_FALSE(rig.browseEnabled()); // not left on for the earlier device
    rig.transport().detach(other);
}

struct GuidCase {
    Guid guid;
    const char* text;
};

TEST(GuidToTextTest, WritesBracedUpperCaseHexadecimal)
{
    const GuidCase cases[] = {
        {DfuInterfaceGuid, "{3FE809AB-FB91-4CB5-A643-69670D52366E}"},
        {AppModeGuid, "{CB979912-5029-420A-AEB1-34FC0A7D5726}"},
        {Guid{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
        {Guid{0xA, 0xB0, 0xC00, {1, 2, 3, 4, 5, 6, 7, 0xFF}}, "{0000000A-00B0-0C00-0102-0304050607FF}"},
        {Guid{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GuidToText(c.guid), c.text);
}

} // namespace
} // namespace kivo::test

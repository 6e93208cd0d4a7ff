// Device discovery: what each refresh and each notice does to the device
// display, the stored path and the dialog's life.
#include "dialog_rig.h"

#include <gtest/gtest.h>

#include <functional>

using namespace dialog_test;
using kivo::platform::kDeviceArrival;
using kivo::platform::kDeviceRemoveComplete;
using kivo::platform::kDeviceTypeInterface;

namespace {

const std::string kTooMany = "To many devices connected\n\rTerminate application";
const std::string kPathOne = "USB-1-1:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
const std::string kPathTwo = "USB-1-2:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}";

// What a case expects after its steps (on top of a start with device "1").
struct Expected {
    std::string path;
    std::string description;
    bool deviceIcon;
    std::vector<std::string> boxes;
    bool cancelled;
};

struct DiscoveryCase {
    const char* name;
    std::function<void(Rig&)> steps;
    Expected expected;
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, LeavesTheDisplayAsTheRefreshesSay)
{
    const DiscoveryCase& c = GetParam();
    Rig rig;
    rig.devices->setPresent(std::vector{dfuInterface("1")});
    rig.init();
    ASSERT_EQ(rig.dialog->m_devicePath, kPathOne);

    c.steps(rig);
    Rig::settle();

    EXPECT_EQ(rig.dialog->m_devicePath, c.expected.path);
    EXPECT_EQ(rig.dialog->m_deviceDescription, c.expected.description);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE_DESCRIPTION), QString::fromStdString(c.expected.description));
    EXPECT_EQ(rig.showsDeviceIcon(), c.expected.deviceIcon);
    EXPECT_EQ(rig.showsNoDeviceIcon(), !c.expected.deviceIcon);
    EXPECT_EQ(rig.boxes->texts(), c.expected.boxes);
    EXPECT_EQ(rig.cancelled(), c.expected.cancelled);
    EXPECT_LE(rig.endings.size(), 1u);
}

std::function<void(Rig&)> listThen(std::optional<std::vector<InterfaceEntry>> present)
{
    return [present](Rig& rig) {
        rig.devices->setPresent(present);
        rig.dialog->OnTimerTick(1);
    };
}

InterfaceEntry withDescription(std::string text)
{
    return dfuInterface("2", std::move(text));
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, Discovery,
    ::testing::Values(
        DiscoveryCase{"SameDeviceStays", listThen(std::vector{dfuInterface("1")}), {kPathOne, "Board", true, {}, false}},
        // The list is empty or unavailable: nothing is reset, the old path stays.
        DiscoveryCase{"NoInterfaceKeepsStalePath", listThen(std::vector<InterfaceEntry>{}),
                      {kPathOne, "Board", true, {}, false}},
        DiscoveryCase{"ListUnavailableChangesNothing", listThen(std::nullopt), {kPathOne, "Board", true, {}, false}},
        DiscoveryCase{"FailedDetailQueryEntersNoDeviceState",
                      listThen(std::vector{InterfaceEntry{"usb-1-2:1.0" + kDfuGuidLower, true, "Other"}}),
                      {kPathOne, "No device", false, {}, false}},
        // A size query that delivers no size leaves no path: as a failed detail query.
        DiscoveryCase{"EmptyPathCountsAsFailedDetailQuery", listThen(std::vector{InterfaceEntry{"", false, "Other"}}),
                      {kPathOne, "No device", false, {}, false}},
        // The path is replaced before the description is read, whatever the read gives.
        DiscoveryCase{"UnreadableDescriptionKeepsTheOldOne", listThen(std::vector{dfuInterface("2", std::nullopt)}),
                      {kPathTwo, "Board", true, {}, false}},
        DiscoveryCase{"DescriptionOf253CharactersIsNotStored",
                      listThen(std::vector{withDescription(std::string(253, 'd'))}),
                      {kPathTwo, "Board", true, {}, false}},
        DiscoveryCase{"DescriptionOf252CharactersIsStored",
                      listThen(std::vector{withDescription(std::string(252, 'd'))}),
                      {kPathTwo, std::string(252, 'd'), true, {}, false}},
        DiscoveryCase{"TwoDevicesOneBoxThenTheEndWithTheSecondPath",
                      listThen(std::vector{dfuInterface("1"), withDescription("Second")}),
                      {kPathTwo, "Second", true, {kTooMany}, true}},
        DiscoveryCase{"ThreeDevicesTwoBoxes",
                      listThen(std::vector{dfuInterface("1"), dfuInterface("3"), withDescription("Second")}),
                      {kPathTwo, "Second", true, {kTooMany, kTooMany}, true}},
        DiscoveryCase{"RemovalResetsButKeepsThePath",
                      [](Rig& rig) {
                          rig.devices->setPresent(std::vector<InterfaceEntry>{});
                          rig.devices->notify(kDeviceRemoveComplete);
                      },
                      {kPathOne, "No device", false, {}, false}},
        // A removal of some other device: the refreshes bring the description back.
        DiscoveryCase{"RemovalOfAnotherDeviceRestoresThePresence",
                      [](Rig& rig) { rig.devices->notify(kDeviceRemoveComplete); }, {kPathOne, "Board", true, {}, false}},
        DiscoveryCase{"ArrivalOfAnInterfaceShowsIt",
                      [](Rig& rig) {
                          rig.devices->setPresent(std::vector{withDescription("New")});
                          rig.devices->notify(kDeviceArrival, kDeviceTypeInterface);
                      },
                      {kPathTwo, "New", true, {}, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, PathIsStoredUpperCaseEndingInTheClassGuid)
{
    Rig rig;
    rig.devices->setPresent(std::vector{InterfaceEntry{"usb-3-1.4.2:1.0" + kDfuGuidLower, false, "Board"}});
    rig.init();
    EXPECT_EQ(rig.dialog->m_devicePath, "USB-3-1.4.2:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}");
}

TEST(Discovery, RemovalResetsTheOperationDisplayAndForgetsTheOperation)
{
    Rig rig;
    rig.devices->setPresent(std::vector{dfuInterface("1")});
    rig.init();
    rig.dialog->m_progress->setValue(40);
    rig.dialog->m_operationLabel->setText("Programming");
    rig.dialog->control(UpdateDialog::IDC_BROWSE)->setEnabled(true);
    rig.dialog->m_deviceLabel->setText("DEV");

    rig.devices->notify(kDeviceRemoveComplete);

    EXPECT_EQ(rig.progress(), 0);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_OPERATION), " ");
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE), "No device");
    EXPECT_FALSE(rig.enabled(UpdateDialog::IDC_BROWSE));
    EXPECT_EQ(rig.dialog->m_operation, 0u);
}

TEST(Discovery, EachNoticeRefreshesAsOftenAsItsKindSays)
{
    const struct {
        const char* name;
        std::uint32_t code;
        std::uint32_t deviceType;
        bool withHeader;
        int refreshes;
    } cases[] = {
        {"removal", kDeviceRemoveComplete, 0, true, 2},
        {"interface arrival", kDeviceArrival, kDeviceTypeInterface, true, 2},
        {"other arrival", kDeviceArrival, 0, true, 1},
        {"arrival without a header", kDeviceArrival, 0, false, 1},
        {"other notice", 0x0007, 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.init();
        const int before = rig.devices->presentCalls();
        if (c.withHeader)
            rig.devices->notify(c.code, c.deviceType);
        else
            rig.devices->notifyWithoutHeader(c.code);
        EXPECT_EQ(rig.devices->presentCalls() - before, c.refreshes);
    }
}

TEST(Discovery, TwoDevicesAtStartEndTheDialogRightAfterInitialisation)
{
    Rig rig;
    rig.devices->setPresent(std::vector{dfuInterface("1"), dfuInterface("2")});
    rig.dialog->show();
    EXPECT_TRUE(rig.dialog->isVisible()); // the refresh ran on to its end first
    EXPECT_EQ(rig.boxes->texts(), std::vector{kTooMany});
    Rig::settle();
    EXPECT_FALSE(rig.dialog->isVisible());
    EXPECT_TRUE(rig.cancelled());
    EXPECT_EQ(rig.dialog->m_devicePath, kPathTwo);
}

} // namespace

// Device discovery: what each refresh and each notice does to the device
// display, the stored path and the dialog's life.
#include "dialog_rig.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <functional>

using namespace dialog_test;
using kivo::platform::kDeviceArrival;
using kivo::platform::kDeviceRemoveComplete;
using kivo::platform::kDeviceTypeInterface;

namespace {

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
    ASSERT_EQ(rig.dialog->devicePath(), kPathOne);

    c.steps(rig);
    Rig::settle();

    EXPECT_EQ(rig.dialog->devicePath(), c.expected.path);
    EXPECT_EQ(rig.dialog->deviceDescription(), c.expected.description);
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
    EXPECT_EQ(rig.dialog->devicePath(), "USB-3-1.4.2:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}");
}

TEST(Discovery, RemovalResetsTheOperationDisplayAndForgetsTheOperation)
{
    Rig rig;
    rig.devices->setPresent(std::vector{dfuInterface("1")});
    rig.init();
    rig.dialog->progressBar()->setValue(40);
    rig.dialog->operationLabel()->setText("Programming");
    rig.dialog->control(UpdateDialog::IDC_BROWSE)->setEnabled(true);
    rig.dialog->deviceLabel()->setText("DEV");

    rig.devices->notify(kDeviceRemoveComplete);

    EXPECT_EQ(rig.progress(), 0);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_OPERATION), " ");
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE), "No device");
    EXPECT_FALSE(rig.enabled(UpdateDialog::IDC_BROWSE));
    EXPECT_FALSE(rig.dialog->isOperationRunning());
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
    EXPECT_EQ(rig.dialog->devicePath(), kPathTwo);
}

// Only DFU-mode interfaces are devices: run-time interfaces (devices still
// running their application, listed beside the board on Linux) are neither
// the device nor a second one.
struct RunTimeCase {
    const char* name;
    std::vector<InterfaceEntry> present;
    std::string path;        // m_devicePath after the start
    std::string deviceLabel; // the Device label after the start
    bool cancelled;
};

class RunTimeDiscovery : public ::testing::TestWithParam<RunTimeCase> {};

TEST_P(RunTimeDiscovery, OnlyDfuModeInterfacesCount)
{
    const RunTimeCase& c = GetParam();
    Rig rig;
    rig.devices->setPresent(c.present);
    rig.init();
    // Ticks change nothing while the program stays (an ending one gets none).
    for (int tick = 0; tick < 3 && !c.cancelled; ++tick)
        rig.dialog->OnTimerTick(1);
    Rig::settle();

    EXPECT_EQ(rig.dialog->devicePath(), c.path);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE), QString::fromStdString(c.deviceLabel));
    EXPECT_EQ(rig.boxes->texts(), c.cancelled ? std::vector{kTooMany} : std::vector<std::string>{});
    EXPECT_EQ(rig.cancelled(), c.cancelled);
    EXPECT_FALSE(rig.enabled(UpdateDialog::IDC_BROWSE)); // no device here passes the scripted check
}

const std::string kRunTimeHint = "Run kivo-dfu detach for DFU mode";

INSTANTIATE_TEST_SUITE_P(
    Dialog, RunTimeDiscovery,
    ::testing::Values(
        RunTimeCase{"BoardAndARunTimeInterfaceOfAnotherDevice",
                    {runTimeInterface("0"), dfuInterface("1"), runTimeInterface("5")},
                    kPathOne,
                    "No device",
                    false},
        RunTimeCase{
            "TwoRunTimeInterfacesOnly", {runTimeInterface("4"), runTimeInterface("5")}, "", kRunTimeHint, false},
        RunTimeCase{"ARunTimeInterfaceOnly", {runTimeInterface("4")}, "", kRunTimeHint, false},
        RunTimeCase{"TwoDfuModeDevicesStillEndTheProgram",
                    {runTimeInterface("0"), dfuInterface("1"), dfuInterface("2")},
                    kPathTwo,
                    "No device",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, TheRunTimeHintGivesWayToTheBoardAndComesBackAfterIt)
{
    Rig rig;
    rig.devices->setPresent(std::vector{runTimeInterface("4")});
    rig.init();
    ASSERT_EQ(rig.text(UpdateDialog::IDC_DEVICE), QString::fromStdString(kRunTimeHint));

    // The device switched to DFU mode: it comes back as a DFU-mode interface.
    rig.devices->setPresent(std::vector{dfuInterface("1")});
    rig.devices->notify(kDeviceRemoveComplete);
    rig.devices->notify(kDeviceArrival, kDeviceTypeInterface);
    EXPECT_EQ(rig.dialog->devicePath(), kPathOne);
    EXPECT_EQ(rig.dialog->deviceDescription(), "Board");

    rig.devices->setPresent(std::vector{runTimeInterface("4")});
    rig.devices->notify(kDeviceRemoveComplete);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE), QString::fromStdString(kRunTimeHint));
    EXPECT_TRUE(rig.boxes->texts().empty());
}

// A box runs an event loop of its own: ticks come while it is open and the
// queued end may run inside it. The modal run still ends after the one box,
// also when that happens during start-up, before the run's own loop exists.
TEST(Discovery, TwoDevicesAtStartEndTheRunAlsoWhenTicksComeWhileTheBoxIsOpen)
{
    Rig rig;
    rig.devices->setPresent(std::vector{dfuInterface("1"), dfuInterface("2")});
    rig.boxes->setWhileOpen([&](const auto&) {
        rig.dialog->OnTimerTick(1);
        Rig::settle(); // what the box's own loop does with queued work
    });
    // Bounds the run when the dialog fails to end: a hidden dialog's modal
    // loop only stops when the dialog is hidden again, so show it first.
    bool forced = false;
    QTimer::singleShot(5000, rig.dialog.get(), [&] {
        forced = true;
        rig.dialog->show();
        rig.dialog->done(QDialog::Accepted);
    });
    rig.dialog->exec();
    EXPECT_FALSE(forced);
    EXPECT_EQ(rig.boxes->texts(), std::vector{kTooMany});
    EXPECT_TRUE(rig.cancelled());
}

} // namespace

// The re-entry guard: while a modal box waits, ticks and notices still run
// and refresh the device, but a lasting condition must not stack boxes.
#include "dialog_rig.h"

#include <gtest/gtest.h>

using namespace dialog_test;

namespace {

TEST(ReentryGuard, BoxOpenAcrossSeveralTicksYieldsOneBox)
{
    Rig rig;
    rig.init();
    int ticksWhileOpen = 0;
    rig.boxes->setWhileOpen([&](const auto&) {
        for (int i = 0; i < 4; ++i, ++ticksWhileOpen)
            rig.dialog->OnTimerTick(1);
    });
    rig.devices->setPresent(std::vector{dfuInterface("1"), dfuInterface("2")});
    const int refreshesBefore = rig.devices->presentCalls();

    rig.dialog->OnTimerTick(1);

    EXPECT_EQ(rig.boxes->texts(), std::vector{kTooMany});
    EXPECT_EQ(ticksWhileOpen, 4);
    // The nested ticks still refreshed the device.
    EXPECT_EQ(rig.devices->presentCalls() - refreshesBefore, 5);
}

TEST(ReentryGuard, NoticesWhileABoxIsOpenStillRefreshButRaiseNoBox)
{
    Rig rig;
    rig.init();
    rig.boxes->setWhileOpen([&](const auto&) { rig.devices->notify(kivo::platform::kDeviceRemoveComplete); });
    rig.devices->setPresent(std::vector{dfuInterface("1"), dfuInterface("3")});
    const int refreshesBefore = rig.devices->presentCalls();

    rig.dialog->OnTimerTick(1);

    EXPECT_EQ(rig.boxes->texts(), std::vector{kTooMany});
    EXPECT_EQ(rig.devices->presentCalls() - refreshesBefore, 3); // the tick's, and the removal's two
}

TEST(ReentryGuard, ALastingConditionIsToldAgainOnceTheBoxIsClosed)
{
    Rig rig;
    rig.init();
    rig.devices->setPresent(std::vector{dfuInterface("1"), dfuInterface("2")});
    rig.dialog->OnTimerTick(1);
    rig.dialog->OnTimerTick(1);
    EXPECT_EQ(rig.boxes->texts(), (std::vector{kTooMany, kTooMany}));
}

// A different report raised while a box is open is not swallowed: losing,
// say, an operation's failure behind an older box would be worse than two
// boxes on top of each other.
TEST(ReentryGuard, OnlyTheTextOfAnOpenBoxIsHeldBack)
{
    Rig rig;
    rig.init();
    bool nested = false;
    rig.boxes->setWhileOpen([&](const auto& box) {
        if (box.text != "Descriptor can't be read" || nested)
            return;
        nested = true;
        rig.dialog->MessageBox("Descriptor can't be read");
        rig.dialog->MessageBox("Error: Device disconnected!");
        rig.dialog->MessageBox("Descriptor can't be read");
    });
    rig.dialog->MessageBox("Descriptor can't be read");
    EXPECT_EQ(rig.boxes->texts(),
              (std::vector<std::string>{"Descriptor can't be read", "Error: Device disconnected!"}));
}

} // namespace

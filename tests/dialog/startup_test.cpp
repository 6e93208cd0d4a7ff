// The state at the end of initialisation, the bound fields and the two
// reporting conventions.
#include "dialog_rig.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace dialog_test;

namespace {

// One set of interfaces found at start and the indicators it must lead to.
struct StartCase {
    const char* name;
    std::vector<InterfaceEntry> present;
    const char* description;
    const char* pushedDescription; // what the hidden edit got at the last push
    bool deviceIcon;
};

class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, EndsInTheIndicatorStateOfItsDevice)
{
    const StartCase& c = GetParam();
    Rig rig;
    // Must come before init, which reads the list during initialisation.
    rig.devices->setPresent(c.present);
    rig.init();

    // A single space, not an empty text as in the file name below.
    EXPECT_EQ(rig.text(UpdateDialog::IDC_OPERATION), " ");
    EXPECT_EQ(rig.text(UpdateDialog::IDC_FILE_NAME), "");
    // No device check can pass here (no transport), so the name never shows.
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE), "No device");
    EXPECT_FALSE(rig.enabled(UpdateDialog::IDC_BROWSE));
    EXPECT_FALSE(rig.enabled(UpdateDialog::IDC_UPDATE));
    EXPECT_EQ(rig.progress(), 0);
    EXPECT_TRUE(rig.verifyTicked());
    EXPECT_TRUE(rig.dialog->verifyEnabled());
    EXPECT_FALSE(rig.dialog->isOperationRunning());
    EXPECT_EQ(rig.dialog->sourceImage(), ImageHandle{});
    // With no device the field and the hidden edit differ: the field already says "No device"
    // while the edit is still empty. With one device both say "Board".
    EXPECT_EQ(rig.dialog->deviceDescription(), c.description);
    EXPECT_EQ(rig.text(UpdateDialog::IDC_DEVICE_DESCRIPTION), c.pushedDescription);
    // Exactly one of the two pictures is shown, so the second check is the opposite of the first.
    EXPECT_EQ(rig.showsDeviceIcon(), c.deviceIcon);
    EXPECT_EQ(rig.showsNoDeviceIcon(), !c.deviceIcon);
    EXPECT_TRUE(rig.boxes->boxes().empty());
    EXPECT_TRUE(rig.endings.empty());
    EXPECT_TRUE(rig.devices->hasNoticeHandler());
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Dialog, StartUp,
                         ::testing::Values(StartCase{"NoDevice", {}, "No device", "", false},
                                           StartCase{"OneDevice", {dfuInterface("1")}, "Board", "Board", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Icons, DevicePicturesDifferOnlyInTheMarkAndAllLoad)
{
    Rig rig;
    rig.init();
    const QImage present = Rig::image(rig.dialog->deviceIcon());
    const QImage absent = Rig::image(rig.dialog->noDeviceIcon());
    // Two null images would compare equal in the connector check below, so loading is established
    // first.
    ASSERT_FALSE(present.isNull());
    ASSERT_FALSE(absent.isNull());
    ASSERT_FALSE(Rig::image(rig.dialog->OnQueryDragIcon()).isNull());
    EXPECT_NE(present, absent);
    // The connector at the top is the same in both pictures.
    EXPECT_EQ(present.copy(0, 0, present.width(), present.height() / 3),
              absent.copy(0, 0, absent.width(), absent.height() / 3));
}

TEST(VerifyOption, ClicksKeepFlagAndBoxTogether)
{
    Rig rig;
    rig.dialog->show(); // runs the initialisation
    auto* box = qobject_cast<QCheckBox*>(rig.dialog->control(UpdateDialog::IDC_VERIFY));
    // The option starts ticked, so the first click clears it, the second sets it and the third
    // clears it again.
    const struct {
        int flag;
        bool ticked;
    } afterClick[] = {{0, false}, {1, true}, {0, false}};
    for (const auto& expected : afterClick) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2)); // on the tick mark
        EXPECT_EQ(rig.dialog->verifyEnabled(), expected.flag != 0);
        EXPECT_EQ(box->isChecked(), expected.ticked);
        // Pushing writes the fields to the controls. Had the click changed the box but not the
        // flag, the old tick would come back here.
        rig.dialog->PushData();
        EXPECT_EQ(box->isChecked(), expected.ticked);
    }
}

TEST(Status, KeepsTheLastTextOffScreenAndDecodesItForTheHiddenEdit)
{
    Rig rig;
    rig.dialog->show();
    rig.dialog->SetStatus("Lunch upgrade error");
    // The literal is split because d is a hexadecimal digit: unsplit, the escape would run on and
    // take in the first letter of "dzenia".
    rig.dialog->SetStatus("Nie znaleziono urz\xB9"
                          "dzenia");
    // The field keeps the raw bytes; only the text sent to the edit is decoded. Byte B9 becomes ą
    // there, as in Windows-1250.
    EXPECT_EQ(rig.dialog->statusText(), "Nie znaleziono urz\xB9"
                                        "dzenia");
    EXPECT_EQ(rig.text(UpdateDialog::IDC_STATUS), QString::fromUtf8("Nie znaleziono urządzenia"));
    // The dialog itself is shown, so these two are invisible because they are hidden themselves.
    EXPECT_FALSE(rig.dialog->control(UpdateDialog::IDC_STATUS)->isVisible());
    EXPECT_FALSE(rig.dialog->control(UpdateDialog::IDC_DEVICE_DESCRIPTION)->isVisible());
    EXPECT_TRUE(rig.boxes->boxes().empty());
}

TEST(MessageBoxes, CarryTheApplicationTitle)
{
    Rig rig;
    rig.init();
    rig.dialog->MessageBox("Bad file format");
    // Stops before the element is read if no box was recorded.
    ASSERT_EQ(rig.boxes->boxes().size(), 1u);
    EXPECT_EQ(rig.boxes->boxes()[0].caption, applicationTitle());
    EXPECT_EQ(rig.boxes->boxes()[0].text, "Bad file format");
    EXPECT_FALSE(rig.boxes->boxes()[0].question);
}

// The results fit (client - icon + 1) / 2 with truncation towards zero. For 35 and 32 that is 4 /
// 2 = 2. For 30 it is -1 / 2 = 0 and for 28 it is -3 / 2 = -1, where rounding down would give -1
// and -2.
TEST(MinimisedIcon, IsCentredByTruncatingDivision)
{
    const struct {
        int client, icon, expected;
    } cases[] = {{36, 32, 2}, {35, 32, 2}, {30, 32, 0}, {28, 32, -1}, {32, 32, 0}, {100, 16, 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        // The varying pair is tried once as widths and once as heights, so that swapped axes would
        // show.
        EXPECT_EQ(UpdateDialog::centredIconPosition(c.client, 50, c.icon, 32).x(), c.expected);
        EXPECT_EQ(UpdateDialog::centredIconPosition(50, c.client, 32, c.icon).y(), c.expected);
    }
}

} // namespace

// How the dialog ends: Exit, Escape, the close box and Enter, with and
// without an operation running.
#include "dialog_rig.h"
#include "ending_cases.h"

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace dialog_test;
using namespace ending_cases;

namespace {

class Ending : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Ending, EndsTheRunOnceWithTheRightResult)
{
    Rig rig;
    rig.dialog->show();
    GetParam().act(*rig.dialog);
    GetParam().act(*rig.dialog); // a second request changes nothing
    Rig::settle();
    EXPECT_EQ(rig.endings, std::vector{GetParam().result});
    EXPECT_FALSE(rig.dialog->isVisible());
    EXPECT_TRUE(rig.boxes->boxes().empty());
}

// The two cases with an operation running drive a real update: see
// tests/update/ending_during_update_test.cpp.

INSTANTIATE_TEST_SUITE_P(Dialog, Ending, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ending, EnterOnAnEnabledBrowseButtonPressesItInsteadOfEnding)
{
    Rig rig;
    rig.dialog->show();
    auto* browse = qobject_cast<QPushButton*>(rig.dialog->control(UpdateDialog::IDC_BROWSE));
    browse->setEnabled(true);
    int clicks = 0;
    QObject::connect(browse, &QPushButton::clicked, [&] { ++clicks; });
    pressOnFocused(*rig.dialog, UpdateDialog::IDC_BROWSE, Qt::Key_Return);
    Rig::settle();
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(rig.endings.empty());
}

} // namespace

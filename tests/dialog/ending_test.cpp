// How the dialog ends: Exit, Escape, the close box and Enter, with and
// without an operation running.
#include "dialog_rig.h"

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace dialog_test;

namespace {

struct EndingCase {
    const char* name;
    std::function<void(UpdateDialog&)> act;
    int result; // how the run ends when nothing runs
};

void pressOnFocused(UpdateDialog& dialog, int focusId, Qt::Key key)
{
    QWidget* target = dialog.control(focusId);
    target->setFocus();
    QTest::keyClick(target, key);
}

const EndingCase kEndings[] = {
    {"ExitButton", [](UpdateDialog& d) { QTest::mouseClick(d.control(UpdateDialog::IDC_EXIT), Qt::LeftButton); },
     QDialog::Rejected},
    {"Escape", [](UpdateDialog& d) { pressOnFocused(d, UpdateDialog::IDC_FILE_LIST, Qt::Key_Escape); },
     QDialog::Rejected},
    {"CloseBox", [](UpdateDialog& d) { d.close(); }, QDialog::Rejected},
    // Enter on the focused Exit button presses it.
    {"EnterOnExit", [](UpdateDialog& d) { pressOnFocused(d, UpdateDialog::IDC_EXIT, Qt::Key_Return); },
     QDialog::Rejected},
    // Enter with no push button focused ends the dialog with the accept result.
    {"EnterOnList", [](UpdateDialog& d) { pressOnFocused(d, UpdateDialog::IDC_FILE_LIST, Qt::Key_Return); },
     QDialog::Accepted},
    {"KeypadEnterOnVerify", [](UpdateDialog& d) { pressOnFocused(d, UpdateDialog::IDC_VERIFY, Qt::Key_Enter); },
     QDialog::Accepted},
};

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

TEST_P(Ending, DuringAnOperationAsksAndStaysWhenTheAnswerIsNo)
{
    Rig rig;
    rig.dialog->show();
    rig.dialog->m_operation = 7; // an operation runs
    rig.boxes->setAnswer(false);
    GetParam().act(*rig.dialog);
    Rig::settle();
    ASSERT_EQ(rig.boxes->boxes().size(), 1u);
    EXPECT_TRUE(rig.boxes->boxes()[0].question);
    EXPECT_EQ(rig.boxes->boxes()[0].caption, applicationTitle());
    EXPECT_TRUE(rig.endings.empty());
    EXPECT_TRUE(rig.dialog->isVisible());
    EXPECT_EQ(rig.dialog->m_operation, 7u);
    rig.dialog->m_operation = 0;
}

TEST_P(Ending, DuringAnOperationLeavesWhenTheAnswerIsYes)
{
    Rig rig;
    rig.dialog->show();
    rig.dialog->m_operation = 7;
    rig.boxes->setAnswer(true);
    GetParam().act(*rig.dialog);
    Rig::settle();
    EXPECT_EQ(rig.boxes->boxes().size(), 1u);
    EXPECT_EQ(rig.endings, std::vector{GetParam().result});
    EXPECT_EQ(rig.dialog->m_operation, 0u); // stopped before leaving
}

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

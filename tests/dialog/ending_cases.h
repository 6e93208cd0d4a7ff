// The ways the dialog can be ended (Exit, Escape, the close box, Enter) and
// the result each gives when nothing runs; shared by the dialog's ending
// tests and those that end it during a real update.
#pragma once

#include "dialog/update_dialog.h"

#include <QDialog>
#include <QTest>

#include <functional>

namespace ending_cases {

struct EndingCase {
    const char* name;
    std::function<void(UpdateDialog&)> act;
    int result; // how the run ends when nothing runs
};

inline void pressOnFocused(UpdateDialog& dialog, int focusId, Qt::Key key)
{
    QWidget* target = dialog.control(focusId);
    target->setFocus();
    QTest::keyClick(target, key);
}

inline const EndingCase kEndings[] = {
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

} // namespace ending_cases

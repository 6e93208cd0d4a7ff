// The window's arrangement: every control where the dialog-unit table puts
// it, in a fixed-size window that scales with its font.
#include "dialog/dialog_units.h"
#include "dialog_rig.h"

#include <QGroupBox>
#include <QListWidget>

#include <gtest/gtest.h>

using namespace dialog_test;

namespace {

// The values fit taking a quarter of the character width across and an eighth of its height down.
// In the first case the left edge is 7 * 6 / 4 = 10.5, rounded to 11, and the right edge is 57 * 6
// / 4 = 85.5, rounded to 86, which leaves a width of 75. In the third, 199 * 26 / 8 = 646.75 gives
// 647, not twice the 323 above it, because rounding comes after scaling.
TEST(DialogUnits, ConvertWithTheFontsCharacterSize)
{
    const struct {
        int charWidth, charHeight;
        QRect units;
        QRect pixels;
    } cases[] = {
        // The classic 8-point font: 6 x 13 pixels per character.
        {6, 13, {7, 48, 50, 14}, {11, 78, 75, 23}},
        {6, 13, {0, 0, 288, 199}, {0, 0, 432, 323}},
        // Twice the DPI: twice the pixels.
        {12, 26, {0, 0, 288, 199}, {0, 0, 864, 647}},
        // Neighbours still meet after rounding: the right edge of one is the left of the next.
        {7, 15, {1, 1, 1, 1}, {2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charWidth);
        EXPECT_EQ(DialogUnits(c.charWidth, c.charHeight).toPixels(c.units), c.pixels);
    }
}

TEST(DialogUnits, AverageWidthIsTakenOverTheLetters)
{
    const QFontMetrics metrics(QFont("Sans", 12));
    const DialogUnits units(metrics);
    const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The average is a whole number of pixels, so it can be off by half a pixel per letter. Over
    // 52 letters that adds up to at most 26.
    EXPECT_LE(std::abs(units.averageCharWidth() * 52 - letters), 26);
    EXPECT_EQ(units.charHeight(), metrics.height());
}

// One row of the expected arrangement, in dialog units, so the same table holds for whatever font
// the test machine has.
struct Placement {
    int id;
    // Null where the control has no text to compare; only its position is then checked.
    const char* caption;
    QRect units;
};

TEST(Layout, NumberedControlsSitWhereTheTablePutsThem)
{
    Rig rig;
    // The expected pixels come from the dialog's own font, not a fixed one. A change of font moves
    // both sides of the comparison together.
    const DialogUnits units{QFontMetrics(rig.dialog->font())};
    const Placement table[] = {
        {UpdateDialog::IDC_EXIT, "Exit", {7, 48, 50, 14}},
        {UpdateDialog::IDC_BROWSE, "Browse", {7, 7, 50, 14}},
        {UpdateDialog::IDC_DEVICE_DESCRIPTION, nullptr, {88, 186, 95, 12}},
        {UpdateDialog::IDC_UPDATE, "Update", {7, 21, 50, 14}},
        {UpdateDialog::IDC_STATUS, nullptr, {7, 186, 76, 12}},
        {UpdateDialog::IDC_PROGRESS, nullptr, {71, 12, 206, 10}},
        {UpdateDialog::IDC_OPERATION, "Static", {106, 24, 168, 8}},
        {UpdateDialog::IDC_DEVICE, "Static", {114, 72, 136, 8}},
        {UpdateDialog::IDC_FILE_LIST, nullptr, {13, 98, 261, 76}},
        {UpdateDialog::IDC_FILE_NAME, "Static", {114, 61, 132, 8}},
        {UpdateDialog::IDC_VERIFY, "Verify", {72, 38, 83, 10}},
    };
    for (const Placement& p : table) {
        SCOPED_TRACE(p.id);
        QWidget* widget = rig.dialog->control(p.id);
        // Stops here on a missing control, since the next lines dereference it.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), units.toPixels(p.units));
        if (p.caption) {
            // Buttons and labels share no base class with a text, so the caption is read through
            // whichever cast succeeds. A row with a caption must name one of these two kinds, or
            // the second cast gives null.
            const QString caption = qobject_cast<QAbstractButton*>(widget)
                                        ? qobject_cast<QAbstractButton*>(widget)->text()
                                        : qobject_cast<QLabel*>(widget)->text();
            EXPECT_EQ(caption, p.caption);
        }
    }
    // The icon control holds a standard icon at its place.
    const QRect icon = rig.dialog->control(UpdateDialog::IDC_DEVICE_ICON)->geometry();
    // Only the corner is compared with the table, because the picture sets a minimum size of its
    // own. With characters 6 pixels wide, 20 units are just 30 pixels, less than the 32 asked for
    // below.
    EXPECT_EQ(icon.topLeft(), units.toPixels(QRect(254, 60, 20, 20)).topLeft());
    EXPECT_GE(icon.width(), 32);
    EXPECT_EQ(rig.dialog->size(), units.toPixels(QSize(288, 199)));
    EXPECT_EQ(rig.dialog->control(1), nullptr); // no control carries number 1
}

TEST(Layout, FramesHoldTheirControlsAndNothingVisibleOverlaps)
{
    Rig rig;
    rig.dialog->show();
    // The frames are siblings of the controls, not their parents. Both geometries are therefore in
    // the dialog's coordinates and can be compared directly.
    QList<QGroupBox*> frames = rig.dialog->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(frames.size(), 3);
    // Finds the frame by area, since parentage says nothing here. A control that only partly lies
    // in a frame counts as outside and gives null.
    auto frameOf = [&](int id) -> QGroupBox* {
        const QRect area = rig.dialog->control(id)->geometry();
        for (QGroupBox* frame : frames)
            if (frame->geometry().contains(area))
                return frame;
        return nullptr;
    };
    QGroupBox* top = frameOf(UpdateDialog::IDC_PROGRESS);
    QGroupBox* device = frameOf(UpdateDialog::IDC_DEVICE_ICON);
    QGroupBox* list = frameOf(UpdateDialog::IDC_FILE_LIST);
    ASSERT_TRUE(top && device && list);
    EXPECT_EQ(list->title(), "Update list");
    EXPECT_EQ(frameOf(UpdateDialog::IDC_VERIFY), top);
    EXPECT_EQ(frameOf(UpdateDialog::IDC_OPERATION), top);
    EXPECT_EQ(frameOf(UpdateDialog::IDC_DEVICE), device);
    EXPECT_EQ(frameOf(UpdateDialog::IDC_FILE_NAME), device);
    EXPECT_EQ(frameOf(UpdateDialog::IDC_BROWSE), nullptr); // the button column stands outside

    // A click on the list reaches the list, not the frame drawn around it.
    auto* listBox = rig.dialog->control(UpdateDialog::IDC_FILE_LIST);
    // For a list the deepest widget at a point is usually its viewport, so a descendant of the
    // list is accepted as well as the list itself.
    QWidget* hit = rig.dialog->childAt(listBox->geometry().center());
    EXPECT_TRUE(hit == listBox || listBox->isAncestorOf(hit));

    QList<QWidget*> visible;
    // Frames are left out because they surround other controls on purpose, and hidden controls
    // because they can't cover anything on screen.
    for (QWidget* child : rig.dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible() && !qobject_cast<QGroupBox*>(child))
            visible.append(child);
    for (qsizetype i = 0; i < visible.size(); ++i) {
        EXPECT_TRUE(rig.dialog->rect().contains(visible[i]->geometry()));
        // Starting at i + 1 compares each pair once and no control with itself. Touching edges
        // don't count as an overlap: Browse ends at unit 7 + 14 = 21, exactly where Update begins.
        for (qsizetype j = i + 1; j < visible.size(); ++j)
            EXPECT_FALSE(visible[i]->geometry().intersects(visible[j]->geometry()))
                << visible[i]->objectName().toStdString() << " / " << visible[j]->objectName().toStdString();
    }
}

TEST(Layout, TabbingPassesTheEnabledTabStopsInTemplateOrder)
{
    Rig rig;
    rig.dialog->show();
    // Follows the focus chain from Exit until it comes round again. The chain is circular, so the
    // loop ends, and Exit is examined first because the test is at the bottom.
    auto chain = [&] {
        std::vector<QWidget*> order;
        QWidget* start = rig.dialog->control(UpdateDialog::IDC_EXIT);
        QWidget* w = start;
        do {
            // The chain also holds the dialog, the frames and inner parts of controls such as the
            // list's viewport. What remains is the dialog's direct children that Tab can reach at
            // this moment.
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
                w->window() == rig.dialog.get() && w != rig.dialog.get() && w->parentWidget() == rig.dialog.get())
                order.push_back(w);
            w = w->nextInFocusChain();
        } while (w != start);
        return order;
    };
    auto c = [&](int id) { return rig.dialog->control(id); };
    // Browse and Update are disabled without a device, so they are skipped although they keep
    // their places in the chain.
    EXPECT_EQ(chain(), (std::vector<QWidget*>{c(UpdateDialog::IDC_EXIT), c(UpdateDialog::IDC_FILE_LIST),
                                              c(UpdateDialog::IDC_VERIFY)}));
    // Enabled by hand, as no device is present. They must appear between Exit and the list, not at
    // the end.
    c(UpdateDialog::IDC_BROWSE)->setEnabled(true);
    c(UpdateDialog::IDC_UPDATE)->setEnabled(true);
    EXPECT_EQ(chain(), (std::vector<QWidget*>{c(UpdateDialog::IDC_EXIT), c(UpdateDialog::IDC_BROWSE),
                                              c(UpdateDialog::IDC_UPDATE), c(UpdateDialog::IDC_FILE_LIST),
                                              c(UpdateDialog::IDC_VERIFY)}));
    // This is the control that has the focus within the window, even if the test window was never
    // made active.
    EXPECT_EQ(rig.dialog->focusWidget(), c(UpdateDialog::IDC_EXIT));
}

TEST(Layout, WindowIsFixedWithoutMinimiseOrMaximiseAndHasNoDefaultButton)
{
    Rig rig;
    EXPECT_EQ(rig.dialog->windowTitle(), "KIVO update");
    // Equal limits leave the user no size to drag to.
    EXPECT_EQ(rig.dialog->minimumSize(), rig.dialog->maximumSize());
    const Qt::WindowFlags flags = rig.dialog->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // In a QDialog, Enter on another control clicks the default button if there is one. That would
    // get in the way of Enter ending the dialog from the list.
    for (QPushButton* button : rig.dialog->findChildren<QPushButton*>())
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    auto* progress = qobject_cast<QProgressBar*>(rig.dialog->control(UpdateDialog::IDC_PROGRESS));
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);
}

TEST(Layout, ListKeepsItsEntriesSortedWhateverTheOrderAdded)
{
    Rig rig;
    auto* list = qobject_cast<QListWidget*>(rig.dialog->control(UpdateDialog::IDC_FILE_LIST));
    for (const char* name : {"BOARD_v2.dfu", "BOARD_v10.dfu", "BOARD_a.dfu", "BOARD_v1.dfu"})
        list->addItem(name);
    QStringList shown;
    for (int i = 0; i < list->count(); ++i)
        shown << list->item(i)->text();
    // Sorting a copy of what is shown gives the reference order. It goes by characters, not by
    // numbers: v1, v10, v2, because the full stop after v1 comes before the 0 of v10.
    QStringList expected = shown;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(shown.first(), "BOARD_a.dfu");
}

} // namespace

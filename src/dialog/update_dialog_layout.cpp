// The window: its 19 controls placed from dialog units, so the arrangement
// holds at any font size and DPI.
#include "dialog/dialog_units.h"
#include "dialog/update_dialog.h"
#include "update/update_texts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <array>

namespace {

// Each value is one arm of the switch in BuildLayout, which has no default. A new kind needs its
// own arm there, or the widget pointer stays null and is dereferenced right after the switch.
enum class Kind { PushButton, Edit, GroupFrame, Progress, Label, Icon, ListBox, CheckBox };

// One row of the window. Rows are filled by position, so the order of the fields matters; the
// alignment comes last so that most rows can leave it to its default.
struct ControlTemplate {
    int number; // 0: a control without a number
    Kind kind;
    const char* caption;
    int x, y, w, h; // dialog units
    Qt::Alignment textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// In template order, which is also the tab order.
constexpr std::array<ControlTemplate, 19> kControls{{
    {UpdateDialog::IDC_EXIT, Kind::PushButton, "Exit", 7, 48, 50, 14},
    {UpdateDialog::IDC_BROWSE, Kind::PushButton, "Browse", 7, 7, 50, 14},
    {UpdateDialog::IDC_DEVICE_DESCRIPTION, Kind::Edit, "", 88, 186, 95, 12, Qt::AlignHCenter | Qt::AlignVCenter},
    {0, Kind::GroupFrame, "", 67, 54, 214, 29},
    {UpdateDialog::IDC_UPDATE, Kind::PushButton, "Update", 7, 21, 50, 14},
    {UpdateDialog::IDC_STATUS, Kind::Edit, "", 7, 186, 76, 12},
    {UpdateDialog::IDC_PROGRESS, Kind::Progress, "Progress1", 71, 12, 206, 10},
    {0, Kind::Label, "Operation:", 70, 24, 34, 8},
    {UpdateDialog::IDC_OPERATION, Kind::Label, "Static", 106, 24, 168, 8},
    {UpdateDialog::IDC_DEVICE_ICON, Kind::Icon, "", 254, 60, 20, 20},
    {0, Kind::Label, "Device:", 69, 72, 26, 8},
    // Wider than the name needs: refusal reasons and the run-time hint show here too.
    {UpdateDialog::IDC_DEVICE, Kind::Label, "Static", 114, 72, 136, 8},
    {UpdateDialog::IDC_FILE_LIST, Kind::ListBox, "", 13, 98, 261, 76},
    {0, Kind::GroupFrame, "Update list", 7, 86, 274, 95},
    {0, Kind::Label, "File name:", 69, 61, 33, 8},
    {UpdateDialog::IDC_FILE_NAME, Kind::Label, "Static", 114, 61, 132, 8},
    {0, Kind::GroupFrame, "", 67, 3, 214, 49},
    {UpdateDialog::IDC_VERIFY, Kind::CheckBox, "Verify", 72, 38, 83, 10},
    {0, Kind::Label, "V 2.0 [08-2013]", 231, 185, 50, 8},
}};

// The frames end at 67 + 214 = 281 and 7 + 274 = 281, which leaves on the right the same 7 units
// that the buttons have on the left. The lowest controls end at 186 + 12 = 198, just inside the
// height of 199.
constexpr int kWidthUnits = 288;
constexpr int kHeightUnits = 199;

// Naming in BuildLayout and lookup in control() both go through this function, so the two cannot
// drift apart: 1005 gives "control_1005" on both sides.
QString objectNameFor(int number)
{
    return QStringLiteral("control_%1").arg(number);
}

} // namespace

// Makes one pass over kControls to create and place the widgets, then settles stacking, tab order
// and window size, and last fetches the typed pointers and connects the signals. The dialog is the
// parent of every widget and so deletes them. Call it once: a second call would add a second set
// of children under the same names.
void UpdateDialog::BuildLayout()
{
    setWindowTitle(QString::fromLatin1(kivo::update_texts::kWindowTitle));
    // Title bar with the close box only: no minimise, no maximise, no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    QFont dialogFont(QStringLiteral("MS Sans Serif"), 8);
    dialogFont.setStyleHint(QFont::SansSerif); // the stand-in where that face is missing
    setFont(dialogFont);
    // Measured only after setFont, because the dialog units follow the font's metrics; taken
    // earlier, they would scale every control for the wrong font.
    const DialogUnits units{QFontMetrics(font())};

    QList<QWidget*> tabOrder;
    QList<QGroupBox*> frames;
    for (const ControlTemplate& t : kControls) {
        const QString caption = QString::fromLatin1(t.caption);
        QWidget* widget = nullptr;
        switch (t.kind) {
        case Kind::PushButton: {
            auto* button = new QPushButton(caption, this);
            button->setAutoDefault(false); // no default button: Enter is handled in keyPressEvent
            button->setDefault(false);
            widget = button;
            break;
        }
        case Kind::Edit: {
            auto* edit = new QLineEdit(this);
            edit->setAlignment(t.textAlignment);
            edit->setReadOnly(true);
            edit->hide(); // created hidden and never shown
            widget = edit;
            break;
        }
        case Kind::GroupFrame: {
            auto* frame = new QGroupBox(caption, this);
            frame->setFocusPolicy(Qt::NoFocus);
            frame->setAttribute(Qt::WA_TransparentForMouseEvents); // the controls it frames take the clicks
            frames.append(frame);
            widget = frame;
            break;
        }
        case Kind::Progress: {
            auto* progress = new QProgressBar(this);
            // With this range a value is a percentage.
            progress->setRange(0, 100);
            progress->setValue(0);
            progress->setTextVisible(false);
            widget = progress;
            break;
        }
        case Kind::Label:
        case Kind::Icon: {
            auto* label = new QLabel(caption, this);
            label->setTextFormat(Qt::PlainText); // names from devices and files are never markup
            label->setAlignment(t.kind == Kind::Icon ? Qt::AlignLeft | Qt::AlignTop : t.textAlignment);
            widget = label;
            break;
        }
        case Kind::ListBox: {
            auto* list = new QListWidget(this);
            // Entries are kept in text order, so a row number says nothing about the order in
            // which entries were added.
            list->setSortingEnabled(true);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            widget = list;
            break;
        }
        case Kind::CheckBox: widget = new QCheckBox(caption, this); break;
        }
        // Rows numbered 0 get no object name, so control() cannot reach them.
        if (t.number != 0)
            widget->setObjectName(objectNameFor(t.number));
        QRect area = units.toPixels(QRect(t.x, t.y, t.w, t.h));
        // expandedTo takes the larger value of each dimension, so an area of 30 x 40 pixels
        // becomes 32 x 40; the top left corner stays where the template puts it.
        if (t.kind == Kind::Icon) // an icon control grows to hold the standard icon
            area.setSize(area.size().expandedTo(QSize(32, 32)));
        widget->setGeometry(area);
        // Labels, frames and the progress bar take no focus and drop out here. Exit, Browse,
        // Update, the file list and Verify remain, in table order.
        if (widget->focusPolicy() != Qt::NoFocus && t.kind != Kind::Edit)
            tabOrder.append(widget);
        else if (t.kind == Kind::Edit)
            widget->setFocusPolicy(Qt::NoFocus); // hidden, so never in the tab chain
    }
    // Frames are drawn under the controls they hold.
    for (QGroupBox* frame : frames)
        frame->lower();
    // Each call places one widget after its predecessor, so the pairs must be linked from front to
    // back.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // The geometry above is computed once and has no resize handling, which holds because the size
    // is fixed.
    setFixedSize(units.toPixels(QSize(kWidthUnits, kHeightUnits)));
    setSizeGripEnabled(false);

    // These casts are unchecked: each is right only while the row with that number keeps the
    // matching Kind. They must follow the loop, since control() finds nothing before the widgets
    // exist.
    m_exitButton = static_cast<QPushButton*>(control(IDC_EXIT));
    m_browseButton = static_cast<QPushButton*>(control(IDC_BROWSE));
    m_updateButton = static_cast<QPushButton*>(control(IDC_UPDATE));
    m_descriptionEdit = static_cast<QLineEdit*>(control(IDC_DEVICE_DESCRIPTION));
    m_statusEdit = static_cast<QLineEdit*>(control(IDC_STATUS));
    m_verifyBox = static_cast<QCheckBox*>(control(IDC_VERIFY));

    connect(m_exitButton, &QPushButton::clicked, this, &UpdateDialog::reject);
    connect(m_browseButton, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_updateButton, &QPushButton::clicked, this, [this] { OnUpdate(); });
    // This signal also fires when code changes the selection, not just the user.
    connect(static_cast<QListWidget*>(control(IDC_FILE_LIST)), &QListWidget::itemSelectionChanged, this,
            [this] { OnFileSelected(); });
    // clicked, unlike toggled, is not emitted by setChecked, so setting the box from code does not
    // run the handler.
    connect(m_verifyBox, &QCheckBox::clicked, this, [this] { OnVerifyToggled(); });
}

QWidget* UpdateDialog::control(int id) const
{
    // Unnumbered controls share the number 0, so it can never name one of them.
    if (id <= 0)
        return nullptr;
    return findChild<QWidget*>(objectNameFor(id), Qt::FindDirectChildrenOnly);
}

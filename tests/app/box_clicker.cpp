// Loaded into an unmodified Qt program with LD_PRELOAD, it stands in for the
// user at the screen: every message box that opens is written to standard
// error as one line "BOX: <text>" (line breaks as \n) and answered with its
// default button; every new text of the Device label (the control named
// "control_1010") is written as "DEVICE: <text>". With
// KIVO_CLICKER_CLOSE_AFTER_MS set, the modal dialog is closed (as with the
// close box) after that many milliseconds.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void say(const char* what, QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1String("\\n")).remove(QLatin1Char('\r'));
    std::fprintf(stderr, "%s: %s\n", what, text.toUtf8().constData());
    std::fflush(stderr);
}

void startClicker()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [lastLabel = QStringLiteral("\x01")]() mutable { // never a real label
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* label = top->findChild<QLabel*>(QStringLiteral("control_1010"))) {
                if (label->text() != lastLabel) {
                    lastLabel = label->text();
                    say("DEVICE", lastLabel);
                }
            }
        }
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            say("BOX", box->text());
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->accept();
        }
    });
    timer->start(20);

    if (const char* after = std::getenv("KIVO_CLICKER_CLOSE_AFTER_MS")) {
        QTimer::singleShot(std::atoi(after), qApp, [] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QDialog*>(top);
                    dialog && dialog->isVisible() && !qobject_cast<QMessageBox*>(top))
                    dialog->close();
        });
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startClicker)

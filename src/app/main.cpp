// The program: Qt, the libusb transport under the DFU libraries, and the
// application object that runs the dialog.
#include "app/update_app.h"
#include "dfulib/dfu_backend.h"
#include "update/update_texts.h"
#include "usb/libusb_transport.h"

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: kivo-update [--help | --version] [Qt options such as -platform NAME]\n"
                               "Updates the firmware of a USB device in DFU mode in a dialog; see kivo-update(1).\n"
                               "For scripts and the command line: kivo-dfu --help.\n";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The platform Qt is told to use (-platform NAME, else QT_QPA_PLATFORM); ""
// for its default, a display server.
std::string chosenPlatform(int argc, char* argv[])
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0)
            return argv[i + 1];
    return environment("QT_QPA_PLATFORM");
}

// What the window would be shown on, as the line names it.
std::string displayName(const std::string& platform)
{
    if (!platform.empty())
        return "the Qt platform " + platform;
    if (!environment("DISPLAY").empty())
        return "the display " + environment("DISPLAY");
    return "the Wayland display " + environment("WAYLAND_DISPLAY");
}

// While QApplication starts: Qt's own lines are held back, and a platform
// that cannot start (which Qt ends with a fatal message and an abort) ends
// the program with the one line and status 1 instead.
std::string g_display;
std::vector<std::string> g_heldBack;

void onStartUpMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fputs(kivo::update_texts::displayCannotBeOpened(g_display).c_str(), stderr);
        std::_Exit(1);
    }
    g_heldBack.push_back(qFormatLogMessage(type, context, message).toStdString());
}

} // namespace

int main(int argc, char* argv[])
{
    // Answered before Qt starts, so they need no display and open no window.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("kivo-update " KIVO_VERSION "\n", stdout);
            return 0;
        }
    }
    const std::string platform = chosenPlatform(argc, argv);
    if (platform.empty() && environment("DISPLAY").empty() && environment("WAYLAND_DISPLAY").empty()) {
        std::fputs(kivo::update_texts::kNoDisplay, stderr);
        return 1;
    }
    g_display = displayName(platform);
    const QtMessageHandler previous = qInstallMessageHandler(onStartUpMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);
    for (const std::string& line : g_heldBack)
        std::fprintf(stderr, "%s\n", line.c_str());

    std::string error;
    auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport)
        std::fputs(kivo::update_texts::usbUnavailable(error).c_str(), stderr);
    const kivo::dfu::ScopedTransport transportInstalled(std::move(transport));

    UpdateApp app;
    const int status = app.StartUp() ? application.exec() : 0;
    return status;
}

// The program: Qt, the libusb transport under the DFU libraries, and the
// application object that runs the dialog.
#include "app/update_app.h"
#include "dfulib/dfu_backend.h"
#include "update/update_texts.h"
#include "usb/libusb_transport.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage = "usage: kivo-update [--help | --version] [Qt options such as -platform NAME]\n"
                               "Updates the firmware of a USB device in DFU mode in a dialog; see kivo-update(1).\n"
                               "For scripts and the command line: kivo-dfu --help.\n";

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
    QApplication application(argc, argv);

    std::string error;
    auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport)
        std::fputs(kivo::update_texts::usbUnavailable(error).c_str(), stderr);
    const kivo::dfu::ScopedTransport transportInstalled(std::move(transport));

    UpdateApp app;
    const int status = app.StartUp() ? application.exec() : 0;
    return status;
}

// The program: Qt, the libusb transport under the DFU libraries, and the
// application object that runs the dialog.
#include "app/update_app.h"
#include "dfulib/dfu_backend.h"
#include "update/update_texts.h"
#include "usb/libusb_transport.h"

#include <QApplication>

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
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

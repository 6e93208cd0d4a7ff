// A stand-in for the real program under kivo-sim-harness (and a second
// program beside a test): finds the DFU interfaces through libusb in a
// process of its own, opens each (or only the one at PATH) and prints what
// it found, one line each. Exit 0 when a device answered, 3 when none was
// found.
//   usb_libusb_harness_probe [PATH]
#include "usb/libusb_transport.h"

#include <cstdio>

int main(int argc, char** argv)
{
    std::string error;
    const auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int answered = 0;
    for (const auto& listed : transport->enumerateDfuInterfaces()) {
        if (argc > 1 && listed.path != argv[1])
            continue;
        const auto connection = transport->open(listed.path).valueOr(nullptr);
        if (!connection)
            continue;
        const std::string name = connection->stringDescriptor(4).valueOr("?");
        const std::string serial = connection->stringDescriptor(3).valueOr("?");
        std::printf("path=%s name=%s serial=%s\n", listed.path.c_str(), name.c_str(), serial.c_str());
        ++answered;
    }
    return answered > 0 ? 0 : 3;
}

// A stand-in for the real program under kivo-sim-harness: finds the DFU
// interface through libusb in a process of its own, opens it and prints
// what it found. Exit 0 when the device answered, 3 when it was not found.
#include "usb/libusb_transport.h"

#include <cstdio>

int main()
{
    std::string error;
    const auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto list = transport->enumerateDfuInterfaces();
    if (list.empty())
        return 3;
    const auto connection = transport->open(list[0].path).valueOr(nullptr);
    if (!connection)
        return 3;
    const std::string name = connection->stringDescriptor(4).valueOr("?");
    std::printf("path=%s name=%s\n", list[0].path.c_str(), name.c_str());
    return 0;
}

// kivo-dfu list: every DFU interface attached, as lines or one JSON array.
#include "device_common.h"

namespace kivo::dfutool {

using namespace device;

int listCommand(const ListOptions& options, CommandIo& io)
{
    const std::vector<Interface> interfaces = dfu::attachedInterfaces();
    if (options.json) {
        Json out = Json::array();
        for (const Interface& entry : interfaces)
            out.push_back(interfaceJson(entry));
        // Invalid UTF-8 in a string is replaced instead of making dump throw, and non-ASCII
        // characters are escaped; an empty list prints [].
        io.out << out.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    } else {
        for (const Interface& entry : interfaces)
            io.out << interfaceLine(entry) << '\n';
        // Having nothing attached is no failure: the notice goes to standard error and the status
        // stays kExitDone.
        if (interfaces.empty())
            io.err << messages::kPrefix << messages::kNoInterfaceAttached << '\n';
    }
    return kExitDone;
}

} // namespace kivo::dfutool

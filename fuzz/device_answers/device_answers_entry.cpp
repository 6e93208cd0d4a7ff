// Fuzz entry: a device whose every answer comes from the input (descriptors,
// strings, GETSTATUS replies, UPLOAD data of any length), driven through the
// device library and the protocol engine of the operation library.
#include "device_driver.h"
#include "fuzz_transport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // A new attachment each time, so nothing cached from one input answers
    // for the next.
    static std::uint64_t attachId = 0;
    auto transport = std::make_shared<kivo::fuzz::FuzzTransport>(std::span(data + 1, size - 1),
                                                                 kivo::fuzz::fuzzedInterfacePath(), ++attachId);
    kivo::fuzz::driveDevice(transport, kivo::fuzz::fuzzedInterfacePath(), data[0]);
    return 0;
}

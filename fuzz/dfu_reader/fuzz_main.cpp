// libFuzzer entry for the .dfu reader.
#include "dfu_reader_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzzDfuReader(data, size);
}

// Fuzz entry: one memory-layout string, as a device's interface string
// delivers it, through the layout parser.
#include "../common/fuzz_check.h"

#include "dfulib/mapping.h"

#include <algorithm>
#include <cstdint>
#include <string>

using kivo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A string descriptor carries at most 126 UTF-16 characters, which the
    // transport may turn into up to three bytes each; longer texts add nothing.
    const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 512));
    std::string why;
    const std::optional<kivo::dfu::Memory> memory = kivo::dfu::parseMemoryLayout(text, &why);
    if (!memory) {
        require(!why.empty(), "a refused layout says why");
        return 0;
    }
    require(!memory->sectors.empty(), "an accepted layout has sectors");
    require(memory->sectors.size() <= 65536, "at most 65536 sectors");
    require(memory->name.size() < text.size(), "the name is part of the text");
    std::uint64_t previousEnd = 0;
    std::uint32_t previousRegion = 0;
    for (const kivo::dfu::Sector& sector : memory->sectors) {
        require(sector.size != 0, "sectors are not empty");
        require(sector.access >= 1 && sector.access <= 7, "the access bits come from a letter a..g");
        require(sector.address >= previousEnd, "sectors are in address order and do not overlap");
        require(sector.region == previousRegion || sector.region == previousRegion + 1,
                "regions are numbered in order");
        previousEnd = std::uint64_t{sector.address} + sector.size;
        previousRegion = sector.region;
        require(previousEnd <= (std::uint64_t{1} << 32), "sectors end inside 4 GiB");
    }
    // The parser keeps no state: the same text gives the same memory.
    const std::optional<kivo::dfu::Memory> again = kivo::dfu::parseMemoryLayout(text);
    require(again && again->name == memory->name && again->sectors.size() == memory->sectors.size(),
            "parsing is repeatable");
    return 0;
}

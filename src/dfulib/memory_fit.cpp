/*
 * Locates byte ranges among a memory's sectors by binary search, which relies on address order and
 * no overlaps. Addresses are 64-bit, so a range ending at 4 GiB does not wrap to 0.
 */
#include "dfulib/memory_fit.h"

#include <algorithm>

namespace kivo::dfu {

namespace {

// The sector that may hold `address`: the last one starting at or before it.
std::vector<Sector>::const_iterator lastStartingBefore(const std::vector<Sector>& sectors, std::uint64_t address)
{
    auto after = std::upper_bound(sectors.begin(), sectors.end(), address,
                                  [](std::uint64_t a, const Sector& s) { return a < s.address; });
    // end() means the list is empty or address lies before the first sector.
    return after == sectors.begin() ? sectors.end() : std::prev(after);
}

std::uint64_t endOf(const Sector& sector)
{
    return std::uint64_t{sector.address} + sector.size;
}

} // namespace

const Sector* sectorAt(const Memory& memory, std::uint64_t address)
{
    const auto sector = lastStartingBefore(memory.sectors, address);
    return sector != memory.sectors.end() && address < endOf(*sector) ? &*sector : nullptr;
}

std::optional<std::uint64_t> firstAddressOutside(const Memory& memory, std::uint64_t address, std::uint64_t length,
                                                 std::uint8_t access)
{
    const std::uint64_t end = address + length;
    // Jumps from sector end to sector end. With sectors covering 0x1000-0x1FFF and 0x3000-0x3FFF,
    // a range of 0x1000 bytes from 0x1800 moves to 0x2000 and returns that.
    for (std::uint64_t at = address; at < end;) {
        const Sector* sector = sectorAt(memory, at);
        if (!sector || (sector->access & access) != access)
            return at;
        at = endOf(*sector);
    }
    return std::nullopt;
}

std::vector<std::size_t> sectorsTouched(const std::vector<Sector>& sectors, std::uint64_t address, std::uint64_t length)
{
    std::vector<std::size_t> touched;
    if (length == 0)
        return touched;
    auto first = lastStartingBefore(sectors, address);
    // A range starting before the first sector may still reach into it.
    if (first == sectors.end())
        first = sectors.begin();
    for (auto s = first; s != sectors.end() && s->address < address + length; ++s)
        if (endOf(*s) > address)
            touched.push_back(static_cast<std::size_t>(s - sectors.begin()));
    return touched;
}

} // namespace kivo::dfu

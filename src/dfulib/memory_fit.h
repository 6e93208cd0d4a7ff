// The one rule for whether data fits a device's memory: every byte lies in
// a sector that has all of the access the work needs. The file library's
// filter, the operation library's launch check, the update sequence's
// refusals and the 1.1a engine's choice of sectors to erase again all ask
// these; nobody walks the sectors for it on their own.
#pragma once

#include "dfulib/mapping.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::dfu {

// The first address of [address, address + length) that no sector with all
// of `access` (SectorAccess bits; 0: any sector) holds; nullopt when every
// byte is in one (an empty range included). The address may be 4 GiB when
// the range runs past the end of the address space.
std::optional<std::uint64_t> firstAddressOutside(const Memory& memory, std::uint64_t address, std::uint64_t length,
                                                 std::uint8_t access);

// The sector holding `address`; null when none does.
const Sector* sectorAt(const Memory& memory, std::uint64_t address);

// The indexes of the sectors that [address, address + length) touches, in
// address order (sectors must be in address order, as parseMemoryLayout
// gives them).
std::vector<std::size_t> sectorsTouched(const std::vector<Sector>& sectors, std::uint64_t address,
                                        std::uint64_t length);

} // namespace kivo::dfu

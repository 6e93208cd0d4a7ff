// The memory mapping model: each alternate setting of a DFU interface names
// one memory and describes it in its memory-layout string, e.g.
//   "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
// A mapping is the parsed list of those strings, one per alternate setting,
// plus the device's transfer size.
#pragma once

#include "dfulib/dfu_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfu {

// Sector attribute bits, as the type letter 'a'..'g' encodes them (letter - 'a' + 1).
enum SectorAccess : std::uint8_t {
    kReadable = 1,
    kErasable = 2,
    kWritable = 4,
};

struct Sector {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint8_t access = 0;  // SectorAccess bits
    std::uint32_t region = 0; // which "0xADDRESS/..." region of its layout, from 0
};

struct Memory {
    std::string name;            // without the leading '@', trailing spaces kept
    std::vector<Sector> sectors; // in address order, as listed; regions never overlap
};

struct Mapping {
    std::uint32_t transferSize = 0; // wTransferSize of the device
    std::vector<Memory> alternates; // index = alternate setting
};

// Parses one memory-layout string. On failure returns nullopt and, when
// `error` is given, says why. Sector counts, sizes and addresses are bounded:
// a region that would run past 4 GiB, a zero count or size, more than 65536
// sectors, or a region starting before the previous one ends is refused.
std::optional<Memory> parseMemoryLayout(const std::string& text, std::string* error = nullptr);

} // namespace kivo::dfu

// Builds a mapping from one layout string per alternate setting (index =
// alternate) and a transfer size (1..65535). Identical inputs give the same
// handle back without new allocations. Never touches a device.
// Errors: DFU_ERROR_BAD_ARGUMENT (null mapping, a transfer size outside
// 1..65535, no layout or more than 256, a malformed layout string, out of
// memory); DFUFILE_LastError() then says why.
DfuStatus DFUMAP_CreateMapping(const std::vector<std::string>& layouts, std::uint32_t transferSize,
                               MappingHandle* mapping);

// The parsed mapping behind a handle, or nullopt for an unknown handle.
std::optional<kivo::dfu::Mapping> DFUMAP_Get(MappingHandle mapping);

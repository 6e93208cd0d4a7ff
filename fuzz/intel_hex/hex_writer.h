// Writes data runs as Intel HEX text (data, extended linear address and
// end-of-file records) for the HEX reader's fuzz target: its seeds and its
// write-then-read check. Runs must lie inside 4 GiB.
#pragma once

#include "dfulib/image_store.h"

#include <string>
#include <vector>

namespace kivo::fuzz {

// `recordBytes` (1..255) is the longest data record written.
std::string writeIntelHex(const std::vector<dfu::DataBlock>& runs, std::size_t recordBytes = 16);

} // namespace kivo::fuzz

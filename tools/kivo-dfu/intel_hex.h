// Reading Intel HEX text into the contiguous runs of data it describes.
#pragma once

#include "dfulib/image_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dfu {

// Reads data (00), end-of-file (01), extended segment address (02) and
// extended linear address (04) records; start address records (03, 05) are
// accepted and ignored. The result is the data as runs of contiguous bytes in
// address order, one DataBlock per run. Refused, with `why` naming the line:
// a bad checksum, a malformed or unknown record, a record whose data would
// wrap inside its 64 KiB segment or pass 4 GiB, a byte given twice, anything
// but blank lines after the end-of-file record, or no end-of-file record.
std::optional<std::vector<DataBlock>> parseIntelHex(std::string_view text, std::string* why = nullptr);

// Whether bytes are meant as Intel HEX text: after blank space, the first
// character is ':' and every byte is printable ASCII or blank space. A
// binary image almost never passes (it would have to be text throughout);
// a text file that passes but is malformed is then refused by parseIntelHex
// with the line at fault.
bool looksLikeIntelHex(std::string_view bytes);

} // namespace kivo::dfu

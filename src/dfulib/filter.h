// Planning an operation: which sectors to erase, which blocks to program or
// which ranges to read back for an image on a device's mapping. A pure
// function; DFUFILE_FilterImageForOperation stores its result in the image.
#pragma once

#include "dfulib/image_store.h"
#include "dfulib/mapping.h"

#include <optional>
#include <string>

namespace kivo::dfu {

// Plans `operation` (DFU_OP_ERASE, DFU_OP_DOWNLOAD or DFU_OP_UPLOAD) for
// `image` on `mapping`. Refused (nullopt, `why` says which element and
// address) when the image's alternate setting is not in the mapping, when
// any byte lies outside that alternate's sectors, or when a touched sector
// lacks what the operation needs:
//  - erase: erasable and writable sectors, each touched sector listed once in
//    address order. Erase is the first step of programming this image, so a
//    sector it could not then program is refused before anything is erased.
//  - download: writable sectors; blocks of at most the transfer size, never
//    crossing a region boundary or a change of sector type. With
//    `skipErasedFF`, blocks of only 0xFF over erasable sectors are left out
//    (the erase already left those bytes so).
//  - upload: readable sectors; one range per element, in element order.
// Erase and download also refuse elements that overlap one another: the
// same byte would be programmed twice.
std::optional<OperationPlan> planOperation(const Image& image, const Mapping& mapping, std::int32_t operation,
                                           bool skipErasedFF, std::string* why = nullptr);

} // namespace kivo::dfu

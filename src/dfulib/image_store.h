// Inside the libraries: the images behind ImageHandle, as the file library
// keeps them, and the plan a filter call prepares for an operation. The
// operation library takes an image from here when it launches and keeps it
// alive while it works, whatever the caller does with the handle meanwhile.
#pragma once

#include "dfulib/dfu_types.h"
#include "dfulib/mapping.h"
#include "dfulib/shared_bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfu {

struct DataBlock {
    std::uint32_t address = 0;
    SharedBytes data; // may share its storage with the file and the other blocks read from it
};

struct AddressRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// What one operation has to do, as DFUFILE_FilterImageForOperation made it.
struct OperationPlan {
    std::int32_t operation = 0;     // DFU_OP_ERASE, DFU_OP_DOWNLOAD or DFU_OP_UPLOAD
    std::uint8_t alternate = 0;     // the alternate setting the image is for
    std::uint32_t transferSize = 0; // of the mapping it was filtered on
    std::vector<Sector> sectors;    // erase: each touched erasable sector once, in address order
    // download: blocks of at most transferSize bytes, address order per
    // element. The device places streamed blocks at whole transferSize steps
    // from its address pointer, so a block continues the previous one's
    // stream only when it starts exactly transferSize bytes after it; any
    // other block (a new element, the far side of a region or sector-type
    // boundary, the block after a skipped 0xFF block or after a short one)
    // needs the address pointer set anew.
    std::vector<DataBlock> blocks;
    std::vector<AddressRange> ranges; // upload: one range per element, in element order (length 0 for an empty element)
};

struct Image {
    std::uint8_t alternate = 0;
    std::string name;
    std::vector<DataBlock> elements; // as in the file
    std::optional<OperationPlan> plan;
};

// The image behind a handle, shared: the caller may keep it past a destroy of
// the handle, and it never changes while held. nullptr for an unknown handle.
std::shared_ptr<const Image> imageForOperation(ImageHandle handle);

// A new handle for `image` (every image of the file library is registered
// here), to be released with DFUFILE_DestroyImage. Throws std::bad_alloc.
ImageHandle registerImage(Image image);

// After a read-back: puts the data read for each planned range into the
// image's elements (one buffer per element, same order), under the
// registry's lock, so later element calls through the handles that still name
// this image see the device's bytes. Each buffer replaces its element's data
// as it is, so a short read shows as a length difference; elements without a
// buffer are left empty, never holding the file's bytes as if read back. An
// image whose handle was destroyed or filtered again meanwhile is not
// changed (images are never modified in place; see image_registry.h).
void storeReadBack(const std::shared_ptr<const Image>& image, std::vector<std::vector<std::uint8_t>> data);

} // namespace kivo::dfu

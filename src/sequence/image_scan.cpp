/*
 * Picks the first image for an alternate setting, either through file library handles or from a
 * parsed model, and finds the firmware's start address in such a model. Both scans go on after the
 * first hit so that imagesForAlternate counts the rest.
 */
#include "sequence/image_scan.h"

#include "dfulib/dfufile.h"
#include "dfulib/image_store.h"

namespace kivo::sequence {

ScannedImage findImageForAlternate(const std::string& path, std::uint8_t alternate)
{
    ScannedImage scanned;
    DfuFileHandle opened = 0;
    std::uint32_t imageCount = 0;
    scanned.opened = DFUFILE_OpenExistingDFUFile(path.c_str(), &opened, &scanned.vendor, &scanned.product, nullptr,
                                                 &imageCount) == DFU_SUCCESS;
    // Owned before the check, so every return closes the file; a zero handle releases nothing.
    const FileOwner file(opened);
    if (!scanned.opened)
        return scanned;
    // Keeps the low eight bits, so 258 images scan as 2; the index has the same type and cannot
    // wrap before reaching the count.
    const std::uint8_t count = static_cast<std::uint8_t>(imageCount);
    for (std::uint8_t i = 0; i < count; ++i) {
        ImageHandle handle = 0;
        if (DFUFILE_ReadImageFromDFUFile(file.get(), i, &handle) != DFU_SUCCESS)
            continue;
        ImageOwner image(handle);
        std::uint8_t found = 0xFF;
        if (DFUFILE_GetImageAlternate(image.get(), &found) != DFU_SUCCESS || found != alternate)
            continue;
        // Only the first match is moved out; later ones are destroyed as their loop pass ends.
        if (++scanned.imagesForAlternate == 1)
            scanned.image = std::move(image);
    }
    return scanned;
}

ScannedImage findImageForAlternate(const dfu::DfuFileModel& file, std::uint8_t alternate)
{
    ScannedImage scanned;
    scanned.opened = true;
    scanned.vendor = file.vendor;
    scanned.product = file.product;
    for (const dfu::DfuTarget& target : file.targets) {
        if (target.alternate != alternate)
            continue;
        if (++scanned.imagesForAlternate == 1)
            scanned.image = ImageOwner(dfu::registerImage({target.alternate, target.name, target.elements, {}}));
    }
    return scanned;
}

std::optional<std::uint32_t> firmwareStartAddress(const dfu::DfuFileModel& file)
{
    // The first target for alternate 0 decides, even when it is empty; later ones are not tried.
    for (const dfu::DfuTarget& target : file.targets)
        if (target.alternate == 0)
            return target.elements.empty() ? std::nullopt : std::optional(target.elements.front().address);
    return std::nullopt;
}

} // namespace kivo::sequence

// The image scan the update, the read-back and the command-line tool share:
// the first image of a .dfu file with a given alternate setting, and where
// leaving DFU mode starts the firmware.
#pragma once

#include "dfulib/dfu_container.h"
#include "sequence/owners.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::sequence {

struct ScannedImage {
    bool opened = false; // the file could be opened at all
    ImageOwner image;    // the first image with the alternate; empty when none
    // How many readable images have the alternate: only the first of
    // several is ever programmed.
    std::uint32_t imagesForAlternate = 0;
    // The file suffix's ids (0xFFFF = any), valid when opened.
    std::uint16_t vendor = 0xFFFF;
    std::uint16_t product = 0xFFFF;
};

// Opens the file, reads its images in order (at most 255, the count's low
// eight bits) and keeps the first whose alternate setting is `alternate`,
// counting the others; images that cannot be read or asked their alternate
// are skipped. The file is closed before it returns. Reads the file only;
// no device traffic.
ScannedImage findImageForAlternate(const std::string& path, std::uint8_t alternate);

// The same for a file already read and parsed (dfu::parseDfu): the image
// shares the file's bytes, so what was checked is what is programmed. No
// file or device access.
ScannedImage findImageForAlternate(const dfu::DfuFileModel& file, std::uint8_t alternate);

// Where a 1.1a device leaving DFU mode starts the firmware: the first
// element of the file's first image for alternate 0 (in file order);
// nullopt when there is no such image or it has no element.
std::optional<std::uint32_t> firmwareStartAddress(const dfu::DfuFileModel& file);

} // namespace kivo::sequence

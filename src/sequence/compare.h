// The read-back comparison: the image an upload filled against the
// reference, element by element and byte by byte.
#pragma once

#include "dfulib/dfu_types.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::sequence {

struct Comparison {
    enum class Outcome {
        Match,
        Mismatch,                // a byte, an element's length or the element count differs
        ReadBackCountUnreadable, // the read-back image's element count was refused
        ReadBackUnreadable,      // an element of the read-back image could not be fetched
        ReferenceUnreadable,     // an element (or the count) of the reference could not be fetched
    };
    Outcome outcome = Outcome::Match;
    // Where the first difference lies (Mismatch only): the element, the
    // offset in it and the device address of that byte. When the lengths
    // differ, the offset is where the shorter one ends.
    std::uint32_t element = 0;
    std::uint32_t offset = 0;
    std::uint32_t address = 0;
};

// The data of element `index` (two-call element protocol) and its address.
// False when either call is refused.
bool readElement(ImageHandle image, std::uint32_t index, std::vector<std::uint8_t>* data, std::uint32_t* address);

// Compares every element of `readBack` with the same element of
// `reference`; the first difference ends the comparison. A length difference
// or an element missing on either side is a mismatch. Element addresses are
// not compared. No device traffic.
Comparison compareImages(ImageHandle readBack, ImageHandle reference);

// The same for one stretch of bytes read back from offset 0 (a plain
// device's upload): the first offset that differs (the element is 0, the
// address the offset); a read-back that ends early differs where it ends.
Comparison compareBytes(std::span<const std::uint8_t> readBack, std::span<const std::uint8_t> reference);

// Whether two images hold the same elements: the same count and, element by
// element, the same address and bytes. False when either cannot be read.
// No device traffic.
bool sameElements(ImageHandle a, ImageHandle b);

} // namespace kivo::sequence

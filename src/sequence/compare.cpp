/*
 * Fetches image elements through the file library and finds where two images, or two runs of
 * bytes, first differ. compareImages and sameElements walk the elements by index and fetch both
 * sides through readElement, reusing two buffers for the whole loop. compareImages ends with the
 * place and kind of the first problem, while sameElements gives a plain yes or no and also
 * compares addresses.
 */
#include "sequence/compare.h"

#include "dfulib/dfufile.h"

#include <algorithm>
#include <vector>

namespace kivo::sequence {

// The length first, then a buffer of exactly that length.
bool readElement(ImageHandle image, std::uint32_t index, std::vector<std::uint8_t>* data, std::uint32_t* address)
{
    // Zeroed, so the first call carries no buffer and serves only to learn the length and address.
    ImageElement element{};
    if (DFUFILE_GetImageElement(image, index, &element) != DFU_SUCCESS)
        return false;
    *address = element.address;
    data->assign(element.dataLength, 0);
    // An empty element is complete here; data() of an empty vector may be null, so a second call
    // would have no buffer to offer.
    if (data->empty())
        return true;
    const std::uint32_t length = element.dataLength;
    element = ImageElement{};
    element.dataLength = length;
    element.data = data->data();
    // The buffer was sized from the first call, so a different length now counts as a failed read.
    return DFUFILE_GetImageElement(image, index, &element) == DFU_SUCCESS && element.dataLength == length;
}

Comparison compareImages(ImageHandle readBack, ImageHandle reference)
{
    using Outcome = Comparison::Outcome;
    Comparison result;
    std::uint32_t count = 0;
    if (DFUFILE_GetImageNbElement(readBack, &count) != DFU_SUCCESS)
        return {Outcome::ReadBackCountUnreadable};

    std::vector<std::uint8_t> readData;
    std::vector<std::uint8_t> referenceData;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t readAddress = 0;
        std::uint32_t referenceAddress = 0;
        if (!readElement(readBack, i, &readData, &readAddress))
            return {Outcome::ReadBackUnreadable, i};
        if (!readElement(reference, i, &referenceData, &referenceAddress))
            return {Outcome::ReferenceUnreadable, i};
        if (readData != referenceData) {
            // Given both ends, mismatch stops where the shorter element ends: 4 bytes against 6
            // that begin alike give offset 4, and a reference at 0x08000000 gives address
            // 0x08000004.
            const auto differs =
                std::mismatch(readData.begin(), readData.end(), referenceData.begin(), referenceData.end());
            const auto offset = static_cast<std::uint32_t>(differs.first - readData.begin());
            return {Outcome::Mismatch, i, offset, referenceAddress + offset};
        }
    }
    // Reference elements beyond the read-back's would otherwise go unchecked.
    std::uint32_t referenceCount = 0;
    if (DFUFILE_GetImageNbElement(reference, &referenceCount) != DFU_SUCCESS)
        return {Outcome::ReferenceUnreadable, count};
    if (referenceCount != count)
        return {Outcome::Mismatch, std::min(count, referenceCount)};
    return result;
}

Comparison compareBytes(std::span<const std::uint8_t> readBack, std::span<const std::uint8_t> reference)
{
    const std::size_t common = std::min(readBack.size(), reference.size());
    // This form of mismatch does not check the second range's end, so the first is cut to the
    // common length.
    const auto differs =
        std::mismatch(readBack.begin(), readBack.begin() + static_cast<std::ptrdiff_t>(common), reference.begin());
    const auto offset = static_cast<std::uint32_t>(differs.first - readBack.begin());
    // Reaching the end of the common part is a match only for equal sizes; 3 bytes read back of 5
    // differ at offset 3.
    if (offset == common && readBack.size() == reference.size())
        return {};
    return {Comparison::Outcome::Mismatch, 0, offset, offset};
}

bool sameElements(ImageHandle a, ImageHandle b)
{
    std::uint32_t count = 0;
    std::uint32_t otherCount = 0;
    if (DFUFILE_GetImageNbElement(a, &count) != DFU_SUCCESS ||
        DFUFILE_GetImageNbElement(b, &otherCount) != DFU_SUCCESS || count != otherCount)
        return false;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> otherData;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t address = 0;
        std::uint32_t otherAddress = 0;
        if (!readElement(a, i, &data, &address) || !readElement(b, i, &otherData, &otherAddress) ||
            address != otherAddress || data != otherData)
            return false;
    }
    return true;
}

} // namespace kivo::sequence

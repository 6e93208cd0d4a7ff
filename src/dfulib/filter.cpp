/*
 * Turns an image and a device mapping into the plan for one erase, download or upload, or refuses
 * with a reason. The planner picks the memory of the image's alternate setting, then checks each
 * element against its sectors and splits it into runs of uniform access. Downloads cut those runs
 * into blocks, uploads take one address range per element, and erases collect the touched sectors
 * across all elements first. A single refusal ends the planning, so no partial plan is returned.
 * The image and mapping are only read and must outlive the planner.
 */
#include "dfulib/filter.h"

#include "dfulib/memory_fit.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kivo::dfu {

namespace {

// Pads to eight digits but does not cut longer values, so an end address of 2^32 prints as
// 0x100000000. The buffer has room for all sixteen digits of a 64-bit value.
std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

// Erase asks for both the erasable and the writable bit. The default branch is upload, since
// plan() has turned away unknown codes before this is used.
std::uint8_t neededAccess(std::int32_t operation)
{
    switch (operation) {
    case DFU_OP_ERASE: return kErasable | kWritable;
    case DFU_OP_DOWNLOAD: return kWritable;
    default: return kReadable;
    }
}

// Joins the set bits with "and", for example "erasable and writable". No bits give an empty
// string, which is why the caller words that case itself.
std::string accessWords(std::uint8_t access)
{
    std::string words;
    for (auto [bit, word] : {std::pair{kReadable, "readable"}, {kErasable, "erasable"}, {kWritable, "writable"}})
        if (access & bit)
            words += words.empty() ? word : std::string(" and ") + word;
    return words;
}

// A stretch of one element over contiguous sectors of one region and one type.
struct Run {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint8_t access = 0;
};

class Planner {
public:
    Planner(const Image& image, const Mapping& mapping, std::int32_t operation, bool skipErasedFF, std::string* why)
        : m_image(image), m_mapping(mapping), m_operation(operation), m_skipErasedFF(skipErasedFF), m_why(why)
    {}

    std::optional<OperationPlan> plan()
    {
        // This check and the next must come before any element is looked at: the alternate is used
        // as an index, and m_memory stays null until it has been found in range.
        if (m_operation != DFU_OP_ERASE && m_operation != DFU_OP_DOWNLOAD && m_operation != DFU_OP_UPLOAD)
            return refuse("unknown operation " + std::to_string(m_operation));
        if (m_image.alternate >= m_mapping.alternates.size())
            return refuse("the image is for alternate setting " + std::to_string(m_image.alternate) +
                          ", the device has " + std::to_string(m_mapping.alternates.size()));
        m_memory = &m_mapping.alternates[m_image.alternate];
        // Overlap matters when writing or erasing, where two elements would claim the same bytes.
        // Reading the same bytes twice does no harm, so uploads may overlap.
        if (m_operation != DFU_OP_UPLOAD && !checkNoOverlap())
            return std::nullopt;

        OperationPlan plan;
        plan.operation = m_operation;
        plan.alternate = m_image.alternate;
        plan.transferSize = m_mapping.transferSize;
        // Shared by all elements, so a sector that two of them touch is marked twice but erased
        // once. Elements lying in sectors 3, 1 and 3 give the erase list 1, 3, because the list is
        // built by sector index and not by element order.
        std::vector<bool> touched(m_memory->sectors.size(), false);
        for (std::size_t e = 0; e < m_image.elements.size(); ++e) {
            const DataBlock& element = m_image.elements[e];
            std::vector<Run> runs;
            if (!coverElement(e, touched, runs))
                return std::nullopt;
            if (m_operation == DFU_OP_DOWNLOAD)
                addBlocks(element, runs, plan.blocks);
            else if (m_operation == DFU_OP_UPLOAD)
                plan.ranges.push_back({element.address, static_cast<std::uint32_t>(element.data.size())});
        }
        if (m_operation == DFU_OP_ERASE)
            for (std::size_t s = 0; s < touched.size(); ++s)
                if (touched[s])
                    plan.sectors.push_back(m_memory->sectors[s]);
        return plan;
    }

private:
    // Finds the sectors under element `e`, checks each one's type and splits
    // the element into runs of one region and one type.
    bool coverElement(std::size_t e, std::vector<bool>& touched, std::vector<Run>& runs)
    {
        const DataBlock& element = m_image.elements[e];
        // Computed in 64 bits because address plus size can exceed 32. An end of exactly 2^32 is
        // accepted, as the last byte then still has a 32-bit address.
        const std::uint64_t end = std::uint64_t{element.address} + element.data.size();
        const std::string where = "element " + std::to_string(e) + " (" + hex(element.address) + ".." + hex(end) + ")";
        if (end > (std::uint64_t{1} << 32))
            return refused(where + " runs past the 4 GiB address space");
        const std::uint8_t needed = neededAccess(m_operation);
        if (const std::optional<std::uint64_t> at =
                firstAddressOutside(*m_memory, element.address, element.data.size(), needed)) {
            // Tells the two refusals apart: no sector at that address means the element leaves the
            // mapped memory, while a sector found there means its access bits do not suit the
            // operation.
            const Sector* sector = sectorAt(*m_memory, *at);
            if (!sector)
                return refused(where + ": " + hex(*at) + " is outside the memory \"" + m_memory->name +
                               "\" of alternate setting " + std::to_string(m_image.alternate));
            return refused(where + ": the sector at " + hex(sector->address) + " is " +
                           (sector->access ? accessWords(sector->access) : "not usable") + ", it must be " +
                           accessWords(needed));
        }
        const std::vector<Sector>& sectors = m_memory->sectors;
        for (const std::size_t index : sectorsTouched(sectors, element.address, element.data.size())) {
            const Sector& sector = sectors[index];
            touched[index] = true;
            // Clips the element to this sector. With 0x400-byte sectors from 0x08000000, an
            // element at 0x08000300 of 0x900 bytes gives pieces of 0x100, 0x400 and 0x400 bytes,
            // which join into one run if region and access match.
            const std::uint64_t from = std::max<std::uint64_t>(element.address, sector.address);
            const std::uint64_t stop = std::min<std::uint64_t>(end, std::uint64_t{sector.address} + sector.size);
            // A change of region or access starts a new run, so no block built later spans two
            // kinds of memory and one access value holds for the whole run.
            const bool continuesRun = !runs.empty() && index > 0 && sectors[index - 1].region == sector.region &&
                                      runs.back().access == sector.access;
            if (continuesRun)
                runs.back().length += static_cast<std::uint32_t>(stop - from);
            else
                runs.push_back(
                    {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(stop - from), sector.access});
        }
        return true;
    }

    // Cuts each run into blocks of at most the transfer size, counted from the start of the run
    // and not aligned to sectors. A run of 0x900 bytes at 0x08000300 with a transfer size of 0x400
    // gives blocks at 0x08000300, 0x08000700 and 0x08000B00, the last of 0x100 bytes. The loop
    // advances by the block length, so it relies on a transfer size above 0.
    void addBlocks(const DataBlock& element, const std::vector<Run>& runs, std::vector<DataBlock>& blocks) const
    {
        const std::uint32_t transfer = m_mapping.transferSize;
        for (const Run& run : runs) {
            // Only erasable memory can already hold 0xFF from the preceding erase. Elsewhere old
            // data may remain, so blocks of 0xFF have to be sent there even when skipping is asked
            // for.
            const bool mayBeSkipped = m_skipErasedFF && (run.access & kErasable);
            for (std::uint32_t done = 0; done < run.length;) {
                const std::uint32_t length = std::min(transfer, run.length - done);
                // The slice offset is relative to the element, not to the run: a second run
                // starting 0x500 bytes into the element reads its first block from offset 0x500.
                const SharedBytes block = element.data.slice(run.address - element.address + done, length);
                const bool onlyFF = std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; });
                if (!(mayBeSkipped && onlyFF))
                    blocks.push_back({run.address + done, block});
                done += length;
            }
        }
    }

    bool checkNoOverlap()
    {
        // Empty elements are left out, as they occupy no bytes and would otherwise be reported
        // when their address lies inside another element.
        std::vector<std::pair<std::uint64_t, std::size_t>> starts; // address, element index
        for (std::size_t e = 0; e < m_image.elements.size(); ++e)
            if (!m_image.elements[e].data.empty())
                starts.emplace_back(m_image.elements[e].address, e);
        std::sort(starts.begin(), starts.end());
        // After sorting by address, comparing neighbours is enough: if any two elements overlap,
        // some neighbouring pair does too. Elements that merely touch pass, such as one ending at
        // 0x08000400 and the next starting there.
        for (std::size_t i = 1; i < starts.size(); ++i) {
            const DataBlock& before = m_image.elements[starts[i - 1].second];
            if (std::uint64_t{before.address} + before.data.size() > starts[i].first)
                return refused("element " + std::to_string(starts[i - 1].second) + " and element " +
                               std::to_string(starts[i].second) + " overlap at " + hex(starts[i].first));
        }
        return true;
    }

    // Returns false so that the bool checks can report and fail in one statement; refuse() does
    // the same for plan(), which returns an optional. The caller may pass a null why, and the text
    // is then dropped.
    bool refused(std::string why)
    {
        if (m_why)
            *m_why = std::move(why);
        return false;
    }

    std::nullopt_t refuse(std::string why)
    {
        refused(std::move(why));
        return std::nullopt;
    }

    const Image& m_image;
    const Mapping& m_mapping;
    std::int32_t m_operation;
    bool m_skipErasedFF;
    std::string* m_why;
    const Memory* m_memory = nullptr;
};

} // namespace

std::optional<OperationPlan> planOperation(const Image& image, const Mapping& mapping, std::int32_t operation,
                                           bool skipErasedFF, std::string* why)
{
    return Planner(image, mapping, operation, skipErasedFF, why).plan();
}

} // namespace kivo::dfu

/*
 * Turns memory-layout strings into mappings and hands out handles to them. DFUMAP_CreateMapping
 * looks for an equal earlier request in a small cache and otherwise runs a LayoutReader over each
 * string, where read() calls readRegion and that calls readSectorGroup, all advancing one shared
 * position. The finished mapping goes into the registry and its handle into the cache, which drops
 * the entry used longest ago when full. DFUMAP_Get asks the registry alone, so looking a mapping
 * up does not count as a use.
 */
#include "dfulib/mapping.h"

#include "dfulib/dfu_context.h"
#include "dfulib/handle_registry.h"
#include "dfulib/last_error.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace kivo::dfu {

namespace {

// A memory is expanded into one record per sector; this bounds what a
// hostile layout such as "99999999*001 g" can make us allocate.
constexpr std::size_t kMaxSectorsPerMemory = 65536;
// One past the highest 32-bit address, kept in 64 bits so that an end of exactly 4 GiB can still
// be compared.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// Reads a layout string left to right; every failure names the position.
class LayoutReader {
public:
    LayoutReader(const std::string& text, std::string* error) : m_text(text), m_error(error) {}

    // Good for one call per reader, since the position is never set back to the start.
    std::optional<Memory> read()
    {
        Memory memory;
        if (!take('@')) {
            failed("expected '@' at the start");
            return std::nullopt;
        }
        const std::size_t slash = m_text.find('/', m_pos);
        if (slash == std::string::npos) {
            failed("expected '/' after the memory name");
            return std::nullopt;
        }
        memory.name = m_text.substr(m_pos, slash - m_pos);
        m_pos = slash + 1;

        std::uint64_t previousEnd = 0;
        std::uint32_t region = 0;
        // At least one region is required, and a '/' after a region promises another, so a layout
        // ending in '/' is refused.
        do {
            if (!readRegion(memory, region++, previousEnd))
                return std::nullopt;
        } while (take('/'));
        if (m_pos != m_text.size()) {
            failed("unexpected character");
            return std::nullopt;
        }
        return memory;
    }

private:
    bool readRegion(Memory& memory, std::uint32_t region, std::uint64_t& previousEnd)
    {
        std::uint32_t start = 0;
        if (!readHexAddress(start))
            return false;
        // A region may start exactly where the previous one ended, and gaps are allowed. Keeping
        // this order is what lets memory_fit.cpp search the sectors by bisection.
        if (start < previousEnd)
            return failed("region overlaps or precedes the one before it");
        if (!take('/'))
            return failed("expected '/' after the region address");
        // Runs on through the groups of the region in 64 bits, because the end may be 4 GiB, which
        // a 32-bit address cannot hold.
        std::uint64_t address = start;
        do {
            if (!readSectorGroup(memory, region, address))
                return false;
        } while (take(','));
        previousEnd = address;
        return true;
    }

    // NN*SSSUt: NN sectors of SSS units each, with type letter t.
    bool readSectorGroup(Memory& memory, std::uint32_t region, std::uint64_t& address)
    {
        // For "04*016Kg" at 0x08000000, count is 4, size is 16 * 1024 = 16384 and access is 7.
        // Sectors are added at 0x08000000, 0x08004000, 0x08008000 and 0x0800C000, and address is
        // left at 0x08010000 for the next group.
        std::uint64_t count = 0;
        std::uint64_t size = 0;
        if (!readDecimal(count, "sector count"))
            return false;
        if (!take('*'))
            return failed("expected '*' after the sector count");
        if (!readDecimal(size, "sector size"))
            return false;
        if (m_pos >= m_text.size())
            return failed("expected a unit ('K', 'M' or ' ')");
        // The unit cannot be left out: a size in plain bytes needs a space before the type letter.
        switch (m_text[m_pos]) {
        case 'K': size *= 1024; break;
        case 'M': size *= 1024 * 1024; break;
        case ' ': break;
        default: return failed("expected a unit ('K', 'M' or ' ')");
        }
        ++m_pos;
        if (m_pos >= m_text.size() || m_text[m_pos] < 'a' || m_text[m_pos] > 'g')
            return failed("expected a sector type letter 'a'..'g'");
        // The letter's distance from 'a' plus one gives the SectorAccess bits: 'a' is 1, readable
        // only; 'e' is 5, readable and writable; 'g' is 7, all three.
        const auto access = static_cast<std::uint8_t>(m_text[m_pos] - 'a' + 1);
        ++m_pos;

        if (count == 0 || size == 0)
            return failed("sector count and size must not be zero");
        // The limit covers all regions of the memory together. The subtraction cannot wrap,
        // because this check keeps the list from ever growing past the limit.
        if (count > kMaxSectorsPerMemory - memory.sectors.size())
            return failed("too many sectors");
        // Size is tested first to keep the product small: with count at most 65536 and size below
        // 2^32, count * size stays below 2^48. An end of exactly 4 GiB passes.
        if (size >= kAddressSpace || address + count * size > kAddressSpace)
            return failed("sectors run past the 4 GiB address space");
        for (std::uint64_t i = 0; i < count; ++i) {
            memory.sectors.push_back(
                {static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size), access, region});
            address += size;
        }
        return true;
    }

    bool readHexAddress(std::uint32_t& value)
    {
        if (!(take('0') && take('x')))
            return failed("expected a region address '0x...'");
        const std::size_t first = m_pos;
        std::uint64_t result = 0;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            // Further digits are still consumed but no longer added, so a long run cannot
            // overflow. "0x100000000" reaches 2^32 at its ninth digit and is refused below.
            if (result < kAddressSpace) // past it the value is refused anyway
                result = result * 16 + static_cast<std::uint64_t>(digit);
            ++m_pos;
        }
        if (m_pos == first)
            return failed("expected hexadecimal digits after '0x'");
        if (result >= kAddressSpace)
            return failed("region address past 32 bits");
        value = static_cast<std::uint32_t>(result);
        return true;
    }

    // At most 10 digits, so the value stays far from 64-bit overflow.
    bool readDecimal(std::uint64_t& value, const char* what)
    {
        const std::size_t first = m_pos;
        value = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            // Leading zeros count towards the ten digits too.
            if (m_pos - first == 10)
                return failed(std::string(what) + " has too many digits");
            value = value * 10 + static_cast<std::uint64_t>(m_text[m_pos] - '0');
            ++m_pos;
        }
        if (m_pos == first)
            return failed(std::string("expected a decimal ") + what);
        return true;
    }

    // Moves on only when the character matches, so callers can also use it to test for an optional
    // separator.
    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Returns false in every case, so the bool readers can report and leave in one statement. The
    // reported position counts from 0.
    bool failed(const std::string& why)
    {
        if (m_error)
            *m_error = "memory layout \"" + m_text + "\", at character " + std::to_string(m_pos) + ": " + why;
        return false;
    }

    // A reference, so the text must outlive the reader.
    const std::string& m_text;
    std::string* m_error;
    std::size_t m_pos = 0;
};

// Devices are checked about three times a second, each time building their
// mapping anew; the cache hands back the same handle for the same inputs.
// It keeps the most recently used mappings; an evicted handle goes stale
// (and a filter call with it fails) rather than memory growing without end
// when a device keeps changing its strings.
constexpr std::size_t kMappingCacheSize = 64;

// The layouts and transfer size form the key; a smaller lastUse means the entry was used longer
// ago.
struct CachedMapping {
    std::vector<std::string> layouts;
    std::uint32_t transferSize = 0;
    MappingHandle handle = 0;
    std::uint64_t lastUse = 0;
};

// cacheMutex guards cache and useCounter, while the registry has its own lock, taken here while
// cacheMutex is held. Code running under the registry's lock must therefore not take cacheMutex,
// or the two could deadlock.
struct MappingTable {
    HandleRegistry<const Mapping, MappingHandle> registry;
    std::mutex cacheMutex;
    std::vector<CachedMapping> cache;
    std::uint64_t useCounter = 0;
};

MappingTable& mappingTable()
{
    return currentContext().part<MappingTable>();
}

} // namespace

std::optional<Memory> parseMemoryLayout(const std::string& text, std::string* error)
{
    return LayoutReader(text, error).read();
}

} // namespace kivo::dfu

using namespace kivo::dfu;

DfuStatus DFUMAP_CreateMapping(const std::vector<std::string>& layouts, std::uint32_t transferSize,
                               MappingHandle* mapping)
{
    if (!mapping)
        return failWith(DFU_ERROR_BAD_ARGUMENT, "no place for the mapping handle");
    if (transferSize == 0 || transferSize > 65535)
        return failWith(DFU_ERROR_BAD_ARGUMENT,
                        "transfer size " + std::to_string(transferSize) + " is outside 1..65535");
    // With at most 256 layouts, each index fits the 8-bit alternate of an image.
    if (layouts.empty() || layouts.size() > 256)
        return failWith(DFU_ERROR_BAD_ARGUMENT,
                        "a mapping needs 1..256 memory layouts, got " + std::to_string(layouts.size()));

    MappingTable& table = mappingTable();
    // Held until return, so two threads asking for the same new mapping cannot both miss the cache
    // and register it twice.
    std::lock_guard lock(table.cacheMutex);
    for (CachedMapping& entry : table.cache) {
        if (entry.transferSize == transferSize && entry.layouts == layouts) {
            entry.lastUse = ++table.useCounter;
            *mapping = entry.handle;
            return DFU_SUCCESS;
        }
    }

    try {
        auto parsed = std::make_shared<Mapping>();
        parsed->transferSize = transferSize;
        for (const std::string& layout : layouts) {
            std::string why;
            std::optional<Memory> memory = parseMemoryLayout(layout, &why);
            // Leaves before the eviction below, so a malformed layout costs no cached mapping its
            // place.
            if (!memory)
                return failWith(DFU_ERROR_BAD_ARGUMENT, why);
            parsed->alternates.push_back(std::move(*memory));
        }
        if (table.cache.size() == kMappingCacheSize) {
            auto oldest = table.cache.begin();
            for (auto it = table.cache.begin(); it != table.cache.end(); ++it)
                if (it->lastUse < oldest->lastUse)
                    oldest = it;
            // Without this the registry would keep the evicted mapping for good, as the cache
            // entry holds the handle needed to remove it.
            table.registry.remove(oldest->handle);
            table.cache.erase(oldest);
        }
        const MappingHandle handle = table.registry.add(std::move(parsed));
        table.cache.push_back({layouts, transferSize, handle, ++table.useCounter});
        *mapping = handle;
        return DFU_SUCCESS;
    } catch (const std::bad_alloc&) {
        return failWith(DFU_ERROR_BAD_ARGUMENT, "out of memory while building the mapping");
    }
}

// Returns a full copy, sectors included, which stays valid after the handle is evicted.
std::optional<Mapping> DFUMAP_Get(MappingHandle mapping)
{
    if (std::shared_ptr<const Mapping> found = mappingTable().registry.find(mapping))
        return *found;
    return std::nullopt;
}

/*
 * Turns the configuration into one Memory per alternate setting and applies the flash rules to its
 * sectors. Each sector holds its bytes beside a per-byte programmed flag, and erasing resets both.
 * A write is meant to go through programVerdict() first, which checks mapping and access and
 * counts repeated programming, and then through program() byte by byte. That order matters because
 * program() and programmedBytesIn() use the sector they look up without a null check.
 */
#include "sim/device/flash.h"

#include "usb/dfu_class.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kivo::sim::device {

Sector::Sector(std::uint32_t address, std::uint32_t size, std::uint8_t access)
    : address(address), size(size), access(access), bytes(size, 0xFF), programmed(size, false)
{}

void Sector::erase()
{
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    // The flags must go with the bytes, or the next write would count as programming twice.
    programmed.assign(bytes.size(), false);
    ++erases;
}

// Reads '@', a name, then regions of "/0x<address>/<count>*<size><unit><type>", with further
// groups after commas. "@F/0x08000000/04*016Kg" gives four sectors of 16 * 1024 = 16384 bytes from
// 0x08000000, with access 7 (readable, erasable, writable).
Memory Memory::fromLayout(const std::string& layout)
{
    std::vector<Sector> sectors;
    auto fail = [] { return Memory(); };
    std::size_t pos = layout.find('/');
    if (layout.empty() || layout[0] != '@' || pos == std::string::npos)
        return fail();
    std::uint64_t totalBytes = 0;
    while (pos < layout.size() && layout[pos] == '/') {
        ++pos;
        if (layout.compare(pos, 2, "0x") != 0)
            return fail();
        // from_chars takes no "0x" prefix in base 16, so it is skipped by hand.
        pos += 2;
        std::uint32_t address = 0;
        auto [p, ec] = std::from_chars(layout.data() + pos, layout.data() + layout.size(), address, 16);
        if (ec != std::errc() || p >= layout.data() + layout.size() || *p != '/')
            return fail();
        pos = static_cast<std::size_t>(p - layout.data()) + 1;
        // 64 bits wide, as a region may end at exactly 0x100000000.
        std::uint64_t next = address;
        while (true) {
            unsigned count = 0, size = 0;
            auto [p1, e1] = std::from_chars(layout.data() + pos, layout.data() + layout.size(), count);
            if (e1 != std::errc() || p1 >= layout.data() + layout.size() || *p1 != '*')
                return fail();
            auto [p2, e2] = std::from_chars(p1 + 1, layout.data() + layout.size(), size);
            // Unit and type are one character each, and both must be present before they are read
            // below.
            if (e2 != std::errc() || p2 + 2 > layout.data() + layout.size())
                return fail();
            // A space stands for single bytes; any other unit letter gives 0 and is refused.
            std::uint64_t unit = p2[0] == 'K' ? 1024 : p2[0] == 'M' ? 1024 * 1024 : p2[0] == ' ' ? 1 : 0;
            char type = p2[1];
            if (unit == 0 || type < 'a' || type > 'g')
                return fail();
            std::uint64_t sectorSize = size * unit;
            // A simulated memory stays small enough to hold in this process.
            totalBytes += count * sectorSize;
            if (sectorSize == 0 || next + count * sectorSize > 0x100000000ull || totalBytes > 64u * 1024 * 1024)
                return fail();
            for (unsigned i = 0; i < count; ++i) {
                sectors.emplace_back(static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(sectorSize),
                                     static_cast<std::uint8_t>(type - 'a' + 1));
                next += sectorSize;
            }
            pos = static_cast<std::size_t>(p2 + 2 - layout.data());
            if (pos < layout.size() && layout[pos] == ',') {
                // A comma continues at the address reached so far, while a '/' starts a region
                // with its own address.
                ++pos;
                continue;
            }
            break;
        }
    }
    // Trailing text rejects the whole string, even when the sectors before it were read.
    if (pos != layout.size())
        return fail();
    return Memory(std::move(sectors));
}

Memory Memory::applicationArea(std::uint32_t size)
{
    std::vector<Sector> area;
    area.emplace_back(0, size, kReadable | kErasable | kWritable);
    return Memory(std::move(area));
}

Sector* Memory::sectorAt(std::uint64_t address)
{
    return const_cast<Sector*>(std::as_const(*this).sectorAt(address));
}

const Sector* Memory::sectorAt(std::uint64_t address) const
{
    // The end is computed in 64 bits: for a sector of 0x1000 bytes at 0xFFFFF000 a 32-bit sum
    // would wrap to 0 and match nothing.
    for (const auto& s : m_sectors)
        if (address >= s.address && address < static_cast<std::uint64_t>(s.address) + s.size)
            return &s;
    return nullptr;
}

std::uint8_t Memory::checkRange(std::uint64_t address, std::uint64_t length, std::uint8_t access,
                                std::uint8_t unmapped) const
{
    std::uint64_t end = address + length;
    // Hops from sector to sector, so the lowest failing address decides the result. With
    // 0x4000-byte sectors from 0, two bytes at 0x3FFF check the first sector, then the second from
    // 0x4000. An empty range is OK even where nothing is mapped.
    while (address < end) {
        const Sector* s = sectorAt(address);
        if (!s)
            return unmapped;
        if ((s->access & access) != access)
            return usb::dfu::kErrTarget;
        address = static_cast<std::uint64_t>(s->address) + s->size;
    }
    return usb::dfu::kOk;
}

std::uint64_t Memory::programmedBytesIn(std::uint64_t address, std::uint64_t length) const
{
    std::uint64_t count = 0;
    for (std::uint64_t a = address; a < address + length; ++a) {
        const Sector* s = sectorAt(a);
        count += s->programmed[a - s->address] ? 1 : 0;
    }
    return count;
}

void Memory::program(std::uint64_t address, std::uint8_t value)
{
    Sector* s = sectorAt(address);
    // Only an AND: 0x3C programmed over 0xF0 leaves 0x30. The flag below is set even for 0xFF,
    // which changes no bit.
    s->bytes[address - s->address] &= value;
    s->programmed[address - s->address] = true;
}

void Memory::eraseErasable()
{
    for (auto& s : m_sectors)
        if (s.access & kErasable)
            s.erase();
}

void Memory::eraseAll()
{
    for (auto& s : m_sectors)
        s.erase();
}

Flash::Flash(const SimConfig& config) : m_kind(config.flash)
{
    // A plain configuration takes precedence over the layouts. An unreadable layout still adds a
    // memory, which keeps the indexes in step with the alternate settings.
    if (config.plain)
        m_memories.push_back(Memory::applicationArea(config.plain->applicationSize));
    else
        for (const auto& layout : config.layouts)
            m_memories.push_back(Memory::fromLayout(layout));
    if (m_memories.empty())
        m_memories.emplace_back(); // alternate 0 always exists, if only without memory
}

std::uint8_t Flash::programVerdict(Memory& memory, std::uint64_t address, std::uint64_t length, std::uint8_t outside)
{
    if (std::uint8_t st = memory.checkRange(address, length, kWritable, outside); st != usb::dfu::kOk)
        return st;
    // Counted before the refusal, and again on each call, so ask for one verdict per write.
    const std::uint64_t twice = memory.programmedBytesIn(address, length);
    m_programmedTwice += twice;
    if (twice > 0 && m_kind == FlashKind::RefusesReprogramming)
        return usb::dfu::kErrProg;
    return usb::dfu::kOk;
}

void Flash::fill(std::uint8_t value)
{
    for (auto& memory : m_memories)
        for (auto& s : memory.sectors()) {
            // Overwrites directly, ignoring sector access and the bit-clearing rule, and leaves
            // the erase counts alone.
            std::fill(s.bytes.begin(), s.bytes.end(), value);
            s.programmed.assign(s.bytes.size(), value != 0xFF);
        }
}

} // namespace kivo::sim::device

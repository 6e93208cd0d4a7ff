// The simulated device's memory as flash: sectors read from its layout
// strings (the device's own reading, independent of the host's parser), an
// erase sets a sector to 0xFF, programming only clears bits, and a byte
// programmed again without an erase between is counted and, as the flash
// kind says, refused.
#pragma once

#include "sim/sim_config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::sim::device {

// A sector's access, from the layout's type letter ('a' + bits - 1).
inline constexpr std::uint8_t kReadable = 1;
inline constexpr std::uint8_t kErasable = 2;
inline constexpr std::uint8_t kWritable = 4;

struct Sector {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint8_t access = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> programmed; // per byte: programmed since the last erase
    std::uint64_t erases = 0;

    Sector(std::uint32_t address, std::uint32_t size, std::uint8_t access);
    void erase();
};

// One memory: the sectors of one alternate setting, in address order.
class Memory {
public:
    Memory() = default; // no sectors
    // The device's own reading of a layout string. A string it cannot read
    // gives a memory without sectors: the string is still served, so the
    // host's handling of malformed layouts can be tested.
    static Memory fromLayout(const std::string& layout);
    // A plain device's application area: one sector of `size` bytes at 0.
    static Memory applicationArea(std::uint32_t size);

    std::vector<Sector>& sectors() { return m_sectors; }
    const std::vector<Sector>& sectors() const { return m_sectors; }
    Sector* sectorAt(std::uint64_t address);
    const Sector* sectorAt(std::uint64_t address) const;
    // `unmapped` if a byte of the range lies outside the layout, errTARGET if
    // a sector lacks the access, else OK.
    std::uint8_t checkRange(std::uint64_t address, std::uint64_t length, std::uint8_t access,
                            std::uint8_t unmapped) const;
    // Bytes of the range (mapped throughout) programmed since their last erase.
    std::uint64_t programmedBytesIn(std::uint64_t address, std::uint64_t length) const;
    // Programs one mapped byte: flash programming can only clear bits.
    void program(std::uint64_t address, std::uint8_t value);
    // Erases every erasable sector (a mass erase), or every sector.
    void eraseErasable();
    void eraseAll();

private:
    explicit Memory(std::vector<Sector> sectors) : m_sectors(std::move(sectors)) {}
    std::vector<Sector> m_sectors;
};

// Every memory of the device, one per alternate setting (alternate 0 always
// exists, if only without sectors), and the flash rules they keep.
class Flash {
public:
    explicit Flash(const SimConfig& config);

    Memory& memory(int alternate) { return m_memories.at(static_cast<std::size_t>(alternate)); }
    const Memory& memory(int alternate) const { return m_memories.at(static_cast<std::size_t>(alternate)); }

    // The flash's verdict on programming a range of `memory`: `outside` when
    // a byte is unmapped, errTARGET when a sector is not writable, errPROG
    // when a byte is programmed again without an erase and this flash
    // refuses that (FlashKind::RefusesReprogramming), else OK. Such bytes are
    // counted whichever the kind.
    std::uint8_t programVerdict(Memory& memory, std::uint64_t address, std::uint64_t length, std::uint8_t outside);

    // Every memory set to `value`; bytes other than 0xFF then count as
    // programmed (not erased).
    void fill(std::uint8_t value);
    std::uint64_t bytesProgrammedTwice() const { return m_programmedTwice; }

private:
    FlashKind m_kind;
    std::vector<Memory> m_memories;
    std::uint64_t m_programmedTwice = 0;
};

} // namespace kivo::sim::device

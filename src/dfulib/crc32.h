// The CRC-32 of .dfu files: zlib's crc32() (reflected polynomial
// 0xEDB88320, initial value and final inversion as zlib has them), computed
// by folding 64 bytes at a time with carry-less multiplication where the
// processor has it, so that checking a large file costs little more than
// reading it.
#pragma once

#include <cstdint>
#include <span>

namespace kivo::dfu {

// zlib's crc32(crc, data, length) for any length: crc32Update(0, a) and then
// crc32Update of that over b is the CRC of a followed by b. Never fails.
std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> data);

} // namespace kivo::dfu

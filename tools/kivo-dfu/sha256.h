// The SHA-256 digest (FIPS 180-4) that names the exact bytes of a firmware
// file in kivo-dfu's production log.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo::dfutool {

// The digest of `bytes` as 64 lower-case hexadecimal digits. Any length
// (the message length is counted in bits modulo 2^64, as the standard
// pads it). Allocates only the result; no errors.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

} // namespace kivo::dfutool

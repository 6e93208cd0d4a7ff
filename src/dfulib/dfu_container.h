// The .dfu container: an 11-byte prefix, the targets (one per alternate
// setting image, each a 274-byte target prefix and its elements) and the
// 16-byte DFU suffix with its CRC. All integers little-endian.
//
// parseDfu is the one reader of the format (the file calls, the tool and the
// fuzz target use it); writeDfu is the one writer (the tool, tests,
// benchmarks and the demo use it).
//
// Beside it the plain .dfu file of devices without the extended commands:
// the image bytes and the same suffix with bcdDFU 0x0100 (parsePlainDfu,
// writePlainDfu). parseAnyDfu tells the two apart, so a caller can refuse a
// file of the wrong kind for a device; parseDfu keeps refusing plain files.
//
// Files are read here (readWholeFile); writing one to disk, whole or not at
// all, is kivo-dfu's writeFileAtomically (tools/kivo-dfu/file_output.h).
#pragma once

#include "dfulib/image_store.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kivo::dfu {

struct DfuTarget {
    std::uint8_t alternate = 0;
    std::string name;                // at most 255 bytes, no zero byte; "" = unnamed
    std::vector<DataBlock> elements; // in file order
};

struct DfuFileModel {
    std::uint16_t vendor = 0xFFFF;  // idVendor of the suffix, 0xFFFF = any
    std::uint16_t product = 0xFFFF; // idProduct
    std::uint16_t device = 0xFFFF;  // bcdDevice
    std::vector<DfuTarget> targets; // in file order, at most 255
};

// A plain .dfu file: no prefix, no targets, no addresses; the device decides
// where the image goes.
struct PlainDfuFile {
    std::uint16_t vendor = 0xFFFF;  // idVendor of the suffix, 0xFFFF = any
    std::uint16_t product = 0xFFFF; // idProduct
    std::uint16_t device = 0xFFFF;  // bcdDevice
    SharedBytes image;              // read from a file: shares its storage (no copy)
};

// Either kind of .dfu file.
using AnyDfuFile = std::variant<DfuFileModel, PlainDfuFile>;

inline constexpr std::size_t kDfuPrefixSize = 11;
inline constexpr std::size_t kDfuTargetPrefixSize = 274;
inline constexpr std::size_t kDfuElementHeaderSize = 8;
inline constexpr std::size_t kDfuSuffixSize = 16;
inline constexpr std::size_t kDfuMaxNameLength = 255;
// Larger files are refused before they are read.
inline constexpr std::uint64_t kDfuMaxFileSize = 256u * 1024 * 1024;

// The suffix CRC of `bytes`: reflected CRC-32 (0xEDB88320), initial value
// 0xFFFFFFFF, no final inversion; the complement of zlib's crc32().
std::uint32_t dfuCrc(std::span<const std::uint8_t> bytes);

// The file bytes of `model`. Throws std::invalid_argument, saying why, for
// a model the format cannot hold (more than 255 targets, a name too long or
// with a zero byte, a file of 4 GiB or more).
std::vector<std::uint8_t> writeDfu(const DfuFileModel& model);

// Rewrites the CRC at the end of `bytes` (at least 16 bytes) to match the
// bytes before it; lets tests change a field and keep the CRC valid.
void resealDfu(std::vector<std::uint8_t>& bytes);

// Reads and validates a whole container: suffix (bLength 16, 'U','F','D',
// bcdDFU 0x011A), CRC, prefix signature, version and size, then every target
// and element. Header fields are untrusted: every read is checked against the
// real size of `bytes`, and nothing is allocated beyond what `bytes` holds.
// The elements' data share the storage of `bytes` (no copy).
// On failure returns nullopt and, when `why` is given, one line saying why.
std::optional<DfuFileModel> parseDfu(const SharedBytes& bytes, std::string* why = nullptr);

// The file bytes of a plain .dfu file: the image, then the suffix with
// bcdDFU 0x0100 and its CRC. Throws std::invalid_argument, saying why, for an
// empty image or a file of 4 GiB or more.
std::vector<std::uint8_t> writePlainDfu(const PlainDfuFile& file);

// Reads and validates a plain .dfu file: suffix (bLength 16, 'U','F','D',
// bcdDFU 0x0100), CRC, at least one image byte. Bounded by the real size of
// `bytes`; the image shares their storage. On failure returns nullopt and,
// when `why` is given, one line saying why.
std::optional<PlainDfuFile> parsePlainDfu(const SharedBytes& bytes, std::string* why = nullptr);

// Either kind, told apart by the suffix's bcdDFU (0x011A a container, 0x0100
// a plain file), then read and validated as parseDfu or parsePlainDfu does.
std::optional<AnyDfuFile> parseAnyDfu(const SharedBytes& bytes, std::string* why = nullptr);

// Reads a whole regular file of at most kDfuMaxFileSize bytes into one
// buffer of its size. Refused when it is not a regular file (checked on the
// opened file, so nothing can swap in a FIFO that would block), too large, or
// changes size while it is read. On failure returns nullopt and, when `why`
// is given, says why, starting with the path.
std::optional<SharedBytes> readWholeFile(const std::string& path, std::string* why = nullptr);

} // namespace kivo::dfu

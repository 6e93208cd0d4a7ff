/*
 * Makes firmware data in memory and writes it to disk: blocks go into targets, and a finished
 * model is turned into bytes before the file is opened, so a model that is refused leaves the old
 * file untouched.
 */
#include "drive/files.h"

#include "os/files.h"

#include <fstream>
#include <stdexcept>

namespace kivo::drive {

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(os::pathOf(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the single test below catches a failed open,
    // write or flush.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string writeDfuFile(const std::string& path, const dfu::DfuFileModel& model)
{
    writeBytes(path, dfu::writeDfu(model));
    return path;
}

dfu::DfuTarget makeTarget(std::uint8_t alternate, std::vector<dfu::DataBlock> elements)
{
    dfu::DfuTarget target;
    target.alternate = alternate;
    target.elements = std::move(elements);
    return target;
}

dfu::DataBlock makeBlock(std::uint32_t address, std::uint32_t length, std::uint8_t seed)
{
    dfu::DataBlock block;
    block.address = address;
    std::vector<std::uint8_t> data(length);
    // The i >> 8 term keeps 256-byte pages from repeating: with seed 1, offset 0 gives 1 and
    // offset 256 gives 2.
    for (std::uint32_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    block.data = std::move(data);
    return block;
}

std::vector<std::uint8_t> pseudoRandomBytes(std::size_t length, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a sequence repeat quickly; seed 1
        // gives 198 first.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

} // namespace kivo::drive

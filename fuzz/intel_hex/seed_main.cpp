// Writes the seed corpus of the Intel HEX target with the fuzz writer: one
// run, runs across a 64 KiB boundary, runs high in the address space, long
// records, and an empty file.
//   intel_hex_seeds OUT_DIR
#include "hex_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using kivo::dfu::DataBlock;

namespace {

std::vector<std::uint8_t> counting(std::size_t length, std::uint8_t from)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: intel_hex_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    struct Seed {
        const char* name;
        std::vector<DataBlock> runs;
        std::size_t recordBytes;
    };
    const std::vector<Seed> seeds = {
        {"empty", {}, 16},
        {"one_run", {{0x08000000, counting(100, 1)}}, 16},
        {"across_64k", {{0x0800FFF0, counting(40, 2)}, {0x08020000, counting(3, 9)}}, 16},
        {"top_of_memory", {{0xFFFFFFF0, counting(16, 5)}}, 16},
        {"long_records", {{0x00000000, counting(600, 3)}}, 255},
    };
    for (const Seed& seed : seeds)
        std::ofstream(dir / (std::string(seed.name) + ".hex"), std::ios::binary)
            << kivo::fuzz::writeIntelHex(seed.runs, seed.recordBytes);
    return 0;
}

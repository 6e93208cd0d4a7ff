// Writes the seed corpus of the kivo-dfu target: each command with its usual
// options and an input file of the kind it reads (a .dfu file for the
// simulated device, a plain DFU file, raw bytes, Intel HEX), and a few usage
// errors.
//   kivo_dfu_seeds OUT_DIR
#include "hex_writer.h"

#include "dfulib/dfu_container.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kivo::dfu;

namespace {

// The bytes count up from `from` and wrap after 255: counting(300, 5) reaches 255 at index 250,
// goes on with 0 and ends at 48.
std::vector<std::uint8_t> counting(std::size_t length, std::uint8_t from)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

// A .dfu file for the fuzz target's simulated device (1209:0001).
std::vector<std::uint8_t> deviceFile(std::uint8_t alternate, std::uint32_t address, std::size_t length)
{
    DfuFileModel model;
    model.vendor = 0x1209;
    model.product = 0x0001;
    // The name is the same for every alternate, also for alternate 1, which the simulated device
    // calls Option Bytes.
    model.targets.push_back({alternate, "Internal Flash", {{address, counting(length, 3)}}});
    return writeDfu(model);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kivo_dfu_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // 1500 bytes run into the second 1 KiB sector of the simulated flash and are no multiple of
    // the device's 256-byte transfer size: 5 * 256 + 220.
    const std::vector<std::uint8_t> flashFile = deviceFile(0, 0x08000000, 1500);
    // Two runs with a gap: the first ends before 0x08000028, the second covers 0x0800FFF0 to
    // 0x0801000F and so crosses a 64 KiB boundary, which the 16-bit address of a HEX record cannot
    // span.
    const std::string hex = kivo::fuzz::writeIntelHex({{0x08000000, counting(40, 1)}, {0x0800FFF0, counting(32, 2)}});
    const std::string plainHex = kivo::fuzz::writeIntelHex({{0x08000000, counting(80, 9)}});
    const std::vector<std::uint8_t> plainFile = writePlainDfu({0x1209, 0x0002, 0xFFFF, SharedBytes(counting(200, 1))});
    // One corpus input: the target splits it at the first NUL, takes the part before as arguments
    // and stores the rest as the file `in`.
    struct Seed {
        const char* name;
        std::string args; // one per line
        std::vector<std::uint8_t> file;
    };
    // No argument may hold a '/', or the target skips the input. The simulated flash ends at
    // 0x08002000, so read_outside asks for 256 bytes too many (0x08001F00 + 0x200 = 0x08002100).
    // make_overlap places 32 bytes at 0x0 and again at 0x10, so 16 addresses are claimed twice.
    const std::vector<Seed> seeds = {
        {"info", "info\nin", flashFile},
        {"info_json", "info\nin\n--json", writeDfu({0xFFFF, 0xFFFF, 0xFFFF, {{1, "n", {{0x10, counting(9, 0)}}}}})},
        {"make_raw", "make\nout.dfu\n--vid\n0x1209\n--pid\n0x0001\n--alt\n0\n--name\nFlash\nin@0x08000000",
         counting(300, 5)},
        {"make_hex", "make\nout.dfu\n--alt\n0\nin\n--alt\n1\nin", {hex.begin(), hex.end()}},
        {"make_overlap", "make\nout.dfu\n--alt\n0\nin@0x0\nin@0x10", counting(32, 0)},
        {"make_over_input", "make\nin\n--alt\n0\nin@0x100", counting(16, 0)},
        {"make_plain_raw", "make\n--plain\nout.dfu\n--vid\n1209\n--pid\n0x0002\nin", counting(500, 7)},
        {"make_plain_hex", "make\nout.dfu\n--plain\nin", {plainHex.begin(), plainHex.end()}},
        {"make_plain_gap", "make\n--plain\nout.dfu\nin", {hex.begin(), hex.end()}},
        {"make_plain_alt", "make\n--plain\nout.dfu\n--alt\n0\nin", counting(16, 0)},
        {"info_plain", "info\nin", plainFile},
        {"info_plain_json", "info\nin\n--json", plainFile},
        {"flash", "flash\nin", flashFile},
        {"flash_json", "flash\nin\n--json", flashFile},
        {"flash_options", "flash\nin\n--alt\n0\n--no-verify\n--force\n--honour-poll-timeout\n--json", flashFile},
        {"flash_option_bytes", "flash\nin\n--alt\n1\n--json", deviceFile(1, 0x1FFFC000, 16)},
        {"flash_outside", "flash\nin\n--json", deviceFile(0, 0x08001800, 8192)},
        {"read", "read\nout.bin\n--address\n0x08000000\n--length\n1024\n--json", {}},
        {"read_outside", "read\nout.bin\n--address\n0x08001F00\n--length\n0x200", {}},
        {"list", "list\n--json", {}},
        {"detach", "detach\n--wait\n1", {}},
        {"unknown_option", "flash\nin\n--speed\n9", flashFile},
        {"no_command", "", {}},
        // Through the table: make's groups with --name after "--" and
        // "--opt=value", a group given twice, --help and --version.
        {"make_groups", "make\nout.dfu\n--alt\n1\nin@0x1000\n--alt=0\n--name\n--\n-n\nin@0x08000000", counting(64, 3)},
        {"make_alternate_twice", "make\nout.dfu\n--alt\n0\nin@0x0\n--alt\n0\nin@0x100", counting(16, 0)},
        {"flash_help", "flash\n--help", {}},
        {"program_help", "--help", {}},
        {"program_version", "--version", {}},
    };
    for (const Seed& seed : seeds) {
        // Names must differ, since a repeated one would replace the earlier file. Binary mode
        // keeps each line end the single '\n' the target splits at.
        std::ofstream out(dir / (std::string(seed.name) + ".bin"), std::ios::binary);
        // The NUL is written even when both parts are empty, so no_command is a file of one zero
        // byte.
        out << seed.args << '\0';
        out.write(reinterpret_cast<const char*>(seed.file.data()), static_cast<std::streamsize>(seed.file.size()));
    }
    return 0;
}

// Writes the seed corpus of the .dfu reader fuzz target: valid files from
// the writer, the same files cut or changed at their structures, and a few
// memory-layout strings.
//   dfu_reader_seeds OUT_DIR
#include "dfulib/dfu_container.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

using namespace kivo::dfu;

namespace {

std::vector<std::uint8_t> bytesCountingFrom(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

std::vector<DfuFileModel> models()
{
    DfuFileModel two;
    two.vendor = 0x1209;
    two.targets.push_back(
        {0, "Flash", {{0x00000000, bytesCountingFrom(300, 1)}, {0x00010000, bytesCountingFrom(40, 7)}}});
    two.targets.push_back({1, "", {{0x00000000, bytesCountingFrom(16, 3)}}});
    DfuFileModel none;
    DfuFileModel empty;
    empty.targets.push_back({0, "empty", {{0x400, {}}}});
    DfuFileModel erased;
    erased.targets.push_back({0, std::string(255, 'n'), {{0x0, std::vector<std::uint8_t>(2048, 0xFF)}}});
    DfuFileModel sameAlternate;
    sameAlternate.targets.push_back({0, "a", {{0x100, bytesCountingFrom(8, 0)}}});
    sameAlternate.targets.push_back({0, "b", {{0x100, bytesCountingFrom(8, 9)}}});
    return {two, none, empty, erased, sameAlternate};
}

void save(const std::filesystem::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dfu_reader_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int index = 0;
    for (const DfuFileModel& model : models()) {
        const std::vector<std::uint8_t> valid = writeDfu(model);
        const std::string base = "model" + std::to_string(index++);
        save(dir, base + ".dfu", valid);
        // Cuts inside the prefix, the first target prefix and the first
        // element, each with the suffix put back and sealed.
        for (std::size_t cut : {std::size_t{7}, kDfuPrefixSize + 100, kDfuPrefixSize + kDfuTargetPrefixSize + 4}) {
            if (cut >= valid.size() - kDfuSuffixSize)
                continue;
            std::vector<std::uint8_t> bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
            bytes.insert(bytes.end(), valid.end() - kDfuSuffixSize, valid.end());
            resealDfu(bytes);
            save(dir, base + "_cut" + std::to_string(cut) + ".dfu", bytes);
        }
        std::vector<std::uint8_t> moreTargets = valid;
        moreTargets[10] = 0xFF;
        resealDfu(moreTargets);
        save(dir, base + "_targets255.dfu", moreTargets);
    }
    for (const char* layout : {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                               "@Option Bytes  /0x1FFFC000/01*016 e", "@Two/0x0/2*1Ka/0x10000/1*1Mg,3*512 c"}) {
        const std::string text = layout;
        save(dir, "layout" + std::to_string(index++) + ".txt", {text.begin(), text.end()});
    }
    // Plain DFU files: a one-byte image, an image with ids, an image that
    // starts like a container, and the same files with a suffix field changed.
    const std::vector<std::uint8_t> containerLike = writeDfu(models()[0]);
    const std::vector<PlainDfuFile> plainFiles = {
        {0xFFFF, 0xFFFF, 0xFFFF, SharedBytes(bytesCountingFrom(1, 9))},
        {0x1209, 0x0002, 0x0100, SharedBytes(bytesCountingFrom(700, 4))},
        {0xFFFF, 0xFFFF, 0xFFFF,
         SharedBytes(std::vector<std::uint8_t>(containerLike.begin(), containerLike.end() - kDfuSuffixSize))},
    };
    for (std::size_t i = 0; i < plainFiles.size(); ++i) {
        const std::vector<std::uint8_t> valid = writePlainDfu(plainFiles[i]);
        const std::string base = "plain" + std::to_string(i);
        save(dir, base + ".dfu", valid);
        // bcdDFU 0x0110 (a device's version, not a file's) and bLength 17.
        for (const auto& [offset, value, name] : {std::tuple{std::size_t{10}, std::uint8_t{0x10}, "_bcd0110"},
                                                  std::tuple{std::size_t{5}, std::uint8_t{17}, "_length17"}}) {
            std::vector<std::uint8_t> changed = valid;
            changed[changed.size() - offset] = value;
            resealDfu(changed);
            save(dir, base + name + ".dfu", changed);
        }
    }
    return 0;
}

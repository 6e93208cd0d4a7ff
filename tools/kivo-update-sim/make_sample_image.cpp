// Writes the raw image of the demo firmware: SIZE bytes that look like a
// small program (a table of entry addresses, then code-like bytes) and are
// the same on every build.
//
//   kivo-sample-image OUT.bin SIZE BASE
//
// BASE is the address the image is meant for; the entry addresses point into it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kivo-sample-image OUT.bin SIZE BASE\n");
        return 2;
    }
    const unsigned long size = std::strtoul(argv[2], nullptr, 0);
    const unsigned long base = std::strtoul(argv[3], nullptr, 0);
    constexpr unsigned long kMaxSize = 16ul * 1024 * 1024;
    constexpr unsigned long kTableEntries = 64;
    if (size < kTableEntries * 4 || size > kMaxSize || size % 4 != 0) {
        std::fprintf(stderr, "kivo-sample-image: SIZE must be a multiple of 4 from 256 to 16 MiB\n");
        return 2;
    }

    std::vector<std::uint8_t> image(size);
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put32(0, 0x20020000u); // a stack top in RAM
    for (unsigned long i = 1; i < kTableEntries; ++i)
        put32(i * 4, static_cast<std::uint32_t>(base + kTableEntries * 4 + i * 16) | 1u);
    // xorshift32: varied bytes without long runs of the erased value.
    std::uint32_t state = 0x4B49564Fu;
    for (unsigned long at = kTableEntries * 4; at < size; ++at) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[at] = static_cast<std::uint8_t>(state);
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "kivo-sample-image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

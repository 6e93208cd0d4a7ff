// Small builders shared by the file-library tests.
#pragma once

#include "dfulib/dfu_container.h"
#include "drive/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::dfu::test {

// `length` bytes counting up from `seed`, so misplaced bytes show.
inline std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Two targets: alternate 0 with two elements, alternate 1 with one.
inline DfuFileModel twoTargetModel()
{
    DfuFileModel model;
    model.vendor = 0x1209;
    model.product = 0x0001;
    model.device = 0x0200;
    model.targets.push_back({0, "Main", {{0x00010000, pattern(40)}, {0x00020000, pattern(12, 9)}}});
    model.targets.push_back({1, "", {{0x40000000, pattern(5, 3)}}});
    return model;
}

// A file under the test's temporary folder, removed by the fixture's owner
// only at process end (names are unique per test).
inline std::string writeTempFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kivo_dfufile_tests";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    drive::writeBytes(path, bytes);
    return path;
}

} // namespace kivo::dfu::test

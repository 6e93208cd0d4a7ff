// Files the drivers of the program make: temporary folders and .dfu files.
// Shared by the tests, kivo-update-sim and the benchmarks.
#pragma once

#include "dfulib/dfu_container.h"
#include "os/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::drive {

// A new folder under the system's temporary folder, named `prefix`-XXXXXX,
// removed with everything in it when the owner goes (os::TemporaryFolder).
// The constructor throws std::runtime_error when the folder cannot be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "kivo-test") : m_folder(prefix + "-") {}

    // Its UTF-8 name, '/' between folders on every system.
    const std::string& path() const { return m_folder.path(); }
    // The path of `name` inside the folder.
    std::string file(const std::string& name) const { return path() + "/" + name; }

private:
    os::TemporaryFolder m_folder;
};

// Writes `bytes` to `path`, replacing what was there. Throws
// std::runtime_error when the file cannot be written whole.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes `model` as a .dfu file at `path` and returns the path. Throws as
// writeBytes does, and std::invalid_argument for a model no .dfu file can hold.
std::string writeDfuFile(const std::string& path, const dfu::DfuFileModel& model);

// One target (alternate setting) with one element per data block.
dfu::DfuTarget makeTarget(std::uint8_t alternate, std::vector<dfu::DataBlock> elements);

// `length` bytes of a pattern that differs from address to address and
// between seeds, at `address`.
dfu::DataBlock makeBlock(std::uint32_t address, std::uint32_t length, std::uint8_t seed = 1);

// `length` bytes that look like firmware (a linear congruential sequence
// from `seed`): no runs of erased bytes, so every block is programmed.
std::vector<std::uint8_t> pseudoRandomBytes(std::size_t length, std::uint32_t seed);

} // namespace kivo::drive

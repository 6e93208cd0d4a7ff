// kivo-dfu's one writer of output files (make's .dfu, read's OUT.bin): the
// output holds the new bytes, or it is as it was and nothing is left beside it.
#include "file_output.h"

#include "drive/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kivo::dfutool::test {
namespace {

const std::vector<std::uint8_t> kOld{'o', 'l', 'd'};
const std::vector<std::uint8_t> kNew = drive::pseudoRandomBytes(3 << 20, 5); // more than one write piece

struct WriteCase {
    const char* name;
    const char* output; // inside the test's folder
    bool outputExists;  // holds kOld before the write
    bool stopped;       // a stop signal came before the write
    WriteResult result;
    const char* because; // in *why ("" for none)
};

class WriteFileAtomically : public ::testing::TestWithParam<WriteCase> {};

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::uint8_t> contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(WriteFileAtomically, LeavesTheNewFileOrTheFolderAsItWas)
{
    const WriteCase& c = GetParam();
    drive::TempFolder folder("kivo-file-output");
    std::filesystem::create_directory(folder.file("taken"));
    const std::string output = folder.file(c.output);
    if (c.outputExists)
        drive::writeBytes(output, kOld);
    const std::vector<std::string> before = namesIn(folder.path());
    const std::atomic<bool> stop{c.stopped};

    std::string why;
    EXPECT_EQ(writeFileAtomically(output, kNew, stop, &why), c.result) << why;

    EXPECT_NE(why.find(c.because), std::string::npos) << why;
    if (c.result == WriteResult::Written) {
        EXPECT_EQ(contentsOf(output), kNew);
        std::vector<std::string> after = before;
        if (!c.outputExists)
            after.push_back(c.output);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(namesIn(folder.path()), after) << "no temporary file is left";
    } else {
        EXPECT_EQ(namesIn(folder.path()), before) << "nothing new in the folder";
        if (c.outputExists) {
            EXPECT_EQ(contentsOf(output), kOld);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileAtomically,
    ::testing::Values(WriteCase{"NewFile", "app.dfu", false, false, WriteResult::Written, ""},
                      WriteCase{"ReplacesAnOldFile", "app.dfu", true, false, WriteResult::Written, ""},
                      WriteCase{"Stopped", "app.dfu", true, true, WriteResult::Stopped, ""},
                      WriteCase{"OutputIsAFolder", "taken", false, false, WriteResult::Failed,
                                "cannot be put in place"},
                      WriteCase{"FolderMissing", "missing/app.dfu", false, false, WriteResult::Failed,
                                "cannot be created (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::dfutool::test

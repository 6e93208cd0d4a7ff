// kivo-dfu's one writer of output files (make's .dfu, read's OUT.bin): the
// output holds the new bytes, or it is as it was and nothing is left beside
// it; and only what the user pointed at changes ("-", FIFOs, device nodes,
// symbolic links).
#include "file_output.h"

#include "drive/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>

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

// What an output is before and after it is written.
std::string kindOf(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    switch (status.type()) {
    case std::filesystem::file_type::symlink: return "link to " + std::filesystem::read_symlink(path, error).string();
    case std::filesystem::file_type::fifo: return "fifo";
    case std::filesystem::file_type::character: {
#ifdef _WIN32
        return "character device";
#else
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return "character device " + std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev));
#endif
    }
    case std::filesystem::file_type::directory: return "folder";
    case std::filesystem::file_type::not_found: return "missing";
    default: return "file";
    }
}

// The outputs a case arranges that not every system can make (Windows has
// no FIFOs or device nodes in its file system, and may refuse symbolic
// links): "" where it cannot, and the case is skipped.

// A FIFO named `name` in `folder`.
std::string fifo(const drive::TempFolder& folder, const char* name)
{
#ifdef _WIN32
    (void)folder;
    (void)name;
    return {};
#else
    return ::mkfifo(folder.file(name).c_str(), 0600) == 0 ? folder.file(name) : std::string();
#endif
}

// A character device like the system's null (1,3) or full (1,7) in `folder`;
// the system's own node where this user may not make one (it cannot replace
// that one either); empty when neither is possible.
std::string deviceNode(const drive::TempFolder& folder, const char* name, unsigned minorNumber)
{
#ifdef _WIN32
    (void)folder;
    (void)name;
    (void)minorNumber;
    return {};
#else
    const std::string node = folder.file(name);
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minorNumber)) == 0)
        return node;
    if (::geteuid() != 0)
        return minorNumber == 3 ? "/dev/null" : "/dev/full";
    return {};
#endif
}

// `link` in `folder`, a symbolic link to `target`; false where none can be made.
bool linked(const drive::TempFolder& folder, const char* target, const char* link)
{
    std::error_code error;
    std::filesystem::create_symlink(target, folder.file(link), error);
    return !error;
}

struct OutputCase {
    const char* name;
    // Makes the output in the folder; returns its path ("" to skip the case).
    std::function<std::string(const drive::TempFolder&)> arrange;
    WriteResult result;
    const char* because;  // in *why ("" for none)
    const char* kindThen; // kindOf(output) afterwards; null: the same as before
    const char* holder;   // the file that holds the bytes afterwards (in the folder), "" for none
};

class WriteOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(WriteOutput, ChangesOnlyWhatTheOutputNames)
{
    const OutputCase& c = GetParam();
    drive::TempFolder folder("kivo-file-output");
    const std::string output = c.arrange(folder);
    if (output.empty())
        GTEST_SKIP() << "this system cannot make such an output here";
    const std::string before = kindOf(output);
    const std::vector<std::string> namesBefore = namesIn(folder.path());
    // A FIFO's reader, as a pipeline has one.
    std::future<std::vector<std::uint8_t>> reader;
    if (before == "fifo")
        reader = std::async(std::launch::async, [&] { return contentsOf(output); });
    std::ostringstream standardOutput;
    const std::atomic<bool> stop{false};

    std::string why;
    EXPECT_TRUE(canWriteOutput(output, &why) || c.result == WriteResult::Failed) << why;
    why.clear();
    EXPECT_EQ(writeOutput(output, kNew, standardOutput, stop, &why), c.result) << why;

    EXPECT_NE(why.find(c.because), std::string::npos) << why;
    EXPECT_EQ(kindOf(output), c.kindThen ? c.kindThen : before);
    if (reader.valid()) {
        EXPECT_EQ(reader.get(), kNew);
    }
    if (*c.holder) {
        EXPECT_EQ(contentsOf(folder.file(c.holder)), kNew);
    }
    if (isStandardOutput(output)) {
        EXPECT_EQ(standardOutput.str(), std::string(kNew.begin(), kNew.end()));
    } else {
        EXPECT_EQ(standardOutput.str(), "");
    }
    std::vector<std::string> namesAfter = namesIn(folder.path());
    std::erase_if(namesAfter, [&](const std::string& name) {
        return std::find(namesBefore.begin(), namesBefore.end(), name) == namesBefore.end() && name == c.holder;
    });
    EXPECT_EQ(namesAfter, namesBefore) << "nothing else new in the folder, no temporary file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOutput,
    ::testing::Values(
        OutputCase{"StandardOutput", [](const drive::TempFolder&) { return std::string("-"); }, WriteResult::Written,
                   "", nullptr, ""},
        OutputCase{"Fifo", [](const drive::TempFolder& folder) { return fifo(folder, "pipe"); }, WriteResult::Written,
                   "", nullptr, ""},
        OutputCase{"NullDevice", [](const drive::TempFolder& folder) { return deviceNode(folder, "null", 3); },
                   WriteResult::Written, "", nullptr, ""},
        OutputCase{"FullDevice", [](const drive::TempFolder& folder) { return deviceNode(folder, "full", 7); },
                   WriteResult::Failed, "write failed (No space left on device)", nullptr, ""},
        OutputCase{"SymbolicLink",
                   [](const drive::TempFolder& folder) {
                       drive::writeBytes(folder.file("target.bin"), kOld);
                       return linked(folder, "target.bin", "link.bin") ? folder.file("link.bin") : std::string();
                   },
                   WriteResult::Written, "", nullptr, "target.bin"},
        OutputCase{"LinkToALinkInAnotherFolder",
                   [](const drive::TempFolder& folder) {
                       std::filesystem::create_directory(folder.file("sub"));
                       drive::writeBytes(folder.file("sub/target.bin"), kOld);
                       return linked(folder, "target.bin", "sub/inner.bin") &&
                                      linked(folder, "sub/inner.bin", "link.bin")
                                  ? folder.file("link.bin")
                                  : std::string();
                   },
                   WriteResult::Written, "", nullptr, "sub/target.bin"},
        OutputCase{"LinkToAFileNotThereYet",
                   [](const drive::TempFolder& folder) {
                       return linked(folder, "new.bin", "link.bin") ? folder.file("link.bin") : std::string();
                   },
                   WriteResult::Written, "", nullptr, "new.bin"},
        OutputCase{"LinkToItself",
                   [](const drive::TempFolder& folder) {
                       return linked(folder, "link.bin", "link.bin") ? folder.file("link.bin") : std::string();
                   },
                   WriteResult::Failed, "cannot be put in place (Too many levels of symbolic links)", nullptr, ""},
        OutputCase{"LinkToAFolder",
                   [](const drive::TempFolder& folder) {
                       std::filesystem::create_directory(folder.file("sub"));
                       return linked(folder, "sub", "link") ? folder.file("link") : std::string();
                   },
                   WriteResult::Failed, "cannot be put in place (Is a directory)", nullptr, ""},
        OutputCase{"Folder",
                   [](const drive::TempFolder& folder) {
                       std::filesystem::create_directory(folder.file("sub"));
                       return folder.file("sub");
                   },
                   WriteResult::Failed, "cannot be put in place (Is a directory)", nullptr, ""},
        OutputCase{"RegularFile",
                   [](const drive::TempFolder& folder) {
                       drive::writeBytes(folder.file("out.bin"), kOld);
                       return folder.file("out.bin");
                   },
                   WriteResult::Written, "", nullptr, "out.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop signal while a FIFO waits for its reader ends the wait; nothing is
// written and the FIFO stays.
TEST(WriteOutputToAFifo, AStopEndsTheWaitForAReader)
{
    drive::TempFolder folder("kivo-file-output");
    const std::string pipe = fifo(folder, "pipe");
    if (pipe.empty())
        GTEST_SKIP() << "this system has no FIFOs";
    const std::atomic<bool> stop{true};
    std::ostringstream unused;
    std::string why;
    EXPECT_EQ(writeOutput(pipe, kNew, unused, stop, &why), WriteResult::Stopped) << why;
    EXPECT_EQ(kindOf(pipe), "fifo");
}

} // namespace
} // namespace kivo::dfutool::test

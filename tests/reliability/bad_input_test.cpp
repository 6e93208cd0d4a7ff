// Bad input from devices and people: strings, names and paths of every
// length up to and past the buffers they go through, file names with
// spaces, non-ASCII bytes and shell metacharacters, a folder of thousands of
// files and a file larger than the device's memory. Each gets the system's
// behaviour or a clear message; the sanitizer build checks that nothing is
// read or written past a buffer on the way.

#include "update_checks.h"

#include "drive/files.h"
#include "update/update_texts.h"
#include "usb/interface_path.h"

#include <QListWidget>
#include <QSignalBlocker>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kivo::test {
namespace {

namespace texts = update_texts;
using Texts = std::vector<std::string>;

std::string repeatedPattern(std::size_t length, char first)
{
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(first + i % 26);
    return text;
}

bool memoryUntouched(DialogRig& rig)
{
    const std::vector<std::uint8_t> memory = rig.device().readMemory(kFlashStart, 0x8000);
    return std::all_of(memory.begin(), memory.end(), [](std::uint8_t b) { return b == 0x00; });
}

// String descriptor 4 of every length up to and past the 20-byte buffer it
// is read into: the name is its first 19 characters.
class DeviceNameTest : public ::testing::TestWithParam<int> {};

TEST_P(DeviceNameTest, TheNameIsTheStringCutToItsBuffer)
{
    const std::string name = repeatedPattern(static_cast<std::size_t>(GetParam()), 'A');
    RigOptions options;
    options.config.name = name;
    DialogRig rig(options);
    rig.start();
    EXPECT_EQ(rig.dialog().deviceName(), name.substr(0, 19));
    EXPECT_EQ(rig.deviceLabel(), name.substr(0, 19));
    EXPECT_TRUE(rig.browseEnabled());
}

INSTANTIATE_TEST_SUITE_P(Lengths0To40, DeviceNameTest, ::testing::Range(0, 41));

// The system's device description goes through a 253-byte buffer: up to 252
// characters it is taken, longer ones are never stored.
class DescriptionTest : public ::testing::TestWithParam<int> {};

TEST_P(DescriptionTest, OnlyDescriptionsThatFitAreStored)
{
    const std::string description = repeatedPattern(static_cast<std::size_t>(GetParam()), 'a');
    RigOptions options;
    options.description = description;
    DialogRig rig(options);
    rig.start();
    if (description.size() <= 252) {
        EXPECT_EQ(rig.dialog().deviceDescription(), description);
    } else {
        EXPECT_NE(rig.dialog().deviceDescription(), description);
        EXPECT_LE(rig.dialog().deviceDescription().size(), 252u);
    }
}

INSTANTIATE_TEST_SUITE_P(AroundTheBuffer, DescriptionTest, ::testing::Values(0, 1, 251, 252, 253, 254, 1000));

// An interface path of any length reaches the 260-byte path field of the
// launch record; none can be opened here, so every launch is refused, and
// nothing is written past the field or erased.
class DevicePathTest : public ::testing::TestWithParam<int> {};

TEST_P(DevicePathTest, ALaunchOnAnyPathLengthIsRefusedCleanly)
{
    const dfu::DfuTarget firmware = twoElementFirmware();
    SelectedFirmware s(firmware);
    const std::string guid = usb::kDfuModeGuidText;
    const std::string path = repeatedPattern(static_cast<std::size_t>(GetParam()) - guid.size(), 'a') + guid;
    s.rig.devices().setPresent(std::vector<platform::InterfaceEntry>{{path, false, std::string("KIVO DFU device")}});
    s.rig.dialog().RefreshDevices();
    ASSERT_EQ(s.rig.dialog().devicePath().size(), path.size());

    const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
    EXPECT_FALSE(end.claimedSuccess);
    EXPECT_EQ(s.rig.dialog().statusText(), texts::kLaunchError);
    EXPECT_TRUE(memoryUntouched(s.rig));
}

INSTANTIATE_TEST_SUITE_P(AroundTheField, DevicePathTest, ::testing::Values(100, 258, 259, 260, 261, 600));

// File names as people and tools make them: each one is found, selected,
// programmed and verified like any other.
struct FileNameCase {
    const char* name;
    std::string file;
};

void PrintTo(const FileNameCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileNameTest : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(FileNameTest, UpdatesLikeAnyOtherFile)
{
    const dfu::DfuTarget firmware = twoElementFirmware();
    DialogRig rig;
    rig.device().fillMemory(0x00);
    dfu::DfuFileModel model;
    model.targets = {firmware};
    rig.writeFirmware(GetParam().file, model);
    rig.start();
    // The only entry is selected by its place: the list shows names in the
    // display's character set, which for bytes that are not UTF-8 is not the
    // name itself.
    rig.chooser().setAnswer(rig.folder());
    rig.dialog().OnBrowse();
    QListWidget* list = rig.dialog().fileList();
    ASSERT_TRUE(list != nullptr);
    ASSERT_EQ(list->count(), 1);
    {
        const QSignalBlocker blocker(list);
        list->setCurrentRow(0);
    }
    rig.dialog().OnFileSelected();
    ASSERT_TRUE(rig.takeBoxes().empty());
    EXPECT_EQ(rig.dialog().filePath(), rig.folder() + "/" + GetParam().file);

    const UpdateEnd end = runCheckedUpdate(rig, firmware);
    EXPECT_EQ(end.boxes, Texts{texts::kVerifySuccessful});
    EXPECT_TRUE(end.deviceHoldsFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileNameTest,
    ::testing::Values(FileNameCase{"Spaces", "KIVO100 new app  v2 .dfu"},
                      FileNameCase{"Utf8", "KIVO100_\xC3\xA9t\xC3\xA9_\xE2\x82\xAC.dfu"},
                      FileNameCase{"BytesThatAreNotUtf8", "KIVO100_\xE9\xFF\x80.dfu"},
                      FileNameCase{"ShellMetacharacters", "KIVO100_$(touch x);`id`|&<>'\"*?[]!#~%.dfu"},
                      FileNameCase{"Backslash", "KIVO100_a\\b.dfu"},
                      FileNameCase{"LongestName", "KIVO100_" + std::string(255 - 8 - 4, 'n') + ".dfu"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list entry longer than the 255 bytes the selection can take is refused
// with the file-format box, never cut into another file's name.
TEST(BadInputTest, AnEntryPastItsBufferIsRefused)
{
    for (std::size_t length : {256u, 300u, 4096u}) {
        SCOPED_TRACE(length);
        DialogRig rig;
        const std::string entry = "KIVO100_" + std::string(length - 12, 'e') + ".dfu";
        rig.listEntry(entry);
        rig.start();
        ASSERT_TRUE(rig.browseAndSelect(entry));
        EXPECT_EQ(rig.takeBoxes(), Texts{"Bad file format"});
        EXPECT_TRUE(rig.dialog().filePath().empty());
    }
}

// Chosen folders up to the 259 characters of the path buffer are searched;
// a longer one is refused as the system's chooser would.
TEST(BadInputTest, FolderPathsAroundThePathLimit)
{
    for (std::size_t length : {258u, 259u, 260u, 261u}) {
        SCOPED_TRACE(length);
        const dfu::DfuTarget firmware = twoElementFirmware();
        DialogRig rig;
        std::string folder = rig.folder();
        ASSERT_LT(folder.size() + 2, length);
        while (folder.size() < length) {
            const std::size_t part = std::min<std::size_t>(100, length - folder.size() - 1);
            folder += "/" + std::string(part, 'f');
        }
        ASSERT_EQ(folder.size(), length);
        std::filesystem::create_directories(folder);
        dfu::DfuFileModel model;
        model.targets = {firmware};
        drive::writeDfuFile(folder + "/" + kFirmwareFile, model);
        rig.search().setFolder(folder, {kFirmwareFile});
        rig.start();
        const bool selected = rig.browseAndSelect(kFirmwareFile, folder);
        EXPECT_EQ(selected, length <= 259);
        if (selected) {
            EXPECT_EQ(runCheckedUpdate(rig, firmware).boxes, Texts{texts::kVerifySuccessful});
        }
        EXPECT_TRUE(rig.takeBoxes().empty());
    }
}

TEST(BadInputTest, AFolderOfThousandsOfFiles)
{
    const dfu::DfuTarget firmware = twoElementFirmware();
    DialogRig rig;
    rig.device().fillMemory(0x00);
    constexpr int kOthers = 3000;
    for (int i = 0; i < kOthers; ++i) {
        const std::string name = "KIVO100_old_" + std::to_string(i) + ".dfu";
        std::ofstream(rig.folder() + "/" + name) << "not firmware";
        rig.listEntry(name);
    }
    dfu::DfuFileModel model;
    model.targets = {firmware};
    rig.writeFirmware(kFirmwareFile, model);
    rig.start();
    ASSERT_TRUE(rig.browseAndSelect(kFirmwareFile));
    EXPECT_EQ(rig.listedEntries().size(), kOthers + 1u);

    EXPECT_EQ(runCheckedUpdate(rig, firmware).boxes, Texts{texts::kVerifySuccessful});
}

// Data the device has no memory for: the launch is refused before anything
// is erased, and the user is told why.
struct TooLargeCase {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
};

class TooLargeTest : public ::testing::TestWithParam<TooLargeCase> {};

TEST_P(TooLargeTest, NothingIsErasedAndTheUserIsTold)
{
    const TooLargeCase& c = GetParam();
    const dfu::DfuTarget firmware = makeTarget(0, {makeBlock(c.address, c.length, 9)});
    SelectedFirmware s(firmware);

    const UpdateEnd end = runCheckedUpdate(s.rig, firmware);
    EXPECT_FALSE(end.claimedSuccess);
    EXPECT_EQ(end.boxes, Texts{std::string(texts::kLaunchError) + texts::kOutsideMemory});
    EXPECT_TRUE(memoryUntouched(s.rig));
}

INSTANTIATE_TEST_SUITE_P(Files, TooLargeTest,
                         ::testing::Values(TooLargeCase{"OneByteMoreThanTheFlash", kFlashStart, kFlashSize + 1},
                                           TooLargeCase{"RunsPastTheEnd", kFlashStart + kFlashSize - 100, 200},
                                           TooLargeCase{"BelowTheFlash", kFlashStart - 16, 32},
                                           TooLargeCase{"FarAway", 0x20000000, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

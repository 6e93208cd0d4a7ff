// Browse (the folder and the list of the device's files) and the check of
// the selected file.

#include "dialog_rig.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace kivo::test {
namespace {

using Texts = std::vector<std::string>;
using Names = std::vector<std::string>;

// Compared as a whole with what the chooser recorded, so the space before the colon counts.
constexpr const char* kTitle = "Please select a folder for storing received files :";

// A model with one target, for the tests where the file only has to be acceptable. The cases with
// several images and with a broken checksum start from it as well.
dfu::DfuFileModel oneImage()
{
    dfu::DfuFileModel model;
    model.targets.push_back(makeTarget(0, {makeBlock(kFlashStart, 64)}));
    return model;
}

// A folder holding these files (all real .dfu files), browsed once the
// device named `deviceName` has been checked.
struct BrowseCase {
    const char* name;
    std::string deviceName;
    Names files;
    // Order counts, because the lists are compared entry by entry: KIVO100_b.dfu is written before
    // KIVO100_a.dfu and must still be listed after it.
    Names listed;
};

class BrowseTest : public ::testing::TestWithParam<BrowseCase> {};

TEST_P(BrowseTest, ListsTheDevicesFilesOnly)
{
    const BrowseCase& c = GetParam();
    RigOptions options;
    options.config.name = c.deviceName;
    DialogRig rig(options);
    for (const auto& file : c.files)
        rig.writeFirmware(file, oneImage());
    rig.start();
    // An earlier browse chose another folder with a file for the device.
    rig.search().setFolder("/earlier", {c.deviceName + "_earlier.dfu"});
    // The first browse moves the dialog to /earlier. Without it, a folder that was kept could not
    // be told from one that was never set.
    rig.chooser().setAnswer(std::string("/earlier"));
    rig.dialog().OnBrowse();
    ASSERT_EQ(rig.dialog().folder(), "/earlier");
    rig.chooser().setAnswer(rig.folder());

    rig.dialog().OnBrowse();

    EXPECT_EQ(rig.chooser().titles(), (Names{kTitle, kTitle}));
    EXPECT_EQ(rig.search().patterns(),
              (Names{"/earlier/" + c.deviceName + "*.dfu", rig.folder() + "/" + c.deviceName + "*.dfu"}));
    EXPECT_EQ(rig.listedEntries(), c.listed);
    // The new folder is taken over only when the search finds something in it. In the NoneMatch
    // case the second browse lists nothing and the dialog stays at /earlier.
    EXPECT_EQ(rig.dialog().folder(), c.listed.empty() ? "/earlier" : rig.folder());
    EXPECT_TRUE(rig.takeBoxes().empty());
}

// In the first case OTHER.dfu fails on the prefix and KIVO100.bin on the extension. In the last,
// the entry keeps the spelling it has on disk, although it differs in case from the pattern.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowseTest,
    ::testing::Values(BrowseCase{"Matches",
                                 "KIVO100",
                                 {"KIVO100_b.dfu", "OTHER.dfu", "KIVO100_a.dfu", "KIVO100.bin"},
                                 {"KIVO100_a.dfu", "KIVO100_b.dfu"}},
                      BrowseCase{"NoneMatch", "KIVO100", {"OTHER.dfu"}, {}},
                      BrowseCase{"EmptyNameListsEveryDfuFile", "", {"b.dfu", "a.dfu", "c.txt"}, {"a.dfu", "b.dfu"}},
                      BrowseCase{"LetterCaseIgnored", "KIVO100", {"kivo100_x.DFU"}, {"kivo100_x.DFU"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrowseListTest, ANewFolderWithoutMatchesEmptiesTheList)
{
    DialogRig rig;
    rig.writeFirmware("KIVO100.dfu", oneImage());
    rig.start();
    ASSERT_TRUE(rig.browseAndSelect("KIVO100.dfu"));
    TempFolder empty;

    rig.chooser().setAnswer(empty.path());
    rig.dialog().OnBrowse();

    EXPECT_TRUE(rig.listedEntries().empty());
    // List and folder part ways here: the entries of the old folder are gone, yet the folder is
    // still the one where a match was last found.
    EXPECT_EQ(rig.dialog().folder(), rig.folder());
}

// Cancel, a path the program cannot take and a device name that would point
// the search elsewhere, or widen it, leave everything as it was. Such a name
// is never used as a search pattern.
struct NoChangeCase {
    const char* name;
    // No value means the chooser was cancelled. An empty string is an answer that holds no path,
    // and is tried as a case of its own.
    std::optional<std::string> answer;
    std::string deviceName;
    // Selects the expected list: KIVO100.dfu stays listed while the name is still KIVO100, and the
    // list is empty for a name that cannot be searched for. Folder and number of searches are the
    // same either way.
    bool nameUnfitForSearch = false;
};

class BrowseNoChangeTest : public ::testing::TestWithParam<NoChangeCase> {};

TEST_P(BrowseNoChangeTest, TheFolderStaysAndNoOtherFolderIsSearched)
{
    const NoChangeCase& c = GetParam();
    RigOptions options;
    options.config.name = "KIVO100";
    DialogRig rig(options);
    rig.writeFirmware("KIVO100.dfu", oneImage());
    rig.start();
    ASSERT_TRUE(rig.browseAndSelect("KIVO100.dfu"));
    // The board is swapped for one whose name is the case's.
    sim::SimConfig renamed = options.config;
    renamed.name = c.deviceName;
    rig.replaceDevice(renamed);
    rig.tick();
    // The tick must have brought the new name into the dialog, or the browse below would still run
    // with KIVO100 and prove nothing about the case's name.
    ASSERT_EQ(rig.dialog().deviceName(), c.deviceName);

    rig.chooser().setAnswer(c.answer);
    rig.dialog().OnBrowse();

    if (!c.nameUnfitForSearch)
        EXPECT_EQ(rig.listedEntries(), Names{"KIVO100.dfu"});
    else
        EXPECT_TRUE(rig.listedEntries().empty());
    EXPECT_EQ(rig.dialog().folder(), rig.folder());
    // The single pattern comes from browseAndSelect above. A second one would mean that the
    // refused answer or name had reached the search.
    EXPECT_EQ(rig.search().patterns().size(), 1u);
}

// The long path is one slash and 259 letters, 260 characters in all. The cases with an unfit name
// answer with /tmp, a path that is acceptable in itself, so that only the name can stop the
// search.
INSTANTIATE_TEST_SUITE_P(Cases, BrowseNoChangeTest,
                         ::testing::Values(NoChangeCase{"Cancelled", std::nullopt, "KIVO100"},
                                           NoChangeCase{"EmptyPath", std::string(), "KIVO100"},
                                           NoChangeCase{"PathOf260Characters", "/" + std::string(259, 'p'), "KIVO100"},
                                           NoChangeCase{"NameWithASeparator", std::string("/tmp"), "../../etc/x", true},
                                           NoChangeCase{"NameWithABackslash", std::string("/tmp"), "KIVO\\100", true},
                                           NoChangeCase{"NameWithAWildcard", std::string("/tmp"), "K*", true},
                                           NoChangeCase{"NameWithAControlCharacter", std::string("/tmp"), "KIVO\n100",
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Selecting an entry: the path, the label, the file's check and Update.
struct SelectCase {
    const char* name;
    // Runs before the rig starts. A case that creates its entry without writeFirmware also calls
    // listEntry for it.
    std::function<void(DialogRig&, const std::string&)> makeEntry;
    bool updateEnabled;
    Texts boxes;
};

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, ChecksTheSelectedFile)
{
    const SelectCase& c = GetParam();
    DialogRig rig;
    const std::string entry = "KIVO100_fw.dfu";
    c.makeEntry(rig, entry);
    rig.start();

    ASSERT_TRUE(rig.browseAndSelect(entry));

    // Path and label follow the selection even when the file is refused; only Update and the boxes
    // depend on the check.
    EXPECT_EQ(rig.dialog().filePath(), rig.folder() + "/" + entry);
    EXPECT_EQ(rig.dialog().fileLabel()->text().toStdString(), entry);
    EXPECT_EQ(rig.updateEnabled(), c.updateEnabled);
    EXPECT_EQ(rig.takeBoxes(), c.boxes);
}

// A file without images is well formed but offers nothing to program: Update stays off and no box
// opens, unlike the entries that cannot be read as a DFU file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTest,
    ::testing::Values(
        SelectCase{
            "GoodFile", [](DialogRig& rig, const std::string& e) { rig.writeFirmware(e, oneImage()); }, true, {}},
        SelectCase{"SeveralImages",
                   [](DialogRig& rig, const std::string& e) {
                       dfu::DfuFileModel model = oneImage();
                       model.targets.push_back(makeTarget(1, {makeBlock(0x1FFF0000, 16)}));
                       rig.writeFirmware(e, model);
                   },
                   true,
                   {}},
        SelectCase{"NoImages", [](DialogRig& rig, const std::string& e) { rig.writeFirmware(e, {}); }, false, {}},
        SelectCase{"BrokenCrc",
                   [](DialogRig& rig, const std::string& e) {
                       std::vector<std::uint8_t> bytes = dfu::writeDfu(oneImage());
                       // writeDfu has already computed the checksum, so flipping one bit
                       // afterwards makes the file disagree with it.
                       bytes[20] ^= 0x01;
                       drive::writeBytes(rig.folder() + "/" + e, bytes);
                       rig.listEntry(e);
                   },
                   false,
                   {"Bad file format"}},
        SelectCase{"MatchingSubFolder",
                   [](DialogRig& rig, const std::string& e) {
                       std::filesystem::create_directory(rig.folder() + "/" + e);
                       rig.listEntry(e);
                   },
                   false,
                   {"Bad file format"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectLongEntryTest, AnEntryLongerThan255BytesIsRefusedNotCut)
{
    DialogRig rig;
    const std::string entry = "KIVO100" + std::string(249, 'x') + ".dfu"; // 260 bytes
    // The name has 7 + 249 + 4 = 260 bytes, so the first 255 are KIVO100 and 248 letters x,
    // without the extension. A good file waits under that name, and Update would come on if the
    // entry were cut.
    const std::string cut = entry.substr(0, 255);
    rig.writeFirmware(cut, oneImage()); // what a cut name would open
    rig.listEntry(entry);
    rig.start();

    ASSERT_TRUE(rig.browseAndSelect(entry));

    EXPECT_EQ(rig.takeBoxes(), Texts{"Bad file format"});
    // Unlike a file refused for its content, an entry that is too long leaves no path behind.
    EXPECT_TRUE(rig.dialog().filePath().empty());
    EXPECT_FALSE(rig.updateEnabled());
}

} // namespace
} // namespace kivo::test

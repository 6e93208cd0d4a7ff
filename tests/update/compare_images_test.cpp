// The read-back comparison (the sequence's compareImages: the read-back
// image against the reference, element by element, never past either
// element's data) and the dialog's CompareImages that tells its outcome: any
// difference in data, length or element count is a failed verification. The
// images here belong to the test; in an update the sequence owns them.

#include "dialog_rig.h"

#include <QLabel>

#include "dfulib/dfufile.h"
#include "sequence/compare.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kivo::test {
namespace {

namespace texts = update_texts;
using Texts = std::vector<std::string>;
using Blocks = std::vector<dfu::DataBlock>;

// The test body also compares a case's boxes with this list to decide which label it expects.
const Texts kMatch{texts::kVerifySuccessful};
const Texts kMismatch{texts::kDataNotMatching, texts::kVerifyFail};

// The block comes in by value, so the shared constants below stay unchanged. An offset past the
// data makes at() throw, so a wrong offset cannot pass as an unmodified block.
dfu::DataBlock withByte(dfu::DataBlock block, std::size_t at, std::uint8_t value)
{
    std::vector<std::uint8_t> data = block.data.toVector();
    data.at(at) = value;
    block.data = std::move(data);
    return block;
}

// Only shortens while length is at most the block's size; resize would pad a longer one with zero
// bytes.
dfu::DataBlock cutTo(dfu::DataBlock block, std::size_t length)
{
    std::vector<std::uint8_t> data = block.data.toVector();
    data.resize(length);
    block.data = std::move(data);
    return block;
}

// PrintTo in dialog_rig.h picks up this type through its name member. The boxes are listed in the
// order they must be raised.
struct CompareCase {
    const char* name;
    Blocks readBack;
    Blocks reference;
    Texts boxes;
};

class CompareImagesTest : public ::testing::TestWithParam<CompareCase> {
protected:
    // Image 0 of a file holding `elements` for alternate 0.
    ImageHandle ImageOf(const std::string& name, const Blocks& elements)
    {
        dfu::DfuFileModel model;
        model.targets.push_back(makeTarget(0, elements));
        const std::string path = rig.writeFirmware(name, model);
        DfuFileHandle file = 0;
        std::uint32_t count = 0;
        ImageHandle image = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a handle.
        EXPECT_EQ(DFUFILE_OpenExistingDFUFile(path.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
        EXPECT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, &image), DFU_SUCCESS);
        // The handle is used after its file is closed, so the comparison also relies on images
        // outliving the file they were read from.
        DFUFILE_CloseDFUFile(file);
        return image;
    }

    DialogRig rig;
};

TEST_P(CompareImagesTest, ReportsTheOutcomeAndLeavesBothImagesToTheirOwner)
{
    const CompareCase& c = GetParam();
    rig.start();
    ImageHandle readBack = ImageOf("read.dfu", c.readBack);
    ImageHandle reference = ImageOf("reference.dfu", c.reference);
    // Sets a known label first: a match must replace it, and every other outcome must leave it as
    // it is.
    static_cast<QLabel*>(rig.dialog().control(UpdateDialog::IDC_OPERATION))->setText(texts::kVerify);

    rig.dialog().CompareImages(sequence::compareImages(readBack, reference));

    EXPECT_EQ(rig.takeBoxes(), c.boxes);
    EXPECT_EQ(rig.operationLabel(), c.boxes == kMatch ? texts::kVerifySuccessfulLabel : texts::kVerify);
    // Both handles are checked before the test destroys them, so a comparison or dialog that
    // released either image would fail here.
    EXPECT_TRUE(imageAlive(reference));
    EXPECT_TRUE(imageAlive(readBack));
    DFUFILE_DestroyImage(&reference);
    DFUFILE_DestroyImage(&readBack);
}

// The 300 bytes end well before kSecond begins at offset 0x1000, so the two elements never
// overlap.
const dfu::DataBlock kFirst = makeBlock(kFlashStart, 300, 5);
const dfu::DataBlock kSecond = makeBlock(kFlashStart + 0x1000, 200, 9);
const dfu::DataBlock kEmpty = makeBlock(kFlashStart + 0x2000, 0);

// The outcome is not symmetric when counts differ: an element missing from the read-back is a
// mismatch with two boxes, while one missing from the reference raises the single box
// kNoSourceData. The changed bytes (0xAA at 0, 0x00 at 199, the last of 200) must differ from what
// makeBlock puts there, or those cases would match. Names must be unique and alphanumeric, as they
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareImagesTest,
    ::testing::Values(
        CompareCase{"SameData", {kFirst, kSecond}, {kFirst, kSecond}, kMatch},
        CompareCase{"NoElements", {}, {}, kMatch}, CompareCase{"EmptyElement", {kEmpty}, {kEmpty}, kMatch},
        CompareCase{"FirstByteDiffers", {withByte(kFirst, 0, 0xAA)}, {kFirst}, kMismatch},
        CompareCase{
            "LastByteOfLastElementDiffers", {kFirst, withByte(kSecond, 199, 0x00)}, {kFirst, kSecond}, kMismatch},
        CompareCase{"ReferenceLonger", {cutTo(kFirst, 299)}, {kFirst}, kMismatch},
        CompareCase{"ReferenceShorter", {kFirst}, {cutTo(kFirst, 299)}, kMismatch},
        CompareCase{"ReferenceHasMoreElements", {kFirst}, {kFirst, kSecond}, kMismatch},
        CompareCase{"ReferenceHasFewerElements", {kFirst, kSecond}, {kFirst}, Texts{texts::kNoSourceData}}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept out of the table because ImageOf always reads a real image, while this case needs a handle
// that names none.
TEST(CompareImagesFailureTest, AnUnknownReadBackImageIsTold)
{
    DialogRig rig;
    rig.start();
    dfu::DfuFileModel model;
    model.targets.push_back(makeTarget(0, {makeBlock(kFlashStart, 10)}));
    const std::string path = rig.writeFirmware("reference.dfu", model);
    DfuFileHandle file = 0;
    std::uint32_t count = 0;
    ImageHandle reference = 0;
    // ASSERT works here since a test body returns void; it stops before an unread reference
    // reaches the comparison.
    ASSERT_EQ(DFUFILE_OpenExistingDFUFile(path.c_str(), &file, nullptr, nullptr, nullptr, &count), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(file, 0, &reference), DFU_SUCCESS);
    DFUFILE_CloseDFUFile(file);

    rig.dialog().CompareImages(sequence::compareImages(0, reference));

    EXPECT_EQ(rig.takeBoxes(), Texts{texts::kNoReadElements});
    // The early failure must not release the reference either; it still belongs to the test.
    EXPECT_TRUE(imageAlive(reference));
    DFUFILE_DestroyImage(&reference);
}

} // namespace
} // namespace kivo::test

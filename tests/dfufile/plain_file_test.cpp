// Plain .dfu files (the image and the suffix with bcdDFU 0x0100): they read
// back as written, every inconsistency is refused, and the two kinds of
// file are told apart.
#include "fixtures.h"

#include <functional>

namespace kivo::dfu::test {
namespace {

PlainDfuFile plainFile()
{
    // Vendor, product, device, then 300 image bytes. The tests call pattern(300, 5) again for the
    // expected image, so its arguments must stay the same here and there.
    return {0x1209, 0x0002, 0x0300, pattern(300, 5)};
}

TEST(PlainDfuFile, WrittenToDiskAndReadBackEqual)
{
    drive::TempFolder folder;
    const std::vector<std::uint8_t> bytes = writePlainDfu(plainFile());
    // Fatal, because the next line indexes into the suffix.
    ASSERT_EQ(bytes.size(), 300 + kDfuSuffixSize);
    // The low byte is stored first, at offset 6 of the suffix; << binds tighter than |, so only
    // the second byte is shifted.
    EXPECT_EQ(bytes[300 + 6] | bytes[300 + 7] << 8, 0x0100); // bcdDFU

    drive::writeBytes(folder.file("app.dfu"), bytes);
    std::string why;
    // Goes through the disk and the reader, so the bytes parsed are those of the file and not the
    // vector still in memory.
    const std::optional<SharedBytes> read = readWholeFile(folder.file("app.dfu"), &why);
    ASSERT_TRUE(read) << why;
    const std::optional<PlainDfuFile> file = parsePlainDfu(*read, &why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file->vendor, 0x1209);
    EXPECT_EQ(file->product, 0x0002);
    EXPECT_EQ(file->device, 0x0300);
    EXPECT_EQ(file->image, pattern(300, 5));
}

TEST(PlainDfuFile, InconsistentFilesAreRefusedSayingWhy)
{
    // Never changed: each case below damages its own copy, so the cases do not depend on their
    // order.
    const std::vector<std::uint8_t> valid = writePlainDfu(plainFile());
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> bytes;
        // Only a piece of the message, so the rest of its wording may change.
        const char* reason;
    };
    // Cases that break one field reseal the file afterwards, so that the refusal names that field
    // and not the CRC. The first case leaves the CRC as it was on purpose. Cutting off the last
    // byte shifts the whole suffix by one, so it is no longer found where it is looked for.
    const std::vector<Case> cases = {
        {"an image byte changed",
         [&] {
             auto b = valid;
             // Byte 17 lies within the 300 image bytes, which the CRC covers.
             b[17] ^= 0x01;
             return b;
         },
         "CRC mismatch"},
        {"the last byte cut off", [&] { return std::vector<std::uint8_t>(valid.begin(), valid.end() - 1); },
         "no DFU suffix"},
        {"the suffix alone", [&] { return std::vector<std::uint8_t>(valid.end() - kDfuSuffixSize, valid.end()); },
         "too short"},
        {"bLength 17",
         [&] {
             auto b = valid;
             // The suffix ends with bLength and the four CRC bytes, so bLength is the fifth byte
             // from the end.
             b[b.size() - 5] = 17;
             resealDfu(b);
             return b;
         },
         "bLength is 17"},
        {"bcdDFU 0x0110",
         [&] {
             auto b = valid;
             // The low byte of bcdDFU, offset 6 of the 16-byte suffix: 0x0100 becomes 0x0110.
             b[b.size() - 10] = 0x10;
             resealDfu(b);
             return b;
         },
         "expected 0x0100"},
        {"an empty file", [] { return std::vector<std::uint8_t>{}; }, "too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(parsePlainDfu(SharedBytes(c.bytes()), &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// A caller can tell which kind a file is; the container reader behind the
// file calls keeps refusing plain files.
TEST(PlainDfuFile, TheTwoKindsAreToldApart)
{
    const SharedBytes container(writeDfu(twoTargetModel()));
    const SharedBytes plain(writePlainDfu(plainFile()));

    const std::optional<AnyDfuFile> fromContainer = parseAnyDfu(container);
    ASSERT_TRUE(fromContainer);
    // Fatal, because std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<DfuFileModel>(*fromContainer));
    EXPECT_EQ(std::get<DfuFileModel>(*fromContainer).targets.size(), 2u);

    const std::optional<AnyDfuFile> fromPlain = parseAnyDfu(plain);
    ASSERT_TRUE(fromPlain);
    ASSERT_TRUE(std::holds_alternative<PlainDfuFile>(*fromPlain));
    EXPECT_EQ(std::get<PlainDfuFile>(*fromPlain).image, pattern(300, 5));

    std::string why;
    // Each single-kind parser is given a sound file of the other kind, so the refusal must name
    // the version it expected and not some damage.
    EXPECT_FALSE(parseDfu(plain, &why));
    EXPECT_NE(why.find("expected 0x011A"), std::string::npos) << why;
    EXPECT_FALSE(parsePlainDfu(container, &why));
    EXPECT_NE(why.find("expected 0x0100"), std::string::npos) << why;
    // A damaged file of either kind is refused, not taken for the other.
    std::vector<std::uint8_t> damaged = writePlainDfu(plainFile());
    // The first image byte; the suffix still says plain, and the CRC no longer matches.
    damaged[0] ^= 0xFF;
    EXPECT_FALSE(parseAnyDfu(SharedBytes(damaged), &why));
    EXPECT_NE(why.find("CRC mismatch"), std::string::npos) << why;
}

} // namespace
} // namespace kivo::dfu::test

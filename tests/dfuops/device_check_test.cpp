// The one device check: which protocol a device speaks (from its
// bcdDFUVersion), and which use it refuses and why, first reason first,
// from the functional descriptor's bytes as the device sends them.
#include "dfulib/capabilities.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace kivo::test {
namespace {

using dfu::DeviceUse;
using dfu::RefusalReason;
using dfu::Spoken;

// A functional descriptor: bmAttributes, wDetachTimeOut 255, wTransferSize 2048, bcdDFUVersion.
std::array<std::uint8_t, 9> functional(std::uint8_t attributes, std::uint16_t version)
{
    // Two-byte fields go low byte first: 0xFF 0x00 is 255, 0x00 0x08 is 2048, and version 0x011A
    // becomes 0x1A 0x01.
    return {9,
            0x21,
            attributes,
            0xFF,
            0x00,
            0x00,
            0x08,
            static_cast<std::uint8_t>(version & 0xFF),
            static_cast<std::uint8_t>(version >> 8)};
}

TEST(DescriptorViews, DecodeEachFieldFromItsBytes)
{
    // 0x0D is binary 1101: bits 0, 2 and 3 are set and bit 1 is clear. Upload is thus the one
    // attribute expected false, which shows a shifted or swapped bit.
    const dfu::FunctionalDescriptorView view = dfu::decodeFunctionalDescriptor(functional(0x0D, 0x011A));
    EXPECT_TRUE(view.attributes.canDownload);
    EXPECT_FALSE(view.attributes.canUpload);
    EXPECT_TRUE(view.attributes.manifestationTolerant);
    EXPECT_TRUE(view.attributes.willDetach);
    EXPECT_EQ(view.detachTimeout, 255);
    EXPECT_EQ(view.transferSize, 2048);
    EXPECT_EQ(view.dfuVersion, 0x011A);

    // Vendor, product and release start at offsets 8, 10 and 12, low byte first, so 0x09 0x12
    // reads as 0x1209. The string indexes that follow are 1, 2 and 3, all different, so reading a
    // neighbouring byte would show.
    const std::array<std::uint8_t, 18> device{18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                                              0x12, 0x01, 0x00, 0x00, 0x02, 1, 2, 3,  1};
    const dfu::DeviceDescriptorView ids = dfu::decodeDeviceDescriptor(device);
    EXPECT_EQ(ids.vendor, 0x1209);
    EXPECT_EQ(ids.product, 0x0001);
    EXPECT_EQ(ids.bcdDevice, 0x0200);
    EXPECT_EQ(ids.productIndex, 2);
    EXPECT_EQ(ids.serialIndex, 3);
}

TEST(DeviceCheck, ProtocolFollowsTheVersion)
{
    EXPECT_EQ(dfu::protocolOf(0x011A), dfu::DfuProtocol::Extended);
    EXPECT_EQ(dfu::protocolOf(0x011F), dfu::DfuProtocol::Extended);
    EXPECT_EQ(dfu::protocolOf(0x0110), dfu::DfuProtocol::Plain);
    EXPECT_EQ(dfu::protocolOf(0x0100), dfu::DfuProtocol::Plain);
    // Values next to the accepted ones: 0x0119 and 0x0120 lie just outside 0x011A to 0x011F, and
    // 0x0101 just above 0x0100. Neither side may be rounded to a known version.
    for (const std::uint16_t other : {0x0000, 0x0101, 0x0119, 0x0120, 0x0200})
        EXPECT_EQ(dfu::protocolOf(other), dfu::DfuProtocol::Unsupported) << other;
}

// One device and one intended use. An empty refusal means that the device is accepted; name also
// becomes the test's name, so it may hold only letters, digits and underscores.
struct RefusalCase {
    const char* name;
    std::uint16_t version;
    std::uint8_t attributes;
    bool dfuMode;
    DeviceUse use;
    Spoken spoken;
    std::optional<RefusalReason> refusal;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameTheFirstReasonThatApplies)
{
    const RefusalCase& c = GetParam();
    // The check is fed through the decoder from raw bytes, so a row also fails if an attribute bit
    // or the version is decoded wrongly. The mode is passed separately, since it is not in this
    // descriptor.
    const dfu::DeviceCheck check =
        dfu::checkDevice(dfu::decodeFunctionalDescriptor(functional(c.attributes, c.version)), c.dfuMode);
    EXPECT_EQ(check.refusalFor(c.use, c.spoken), c.refusal);
}

constexpr auto kBoth = Spoken::ExtendedAndPlain;
constexpr auto kExtended = Spoken::ExtendedOnly;

// Rows with several faults fix the order of reasons: protocol, then mode, then attributes.
// VersionBeforeMode has an unsupported version and the wrong mode, and the version is named.
// PlainUploadBeforeTolerance has 0x01, lacking both upload (bit 1) and tolerance (bit 2), and
// upload is named. Tolerance matters only to a plain device that is to be verified: 0x03 is
// refused for 0x0110 but accepted for 0x011A. Detach takes any version and reverses the mode rule,
// refusing an interface already in DFU mode.
const RefusalCase kRefusalCases[] = {
    {"ExtendedDeviceChosenByTheDialog", 0x011A, 0x0B, true, DeviceUse::Choose, kExtended, std::nullopt},
    {"PlainDeviceRefusedByTheDialog", 0x0110, 0x0F, true, DeviceUse::Choose, kExtended,
     RefusalReason::UnsupportedProtocol},
    {"VersionBeforeMode", 0x0120, 0x0B, false, DeviceUse::Choose, kExtended, RefusalReason::UnsupportedProtocol},
    {"RunTimeInterface", 0x011A, 0x0B, false, DeviceUse::Choose, kExtended, RefusalReason::RunTimeMode},
    {"ModeBeforeAttributes", 0x0110, 0x00, false, DeviceUse::Update, kBoth, RefusalReason::RunTimeMode},
    {"NoDownload", 0x011A, 0x02, true, DeviceUse::Update, kBoth, RefusalReason::CannotDownload},
    {"NoUploadWithoutVerify", 0x011A, 0x01, true, DeviceUse::Update, kBoth, std::nullopt},
    {"NoUploadWithVerify", 0x011A, 0x01, true, DeviceUse::UpdateAndVerify, kBoth, RefusalReason::CannotUpload},
    {"ExtendedNeedsNoTolerance", 0x011A, 0x03, true, DeviceUse::UpdateAndVerify, kBoth, std::nullopt},
    {"PlainTolerantWithUpload", 0x0110, 0x07, true, DeviceUse::UpdateAndVerify, kBoth, std::nullopt},
    {"PlainNotTolerant", 0x0110, 0x03, true, DeviceUse::UpdateAndVerify, kBoth,
     RefusalReason::NotManifestationTolerant},
    {"PlainNotTolerantWithoutVerify", 0x0100, 0x01, true, DeviceUse::Update, kBoth, std::nullopt},
    {"PlainUploadBeforeTolerance", 0x0110, 0x01, true, DeviceUse::UpdateAndVerify, kBoth, RefusalReason::CannotUpload},
    {"PlainRead", 0x0110, 0x02, true, DeviceUse::Read, kBoth, std::nullopt},
    {"ReadWithoutUpload", 0x0110, 0x05, true, DeviceUse::Read, kBoth, RefusalReason::CannotUpload},
    {"DfuOnePointZeroDescriptor", 0x0000, 0x0F, true, DeviceUse::Read, kBoth, RefusalReason::UnsupportedProtocol},
    {"LeaveNeedsNoAttribute", 0x011A, 0x00, true, DeviceUse::Leave, kBoth, std::nullopt},
    {"LeaveOfARunTimeInterface", 0x0110, 0x0F, false, DeviceUse::Leave, kBoth, RefusalReason::RunTimeMode},
    {"DetachOfAnyVersion", 0x0000, 0x00, false, DeviceUse::Detach, kExtended, std::nullopt},
    {"DetachOfAnInterfaceInDfuMode", 0x011A, 0x0F, true, DeviceUse::Detach, kBoth, RefusalReason::DfuMode},
};

// Names each test after its row instead of its index, so the names in the table must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

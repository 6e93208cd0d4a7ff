// Decoding what a device sends as a string descriptor: the device decides
// bLength and the bytes, so every case here is one a device could send.
#include "usb/string_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// `received` can be less than the array holds. The bytes past it stand for what lies in the buffer
// but never arrived.
struct DecodeCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t received; // bytes the transfer really moved
    std::optional<std::string> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.what;
}

class DecodeStringDescriptor : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStringDescriptor, DecodesOnlyWhatArrived)
{
    const DecodeCase& c = GetParam();
    // Guards the test itself: a case claiming more than its array holds would make the decoder
    // read past it.
    ASSERT_LE(c.received, c.bytes.size());
    EXPECT_EQ(kivo::usb::decodeStringDescriptor(c.bytes.data(), c.received), c.expected) << c.what;
}

// The text ends at the smaller of bLength and the bytes received, less the 2-byte header, in whole
// 16-bit units: bLength 10 with 6 received gives (6 - 2) / 2 = 2 units, "AB", and the 0xEE bytes
// must not show. The surrogates D83D DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600. Nullopt means
// no string descriptor, unlike the valid empty string.
const DecodeCase kDecodeCases[] = {
    {"plain ASCII", {8, 3, 'K', 0, 'I', 0, 'V', 0}, 8, "KIV"},
    {"bLength larger than the transfer: stop at what arrived", {10, 3, 'A', 0, 'B', 0, 0xEE, 0xEE}, 6, "AB"},
    {"bLength smaller than the transfer: stop at bLength", {4, 3, 'A', 0, 'B', 0}, 6, "A"},
    {"odd bLength: the half unit is dropped", {5, 3, 'A', 0, 'B'}, 5, "A"},
    {"Latin-1 and CJK become UTF-8", {6, 3, 0xE9, 0x00, 0x2D, 0x4E}, 6, "\xC3\xA9\xE4\xB8\xAD"},
    {"a surrogate pair becomes one 4-byte sequence", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}, 6, "\xF0\x9F\x98\x80"},
    {"an unpaired high surrogate at the end becomes U+FFFD", {6, 3, 'A', 0, 0x3D, 0xD8}, 6, "A\xEF\xBF\xBD"},
    {"a lone low surrogate becomes U+FFFD",
     {6, 3, 0x00, 0xDE, 'A', 0},
     6,
     "\xEF\xBF\xBD"
     "A"},
    {"empty string", {2, 3}, 2, ""},
    {"wrong descriptor type", {4, 2, 'A', 0}, 4, std::nullopt},
    {"bLength below the header", {1, 3, 'A', 0}, 4, std::nullopt},
    {"only one byte arrived", {4, 3}, 1, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeStringDescriptor, ::testing::ValuesIn(kDecodeCases));

TEST(FirstLanguageId, NeedsOneWholeIdWithinWhatArrived)
{
    // Ids are stored low byte first, so 09 04 is 0x0409. With 3 bytes received only half of it is
    // there, and no id may be returned.
    const std::uint8_t list[] = {6, 3, 0x09, 0x04, 0x07, 0x04};
    EXPECT_EQ(kivo::usb::firstLanguageId(list, sizeof list), 0x0409);
    EXPECT_EQ(kivo::usb::firstLanguageId(list, 3), std::nullopt);
    const std::uint8_t empty[] = {2, 3};
    EXPECT_EQ(kivo::usb::firstLanguageId(empty, sizeof empty), std::nullopt);
}

} // namespace

// The firmware digest of the production log against known digests: the
// standard's own examples, and messages whose padding fills the last block,
// just fits in it or needs one more (checked with sha256sum).
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::dfutool {
namespace {

// Takes the characters without a terminating NUL: "abc" becomes three bytes.
std::vector<std::uint8_t> textBytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// 0, 1, 2, ... 255, 0, 1, ...: every byte value, no two neighbours alike.
std::vector<std::uint8_t> countingBytes(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    // The cast wraps at 256, so index 256 gives 0 again and the last of 1000 bytes is 999 - 3 *
    // 256 = 231.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

struct DigestCase {
    // Also used as the test's name, so it may hold only letters and digits and must be unique
    // within its instantiation.
    std::string what;
    std::vector<std::uint8_t> message;
    // 64 lower-case hex digits; the comparison is of text, so upper case would not match.
    const char* digest;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const DigestCase& c, std::ostream* os)
{
    *os << c.what;
}

class Sha256 : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, GivesTheKnownDigest)
{
    EXPECT_EQ(sha256Hex(GetParam().message), GetParam().digest);
}

// The empty message is hashed as one block of padding alone. The 56 letters (448 bits) need a
// second block, because 56 + 9 bytes of padding exceed 64. A million bytes are exactly 15625
// blocks, so the padding gets a block to itself.
INSTANTIATE_TEST_SUITE_P(
    StandardExamples, Sha256,
    testing::Values(
        DigestCase{"Empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", textBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks448Bits", textBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"MillionA", std::vector<std::uint8_t>(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return info.param.what; });

// Padding adds at least 9 bytes, one marker and an 8-byte length, and fills up to a multiple of
// 64. So 55 bytes just fit in one block (55 + 9 = 64) while 56 need two; 119 just fit in two (128)
// while 120 need three. Lengths 63 to 65 and 127 to 129 end just before, on and just after a block
// boundary. 1000 bytes leave 40 in the last block, where the padding still fits.
INSTANTIATE_TEST_SUITE_P(
    PaddingEdges, Sha256,
    testing::Values(
        DigestCase{"Counting1", countingBytes(1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        DigestCase{"Counting55", countingBytes(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        DigestCase{"Counting56", countingBytes(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        DigestCase{"Counting57", countingBytes(57), "2fe741af801cc238602ac0ec6a7b0c3a8a87c7fc7d7f02a3fe03d1c12eac4d8f"},
        DigestCase{"Counting63", countingBytes(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        DigestCase{"Counting64", countingBytes(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        DigestCase{"Counting65", countingBytes(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        DigestCase{"Counting119", countingBytes(119),
                   "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        DigestCase{"Counting120", countingBytes(120),
                   "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        DigestCase{"Counting127", countingBytes(127),
                   "92ca0fa6651ee2f97b884b7246a562fa71250fedefe5ebf270d31c546bfea976"},
        DigestCase{"Counting128", countingBytes(128),
                   "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
        DigestCase{"Counting129", countingBytes(129),
                   "5099c6a56203f9687f7d33f4bfdf576d31dc91f6b695ecea38b2770c87631135"},
        DigestCase{"Counting1000", countingBytes(1000),
                   "a8af099bf2e878609558dbf69d8f88f4a31040a8cf84b549a0cfa912f12ffc3f"}),
    [](const auto& info) { return info.param.what; });

} // namespace
} // namespace kivo::dfutool

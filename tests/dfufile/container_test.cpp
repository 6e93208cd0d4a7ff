// The .dfu reader and writer: valid files read back as written, and every
// inconsistency is refused with a reason naming it.
#include "dfulib/crc32.h"
#include "fixtures.h"

#include <functional>

namespace kivo::dfu::test {
namespace {

// Offsets in the bytes of twoTargetModel().
constexpr std::size_t kTarget0 = kDfuPrefixSize;                          // 11
// Each offset starts where the previous structure ends, so the chain depends on the sizes in
// twoTargetModel(): 40 and 12 data bytes in target 0, then 5 in target 1. The 8 added each time is
// the element header, a 4-byte address followed by a 4-byte size. If the fixture changes, these
// numbers must change with it.
constexpr std::size_t kTarget0Element0 = kTarget0 + kDfuTargetPrefixSize; // 285
constexpr std::size_t kTarget0Element1 = kTarget0Element0 + 8 + 40;       // 333
constexpr std::size_t kTarget1 = kTarget0Element1 + 8 + 12;               // 353
constexpr std::size_t kTarget1Element0 = kTarget1 + kDfuTargetPrefixSize; // 627
constexpr std::size_t kBodyEnd = kTarget1Element0 + 8 + 5;                // 640

// Overwrites four bytes in place, lowest byte first, as the format stores its integers: 639
// (0x027F) becomes 7F 02 00 00. The caller must make sure that at + 4 does not pass the end of the
// vector.
void setU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Cuts the body at `length` bytes, keeps the suffix and makes the prefix
// size and CRC agree, so only the structure is wrong.
std::vector<std::uint8_t> truncatedBody(const std::vector<std::uint8_t>& valid, std::size_t length)
{
    // `length` may be at most valid.size(), and `valid` must hold a whole suffix, since both
    // copies use plain iterator arithmetic.
    std::vector<std::uint8_t> bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    bytes.insert(bytes.end(), valid.end() - kDfuSuffixSize, valid.end());
    // The size field takes up bytes 6 to 9. With a shorter body those positions already belong to
    // the suffix, and writing there would damage it.
    if (length >= 10)
        setU32(bytes, 6, static_cast<std::uint32_t>(length));
    // The CRC covers the prefix size too, so resealing has to come after the size is written.
    resealDfu(bytes);
    return bytes;
}

bool sameModel(const DfuFileModel& a, const DfuFileModel& b)
{
    // Equal target counts are established here, and equal element counts in the loop below, before
    // either is used to index into `b`.
    if (a.vendor != b.vendor || a.product != b.product || a.device != b.device || a.targets.size() != b.targets.size())
        return false;
    for (std::size_t t = 0; t < a.targets.size(); ++t) {
        const DfuTarget& x = a.targets[t];
        const DfuTarget& y = b.targets[t];
        if (x.alternate != y.alternate || x.name != y.name || x.elements.size() != y.elements.size())
            return false;
        for (std::size_t e = 0; e < x.elements.size(); ++e)
            if (x.elements[e].address != y.elements[e].address || x.elements[e].data != y.elements[e].data)
                return false;
    }
    return true;
}

TEST(DfuContainer, CrcIsTheComplementOfTheStandardCrc32)
{
    // The standard CRC-32 check value of "123456789" is 0xCBF43926; the
    // suffix stores it without the final inversion.
    const std::string text = "123456789";
    EXPECT_EQ(dfuCrc({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0x340BC6D9u);
}

// The CRC one bit at a time, as the polynomial defines it: the reference the
// folding CRC is held to.
std::uint32_t bitwiseCrc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        // This CRC is the reflected form: each byte enters at the low end and the register shifts
        // right. In the loop, 0 - (crc & 1) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied only when a one bit is shifted out.
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(DfuContainer, CrcAgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment)
{
    // The largest offset tried is 15 and the longest piece is 4096 bytes, so the 64 spare bytes
    // keep every subspan within the buffer.
    std::vector<std::uint8_t> bytes(4096 + 64);
    std::uint32_t seed = 7;
    for (auto& b : bytes) {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated. The product
        // wraps modulo 2^32, and the byte is taken from bits 16 to 23 because the low bits of such
        // a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    // Around every boundary the folding has: 16-byte lanes, 64-byte blocks,
    // the bytes left after them, and any start address.
    for (std::size_t offset = 0; offset < 17; offset += 3)
        for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 192, 1000, 4095, 4096}) {
            const auto piece = std::span(bytes).subspan(offset, length);
            // dfuCrc leaves out the final inversion that bitwiseCrc32 makes, hence the ~ on one
            // side only.
            ASSERT_EQ(~dfuCrc(piece), bitwiseCrc32(piece)) << "offset " << offset << ", length " << length;
        }
    // A CRC carried on from one piece to the next is the CRC of both.
    const auto whole = std::span(bytes).first(4096);
    // crc32Update starts from 0 and returns the inverted, finished form; that same form is what
    // the next call takes to continue.
    EXPECT_EQ(crc32Update(crc32Update(0, whole.first(1000)), whole.subspan(1000)), bitwiseCrc32(whole));
}

TEST(DfuContainer, WriterLaysOutPrefixTargetAndSuffix)
{
    DfuFileModel model;
    model.vendor = 0x1209;
    model.product = 0xABCD;
    model.device = 0x0102;
    model.targets.push_back({7, "ab", {{0x11223344, {0xEE}}}});
    const std::vector<std::uint8_t> bytes = writeDfu(model);

    // 11 + 274 + 8 + 1 = 294, or 0x0126, so the size field in the prefix begins 0x26, 0x01. The
    // size counts the prefix itself but not the suffix.
    const std::size_t body = kDfuPrefixSize + kDfuTargetPrefixSize + 8 + 1;
    ASSERT_EQ(bytes.size(), body + kDfuSuffixSize);
    const std::vector<std::uint8_t> prefix = {
        0x44, 0x66, 0x75, 0x53, 0x65, 0x01, static_cast<std::uint8_t>(body), static_cast<std::uint8_t>(body >> 8),
        0,    0,    1};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 11), prefix);
    const std::uint8_t* target = bytes.data() + 11;
    EXPECT_EQ(std::string(target, target + 6), "Target");
    EXPECT_EQ(target[6], 7);
    EXPECT_EQ(target[7], 1); // named
    // Building the string from a bare pointer stops at the first zero byte, so this also checks
    // that a zero follows the name in its field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target + 11)), "ab");
    EXPECT_EQ(target[266], 9); // one element: 8-byte header and 1 data byte
    EXPECT_EQ(target[270], 1);
    const std::vector<std::uint8_t> element = {0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 0xEE};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 285, bytes.begin() + 294), element);
    // The suffix holds device, product and vendor in that order, low byte first, then 0x011A as
    // the DFU version, the reversed signature and the suffix length.
    const std::vector<std::uint8_t> suffix = {0x02, 0x01, 0xCD, 0xAB, 0x09, 0x12, 0x1A, 0x01, 'U', 'F', 'D', 16};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 16, bytes.end() - 4), suffix);
    const std::uint32_t crc = dfuCrc(std::span(bytes).first(bytes.size() - 4));
    // The top byte is cast before its shift because a byte promotes to int, where a value of 0x80
    // or more shifted by 24 would reach the sign bit. The CRC covers everything before its own
    // four bytes, including the first twelve of the suffix.
    EXPECT_EQ(bytes[bytes.size() - 4] | bytes[bytes.size() - 3] << 8 | bytes[bytes.size() - 2] << 16 |
                  static_cast<std::uint32_t>(bytes[bytes.size() - 1]) << 24,
              crc);
}

struct ValidCase {
    const char* label;
    DfuFileModel model;
};

class ValidContainer : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidContainer, ReadsBackAsWritten)
{
    std::string why;
    const std::optional<DfuFileModel> read = parseDfu(writeDfu(GetParam().model), &why);
    ASSERT_TRUE(read) << why;
    EXPECT_TRUE(sameModel(*read, GetParam().model));
}

// Vendor, product and device keep the model's defaults, so these cases differ only in their
// targets.
DfuFileModel withTargets(std::vector<DfuTarget> targets)
{
    DfuFileModel model;
    model.targets = std::move(targets);
    return model;
}

// Several cases sit exactly on a limit. A 255-byte name fills the whole name field, bytes 11 to
// 265 of the target prefix. The element at 0xFFFFFFF0 with 16 bytes ends at exactly 2^32, which is
// still allowed. Targets that share alternate 0 must come back separately and in order.
INSTANTIATE_TEST_SUITE_P(
    Models, ValidContainer,
    ::testing::Values(ValidCase{"two_targets", twoTargetModel()}, ValidCase{"zero_targets", withTargets({})},
                      ValidCase{"zero_length_element", withTargets({{0, "x", {{0x100, {}}, {0x200, pattern(3)}}}})},
                      ValidCase{"target_without_elements", withTargets({{2, "empty", {}}})},
                      ValidCase{"several_alternate_0", withTargets({{0, "a", {{0, pattern(4)}}},
                                                                    {0, "b", {{0, pattern(4, 50)}}},
                                                                    {0, "", {{8, pattern(1)}}}})},
                      ValidCase{"longest_name", withTargets({{0, std::string(255, 'n'), {{0, pattern(2)}}}})},
                      ValidCase{"element_ending_at_4GiB", withTargets({{0, "top", {{0xFFFFFFF0, pattern(16)}}}})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DfuContainer, UnnamedTargetReadsAsEmptyNameWhateverItsNameBytes)
{
    std::vector<std::uint8_t> bytes = writeDfu(twoTargetModel());
    // The flag is four bytes wide, at offsets 7 to 10 of the target prefix, so clearing it stops
    // just short of the name at offset 11.
    setU32(bytes, kTarget0 + 7, 0); // "named" cleared, name bytes still "Main"
    resealDfu(bytes);
    const std::optional<DfuFileModel> read = parseDfu(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->targets[0].name, "");
}

TEST(DfuContainer, ElementsReferIntoTheFileBytesAndKeepThemAlive)
{
    // Declared outside the block so that the model outlives `file`; the checks after the block
    // then depend on the elements' own hold on the bytes.
    std::optional<DfuFileModel> read;
    const std::uint8_t* fileStart = nullptr;
    {
        const SharedBytes file(writeDfu(twoTargetModel()));
        fileStart = file.data();
        read = parseDfu(file);
    } // the caller's handle on the bytes is gone; the model's elements still hold them
    ASSERT_TRUE(read);
    const SharedBytes& first = read->targets[0].elements[0].data;
    // The first element's data begins at 285 + 8 = 293 in the file. Comparing addresses, not
    // contents, is what would reveal a copy.
    EXPECT_EQ(first.data(), fileStart + kTarget0Element0 + kDfuElementHeaderSize); // not copied
    EXPECT_EQ(first, pattern(40));
    EXPECT_EQ(read->targets[0].elements[1].data, pattern(12, 9));
    EXPECT_EQ(read->targets[1].elements[0].data, pattern(5, 3));
}

struct BrokenCase {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> breakIt; // applied to twoTargetModel()'s bytes
    const char* reason;                                      // a part of the expected reason
};

class BrokenContainer : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenContainer, IsRefusedWithItsReason)
{
    std::vector<std::uint8_t> bytes = writeDfu(twoTargetModel());
    GetParam().breakIt(bytes);
    std::string why;
    EXPECT_FALSE(parseDfu(bytes, &why));
    // Matching a part of the reason shows that the intended check refused the file, not some other
    // check that happened to run earlier.
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// Changes the bytes and keeps the CRC valid, so the named check must fire.
std::function<void(std::vector<std::uint8_t>&)> sealed(std::function<void(std::vector<std::uint8_t>&)> change)
{
    // `change` is captured by copy because the returned function outlives this call. The reseal
    // must follow the change, or the CRC check would refuse the file first.
    return [change](std::vector<std::uint8_t>& bytes) {
        change(bytes);
        resealDfu(bytes);
    };
}

using Bytes = std::vector<std::uint8_t>;

// Cases without sealed() need the CRC left alone, or are cut too short to reach the structure
// checks. Offsets from the end address the suffix: size - 5 is its length byte, size - 8 the 'U',
// size - 10 the low byte of the version. Indices in the reasons count from 0, so "target 2 of 3"
// is the third. With one target declared, the walk stops at 353 and leaves 640 - 353 = 287 bytes.
// An element of 5 bytes at 0xFFFFFFFE would end beyond 2^32.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenContainer,
    ::testing::Values(
        BrokenCase{"bad_crc", [](Bytes& b) { b[kTarget0Element0 + 10] ^= 0x01; }, "CRC mismatch"},
        BrokenCase{"crc_field_changed", [](Bytes& b) { b.back() ^= 0x80; }, "CRC mismatch"},
        BrokenCase{"no_suffix", [](Bytes& b) { b.resize(b.size() - kDfuSuffixSize); }, "no DFU suffix"},
        BrokenCase{"suffix_length_not_16", sealed([](Bytes& b) { b[b.size() - 5] = 15; }), "bLength is 15"},
        BrokenCase{"suffix_signature", sealed([](Bytes& b) { b[b.size() - 8] = 'u'; }), "'U','F','D'"},
        BrokenCase{"bcd_dfu_plain_1_1", sealed([](Bytes& b) { b[b.size() - 10] = 0x10; }), "bcdDFU is 0x0110"},
        BrokenCase{"too_short", [](Bytes& b) { b.resize(20); }, "too short"},
        BrokenCase{"prefix_signature", sealed([](Bytes& b) { b[0] = 0x45; }), "bad prefix signature"},
        BrokenCase{"prefix_version", sealed([](Bytes& b) { b[5] = 2; }), "format version is 2"},
        BrokenCase{"prefix_size_one_short", sealed([](Bytes& b) { setU32(b, 6, kBodyEnd - 1); }),
                   "prefix says the file without suffix has 639 bytes"},
        BrokenCase{"target_count_beyond_file", sealed([](Bytes& b) { b[10] = 3; }),
                   "target 2 of 3: the file ends inside its target prefix"},
        BrokenCase{"target_count_255", sealed([](Bytes& b) { b[10] = 255; }), "target 2 of 255"},
        BrokenCase{"fewer_targets_than_present", sealed([](Bytes& b) { b[10] = 1; }),
                   "287 bytes left over after the last target"},
        BrokenCase{"target_signature", sealed([](Bytes& b) { b[kTarget1] = 't'; }), "target 1: bad target signature"},
        BrokenCase{"target_size_past_file", sealed([](Bytes& b) { setU32(b, kTarget1 + 266, 14); }),
                   "target 1: target size 14 runs past the end of the file"},
        BrokenCase{"target_size_huge", sealed([](Bytes& b) { setU32(b, kTarget0 + 266, 0xFFFFFFFF); }),
                   "runs past the end of the file"},
        BrokenCase{"target_size_larger_than_elements",
                   sealed([](Bytes& b) { setU32(b, kTarget0 + 266, 8 + 40 + 8 + 12 + 1); }),
                   "target 0: target size 69 but its elements take 68 bytes"},
        BrokenCase{"element_count_beyond_target", sealed([](Bytes& b) { setU32(b, kTarget0 + 270, 3); }),
                   "target 0, element 2: its header runs past the end of the target"},
        BrokenCase{"element_count_huge", sealed([](Bytes& b) { setU32(b, kTarget1 + 270, 0xFFFFFFFF); }),
                   "target 1, element 1: its header runs past the end of the target"},
        BrokenCase{"element_size_past_target", sealed([](Bytes& b) { setU32(b, kTarget0Element1 + 4, 13); }),
                   "target 0, element 1: size 13 runs past the end of the target"},
        BrokenCase{"element_size_past_file", sealed([](Bytes& b) { setU32(b, kTarget1Element0 + 4, 0x7FFFFFFF); }),
                   "target 1, element 0: size 2147483647 runs past"},
        BrokenCase{"element_past_4GiB", sealed([](Bytes& b) { setU32(b, kTarget1Element0, 0xFFFFFFFE); }),
                   "past the 4 GiB address space"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DfuContainer, BodyCutAtEveryByteIsRefused)
{
    // Whatever structure the cut falls into (prefix, target prefix, element
    // header, element data, between targets), prefix size and CRC agree, so
    // only the bounded walk over the structures can refuse it.
    const std::vector<std::uint8_t> valid = writeDfu(twoTargetModel());
    // Ties the hand-computed offsets to what the writer really produces: 640 + 16 = 656 bytes. If
    // this fails, the cuts below would not cover the body exactly.
    ASSERT_EQ(valid.size(), kBodyEnd + kDfuSuffixSize);
    for (std::size_t length = 0; length < kBodyEnd; ++length) {
        std::string why;
        EXPECT_FALSE(parseDfu(truncatedBody(valid, length), &why)) << "cut at " << length;
        EXPECT_FALSE(why.empty()) << "cut at " << length;
    }
    // The uncut body goes through the same helper and is accepted, so the refusals above come from
    // the cut and not from the way truncatedBody rebuilds the file.
    EXPECT_TRUE(parseDfu(truncatedBody(valid, kBodyEnd)));
}

TEST(DfuContainer, WriterRefusesWhatTheFormatCannotHold)
{
    DfuFileModel tooManyTargets;
    // The prefix stores the target count in one byte, so 255 is the most it can express.
    tooManyTargets.targets.resize(256);
    EXPECT_THROW(writeDfu(tooManyTargets), std::invalid_argument);
    EXPECT_THROW(writeDfu(withTargets({{0, std::string(256, 'n'), {}}})), std::invalid_argument);
    // The explicit length 3 keeps the zero inside the string; built from the literal alone it
    // would be just "a", a valid name. A zero ends a name in its field, so the "b" after it could
    // not be told from padding.
    EXPECT_THROW(writeDfu(withTargets({{0, std::string("a\0b", 3), {}}})), std::invalid_argument);
}

} // namespace
} // namespace kivo::dfu::test

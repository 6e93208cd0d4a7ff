// The one memory-fit rule: the first address of a range that no sector with
// the needed access holds, and the sectors a range touches.
#include "dfulib/memory_fit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kivo::dfu::test {
namespace {

// Two regions with a gap between them: 4 readable-writable-erasable sectors
// of 16 KiB from 0x08000000, one read-only sector of 16 KiB at 0x08010000,
// then after a gap 2 writable-only sectors of 1 KiB at 0x20000000.
Memory testMemory()
{
    // Parsed anew on each call; the layout text yields seven sectors, indexed 0 to 3 (flash), 4
    // (read-only) and 5 and 6 (after the gap), which the tests below rely on.
    std::string why;
    const std::optional<Memory> memory =
        parseMemoryLayout("@Flash /0x08000000/04*016Kg,01*016Ka/0x20000000/02*001Kd", &why);
    EXPECT_TRUE(memory) << why;
    // The failed parse is reported without ending the test, so an empty Memory stands in rather
    // than an empty optional being dereferenced.
    return memory.value_or(Memory{});
}

struct FitCase {
    const char* name;
    std::uint64_t address;
    std::uint64_t length;
    // Access bits joined with |; 0 asks for no access at all, so any sector will do.
    std::uint8_t access;
    // No value means that the whole range fits.
    std::optional<std::uint64_t> firstOutside;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

class MemoryFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(MemoryFit, NamesTheFirstAddressOutside)
{
    const FitCase& c = GetParam();
    EXPECT_EQ(firstAddressOutside(testMemory(), c.address, c.length, c.access), c.firstOutside);
}

// The expected address is where the range first leaves fitting sectors, not where it ends:
// 0x0800FF00 + 0x200 ends at 0x08010100, but the read-only sector already begins at 0x08010000. In
// the last case the end is 0x100000010, which does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryFit,
    ::testing::Values(FitCase{"WholeFlashWritable", 0x08000000, 0x10000, kWritable, std::nullopt},
                      FitCase{"AcrossSectorsOfOneRegion", 0x08003FF0, 0x20, kErasable | kWritable, std::nullopt},
                      FitCase{"EmptyRangeAnywhere", 0x01000000, 0, kWritable, std::nullopt},
                      FitCase{"StartsBeforeTheMemory", 0x07FFFFF0, 0x20, 0, 0x07FFFFF0},
                      FitCase{"RunsIntoAReadOnlySector", 0x0800FF00, 0x200, kWritable, 0x08010000},
                      FitCase{"ReadOnlySectorReadable", 0x0800FF00, 0x200, kReadable, std::nullopt},
                      FitCase{"RunsIntoTheGap", 0x08013F00, 0x200, kReadable, 0x08014000},
                      FitCase{"AnySectorInTheSecondRegion", 0x20000000, 0x800, 0, std::nullopt},
                      FitCase{"WritableOnlyIsNotReadable", 0x20000100, 0x10, kReadable, 0x20000100},
                      FitCase{"PastTheLastSector", 0x200007F0, 0x20, kWritable, 0x20000800},
                      FitCase{"RunsPastFourGiB", 0xFFFFFFF0, 0x20, 0, 0xFFFFFFF0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryFit, SectorAtNamesTheSectorHoldingAnAddress)
{
    const Memory memory = testMemory();
    // Must be fatal, because the next line dereferences the result.
    ASSERT_NE(sectorAt(memory, 0x08004000), nullptr);
    EXPECT_EQ(sectorAt(memory, 0x08004000)->address, 0x08004000u);
    // The last byte of the read-only sector; one address further, the gap begins.
    EXPECT_EQ(sectorAt(memory, 0x08013FFF)->address, 0x08010000u);
    EXPECT_EQ(sectorAt(memory, 0x08014000), nullptr) << "the gap";
    EXPECT_EQ(sectorAt(memory, 0x07FFFFFF), nullptr) << "before the first sector";
}

TEST(MemoryFit, SectorsTouchedAreInAddressOrderAndOnlyThoseTheRangeReaches)
{
    const std::vector<Sector> sectors = testMemory().sectors;
    // Two bytes, one on each side of the border between sectors 0 and 1.
    EXPECT_EQ(sectorsTouched(sectors, 0x08003FFF, 2), (std::vector<std::size_t>{0, 1}));
    // Ends exactly at 0x08008000, so sector 2 is not touched.
    EXPECT_EQ(sectorsTouched(sectors, 0x08004000, 0x4000), (std::vector<std::size_t>{1}));
    // Ends at 0x08000001: a single byte reaches into sector 0.
    EXPECT_EQ(sectorsTouched(sectors, 0x07000000, 0x01000001), (std::vector<std::size_t>{0}));
    EXPECT_EQ(sectorsTouched(sectors, 0x08014000, 0x100), (std::vector<std::size_t>{})) << "the gap";
    EXPECT_EQ(sectorsTouched(sectors, 0x08000000, 0), (std::vector<std::size_t>{}));
    // Starts inside sector 3 and ends at 0x2000F000, beyond the last sector; the gap adds nothing
    // to the list.
    EXPECT_EQ(sectorsTouched(sectors, 0x0800F000, 0x18000000), (std::vector<std::size_t>{3, 4, 5, 6}));
}

} // namespace
} // namespace kivo::dfu::test

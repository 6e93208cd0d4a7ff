// Memory-layout strings and mapping handles.
#include "dfulib/dfufile.h"
#include "dfulib/mapping.h"

#include <gtest/gtest.h>

namespace kivo::dfu::test {
namespace {

// Shorthand for equal sectors in a row, so that a layout with 65536 sectors still fits on one line
// of the table.
struct SectorRun {
    std::uint32_t firstAddress;
    std::size_t count;
    std::uint32_t size;
    // Bit set taken from the type letter: a is 1, b is 2, c is 3, e is 5 and g is 7.
    std::uint8_t access;
    // Counts the address parts of the layout from 0. Regions that touch keep separate numbers, as
    // the Adjacent row shows with 0 and 1.
    std::uint32_t region;
};

// A layout string with the name and sectors it must produce.
struct LayoutCase {
    const char* text;
    const char* name;
    std::vector<SectorRun> runs; // the expected sectors, as runs of equal ones
};

class ValidLayout : public ::testing::TestWithParam<LayoutCase> {};

// Expands the runs into single sectors and compares them one by one with what the parser returned.
TEST_P(ValidLayout, ParsesIntoSectors)
{
    std::string why;
    const std::optional<Memory> memory = parseMemoryLayout(GetParam().text, &why);
    ASSERT_TRUE(memory) << why;
    EXPECT_EQ(memory->name, GetParam().name);
    std::vector<Sector> expected;
    // Sector i of a run starts at firstAddress + i * size: the second 128 KiB sector of the first
    // row is at 0x08020000 + 0x20000, or 0x08040000.
    for (const SectorRun& run : GetParam().runs)
        for (std::size_t i = 0; i < run.count; ++i)
            expected.push_back(
                {static_cast<std::uint32_t>(run.firstAddress + i * run.size), run.size, run.access, run.region});
    // The counts must agree before the loop indexes both vectors with the same i.
    ASSERT_EQ(memory->sectors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Adds the sector index to a failure message, which would otherwise not tell which of many
        // sectors differs.
        SCOPED_TRACE(i);
        EXPECT_EQ(memory->sectors[i].address, expected[i].address);
        EXPECT_EQ(memory->sectors[i].size, expected[i].size);
        EXPECT_EQ(memory->sectors[i].access, expected[i].access);
        EXPECT_EQ(memory->sectors[i].region, expected[i].region);
    }
}

// Counts and sizes are decimal, leading zeros included, and a name keeps its trailing spaces.
// Sectors follow one another inside a region: four of 16 KiB from 0x08000000 end at 0x08010000,
// where the 64 KiB one starts. Two rows sit on a limit: 4 KiB from 0xFFFFF000 ends exactly at 4
// GiB, and 65536 sectors is the largest accepted count. The strings cannot serve as test names, so
// the index does.
INSTANTIATE_TEST_SUITE_P(
    Strings, ValidLayout,
    ::testing::Values(
        LayoutCase{
            "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
            "Internal Flash  ",
            {{0x08000000, 4, 16 * 1024, 7, 0}, {0x08010000, 1, 64 * 1024, 7, 0}, {0x08020000, 7, 128 * 1024, 7, 0}}},
        LayoutCase{"@Option Bytes  /0x1FFFC000/01*016 e", "Option Bytes  ", {{0x1FFFC000, 1, 16, 5, 0}}},
        LayoutCase{"@Two/0x00000000/2*1Ka/0x00010000/1*1Mg,3*512 c",
                   "Two",
                   {{0, 2, 1024, 1, 0}, {0x00010000, 1, 1024 * 1024, 7, 1}, {0x00110000, 3, 512, 3, 1}}},
        LayoutCase{"@Adjacent/0x0/1*1Kg/0x400/1*1Kg", "Adjacent", {{0, 1, 1024, 7, 0}, {0x400, 1, 1024, 7, 1}}},
        LayoutCase{"@/0xfffff000/4*1Kb", "", {{0xFFFFF000, 4, 1024, 2, 0}}}, // lower-case hex, up to the last byte
        LayoutCase{"@Many/0x0/65536*1 g", "Many", {{0, 65536, 1, 7, 0}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The reason is a part of the message, enough to tell which rule refused the string.
struct BadLayoutCase {
    const char* text;
    const char* reason;
};

class BadLayout : public ::testing::TestWithParam<BadLayoutCase> {};

// Checking the reason as well as the refusal keeps a row from passing because some other rule
// caught the string first.
TEST_P(BadLayout, IsRefusedWithItsReason)
{
    std::string why;
    EXPECT_FALSE(parseMemoryLayout(GetParam().text, &why));
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// Several rows lie just past a limit that ValidLayout accepts: five 1 KiB sectors from 0xFFFFF000
// end 1 KiB beyond 4 GiB, and 65537 is one sector too many. The sector limit covers the whole
// list, so 60000 plus 6000 is refused although each count alone would pass. Regions must rise
// without overlap: two 1 KiB sectors from 0 end at 0x800, past the next region's 0x400. Unit and
// type letters are case-sensitive, and nothing may follow the last sector group.
INSTANTIATE_TEST_SUITE_P(Strings, BadLayout,
                         ::testing::Values(BadLayoutCase{"", "expected '@'"},
                                           BadLayoutCase{"Flash/0x0/1*1Kg", "expected '@'"},
                                           BadLayoutCase{"@Flash", "expected '/' after the memory name"},
                                           BadLayoutCase{"@Flash/", "expected a region address"},
                                           BadLayoutCase{"@Flash/0x/1*1Kg", "expected hexadecimal digits"},
                                           BadLayoutCase{"@Flash/0x0", "expected '/' after the region address"},
                                           BadLayoutCase{"@Flash/0x0/", "expected a decimal sector count"},
                                           BadLayoutCase{"@Flash/0x0/1*1kg", "expected a unit"},
                                           BadLayoutCase{"@Flash/0x0/1*1Bg", "expected a unit"},
                                           BadLayoutCase{"@Flash/0x0/1*1K", "expected a sector type letter"},
                                           BadLayoutCase{"@Flash/0x0/1*1Kh", "expected a sector type letter"},
                                           BadLayoutCase{"@Flash/0x0/1*1KG", "expected a sector type letter"},
                                           BadLayoutCase{"@Flash/0x0/1x1Kg", "expected '*'"},
                                           BadLayoutCase{"@Flash/0x0/*1Kg", "expected a decimal sector count"},
                                           BadLayoutCase{"@Flash/0x0/0*1Kg", "must not be zero"},
                                           BadLayoutCase{"@Flash/0x0/1*0Kg", "must not be zero"},
                                           BadLayoutCase{"@Flash/0x100000000/1*1Kg", "past 32 bits"},
                                           BadLayoutCase{"@Flash/0x123456789ABCDEF01/1*1Kg", "past 32 bits"},
                                           BadLayoutCase{"@Flash/0xFFFFF000/5*1Kg", "past the 4 GiB address space"},
                                           BadLayoutCase{"@Flash/0x0/1*4096Mg", "past the 4 GiB address space"},
                                           BadLayoutCase{"@Flash/0x0/99999999999*1Kg", "too many digits"},
                                           BadLayoutCase{"@Flash/0x0/65537*1 g", "too many sectors"},
                                           BadLayoutCase{"@Flash/0x0/60000*1 g,6000*1 g", "too many sectors"},
                                           BadLayoutCase{"@Flash/0x0/1*1Kg,", "expected a decimal sector count"},
                                           BadLayoutCase{"@Flash/0x0/1*1Kg/", "expected a region address"},
                                           BadLayoutCase{"@Flash/0x0/1*1Kg ", "unexpected character"},
                                           BadLayoutCase{"@Flash/0x1000/1*1Kg/0x0/1*1Kg", "overlaps or precedes"},
                                           BadLayoutCase{"@Flash/0x0/2*1Kg/0x400/1*1Kg", "overlaps or precedes"}));

// A handle stands for the pair of layout list and transfer size, so a change in either has to give
// another one.
TEST(MappingHandles, SameInputsGiveTheSameHandle)
{
    const std::vector<std::string> layouts = {"@Flash/0x08000000/8*2Kg", "@Opt/0x1FFF0000/1*16 e"};
    MappingHandle first = 0, again = 0, otherSize = 0, otherText = 0;
    ASSERT_EQ(DFUMAP_CreateMapping(layouts, 1024, &first), DFU_SUCCESS);
    ASSERT_EQ(DFUMAP_CreateMapping(layouts, 1024, &again), DFU_SUCCESS);
    ASSERT_EQ(DFUMAP_CreateMapping(layouts, 2048, &otherSize), DFU_SUCCESS);
    // Same transfer size and same first layout, but without the second, so only the list tells the
    // two mappings apart.
    ASSERT_EQ(DFUMAP_CreateMapping({layouts[0]}, 1024, &otherText), DFU_SUCCESS);
    // Zero is kept for no mapping: a successful call does not return it, and looking it up yields
    // nothing.
    EXPECT_NE(first, MappingHandle{});
    EXPECT_EQ(again, first);
    EXPECT_NE(otherSize, first);
    EXPECT_NE(otherText, first);

    const std::optional<Mapping> mapping = DFUMAP_Get(first);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->transferSize, 1024u);
    // The count has to be right before alternate 1 is indexed. Alternates keep the order of the
    // layout strings.
    ASSERT_EQ(mapping->alternates.size(), 2u);
    EXPECT_EQ(mapping->alternates[1].name, "Opt");
    EXPECT_EQ(DFUMAP_Get(otherSize)->transferSize, 2048u);
    EXPECT_FALSE(DFUMAP_Get(0));
}

// Every refused call must return the bad-argument status, leave the handle at zero and record a
// reason.
TEST(MappingHandles, BadInputsAreRefused)
{
    // The sizes 0 and 65536 and the lists of 0 and 257 layouts lie just outside what is accepted.
    // In the last row the first layout is good and the second is not, so parsing must not stop at
    // the first.
    struct Case {
        std::vector<std::string> layouts;
        std::uint32_t transferSize;
        const char* reason;
    } cases[] = {
        {{"@F/0x0/1*1Kg"}, 0, "transfer size 0"},
        {{"@F/0x0/1*1Kg"}, 65536, "transfer size 65536"},
        {{}, 1024, "1..256 memory layouts"},
        {std::vector<std::string>(257, "@F/0x0/1*1Kg"), 1024, "1..256 memory layouts"},
        {{"@F/0x0/1*1Kg", "@G/0x0/1*1Kz"}, 1024, "expected a sector type letter"},
    };
    for (const Case& c : cases) {
        // Set to zero anew for each case, so the check below shows that the failed call stored no
        // handle.
        MappingHandle mapping = 0;
        EXPECT_EQ(DFUMAP_CreateMapping(c.layouts, c.transferSize, &mapping), DFU_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(mapping, MappingHandle{});
        // The reason has to be read before the next case runs, because another failing call
        // replaces it.
        EXPECT_NE(DFUFILE_LastError().find(c.reason), std::string::npos) << DFUFILE_LastError();
    }
}

} // namespace
} // namespace kivo::dfu::test

// Planning erase, programming and read-back of an image on a mapping.
#include "dfulib/filter.h"

#include "fixtures.h"

#include <random>

namespace kivo::dfu::test {
namespace {

// Alternate 0: four 1 KiB and one 4 KiB read/erase/write sectors; right
// after them a read/write region that cannot be erased; a gap; a read-only
// sector; a gap; a region whose sector type changes inside it, followed
// right away by a region of the same type as its last sector.
// Alternate 1: option bytes, read/write only.
const char* const kFlash =
    "@Flash/0x08000000/4*1Kg,1*4Kg/0x08002000/2*1Ke/0x08004000/1*1Ka/0x08006000/2*1Kg,1*1Ke/0x08006C00/1*1Ke";
// The string follows the same rules as kFlash, but one 16-byte sector makes up the whole memory,
// with type letter e, readable and writable but not erasable. An erase of it has to be refused
// while programming has to work.
const char* const kOptions = "@Option/0x1FFF0000/1*16 e";
// A 1024-byte sector holds three full steps and 124 bytes over, so a block list cut at sector ends
// instead of transfer-size steps gives visibly different addresses.
constexpr std::uint32_t kTransfer = 300; // not a divisor of any sector, so splits show

// Both layouts go through the real parser, so the sectors, regions and access bits used here are
// the ones the planner meets in use.
Mapping testMapping()
{
    Mapping mapping;
    mapping.transferSize = kTransfer;
    // The order of the list sets the alternate numbers: kFlash becomes index 0 and kOptions index
    // 1, which the cases rely on. Each string must stay parseable, because the result is
    // dereferenced directly.
    for (const char* text : {kFlash, kOptions})
        mapping.alternates.push_back(*parseMemoryLayout(text));
    return mapping;
}

// 0xFF is the value the planner may leave out when skipErasedFF is set and the sector is erasable.
std::vector<std::uint8_t> ff(std::size_t length)
{
    return std::vector<std::uint8_t>(length, 0xFF);
}

// Appends the parts in the order given, so an element's content can be laid out along the 300-byte
// steps, for example one step of 0xFF, one of data and another of 0xFF.
std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Common form for sectors, blocks and ranges, so one expected list type serves all three
// operations. It holds no block content; expectSoundBlocks compares the bytes.
struct Span {
    std::uint32_t address;
    std::uint32_t length;
    // Comparing both fields is what lets EXPECT_EQ compare whole vectors of spans, order included.
    bool operator==(const Span&) const = default;
};

// GoogleTest prints the spans of a failed comparison through this operator. The address is in hex
// to match the case tables and the length in decimal, as in {0x8000400, 1024}; std::dec also
// leaves the stream in decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const Span& span)
{
    return out << std::hex << "{0x" << span.address << ", " << std::dec << span.length << "}";
}

// What a plan lists for its operation, as address spans.
std::vector<Span> spansOf(const OperationPlan& plan)
{
    // The three lists are appended one after the other without looking at the operation. A plan
    // that also filled a list belonging to another operation would yield extra spans and fail the
    // comparison with the expected ones.
    std::vector<Span> spans;
    for (const Sector& s : plan.sectors)
        spans.push_back({s.address, s.size});
    // The cast is needed because brace initialisation does not allow narrowing from std::size_t to
    // the 32-bit length.
    for (const DataBlock& b : plan.blocks)
        spans.push_back({b.address, static_cast<std::uint32_t>(b.data.size())});
    for (const AddressRange& r : plan.ranges)
        spans.push_back({r.address, r.length});
    return spans;
}

// Programming-plan properties that hold for every image: blocks fit the
// transfer size, stay inside one region and one sector type, carry the
// element's own bytes and only leave out all-0xFF blocks over erasable
// sectors. Blocks start at whole transfer-size steps from where their run of
// one region and type (or their element) starts, as the device places
// streamed blocks.
void expectSoundBlocks(const Image& image, const Mapping& mapping, const OperationPlan& plan, bool skipErasedFF)
{
    // The alternate must exist in the mapping, so this function is only for plans that were made,
    // not for refused images.
    const std::vector<Sector>& sectors = mapping.alternates[image.alternate].sectors;
    // upper_bound finds the first sector starting after the address, and the one before it is the
    // answer: 0x08000450 finds 0x08000800 and steps back to 0x08000400. This needs sectors in
    // ascending order and an address not below the first sector. An address in a gap yields the
    // sector before the gap, so the result alone does not prove that the address is inside the
    // memory.
    auto sectorOf = [&](std::uint32_t address) -> const Sector& {
        auto it = std::upper_bound(sectors.begin(), sectors.end(), address,
                                   [](std::uint32_t a, const Sector& s) { return a < s.address; });
        return *(it - 1);
    };
    for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
        const DataBlock& block = plan.blocks[i];
        SCOPED_TRACE("block at " + std::to_string(block.address));
        // This has to stop the function, because the address of the last byte below is computed
        // with size() - 1, which would wrap for an empty block.
        ASSERT_FALSE(block.data.empty());
        EXPECT_LE(block.data.size(), mapping.transferSize);
        const Sector& first = sectorOf(block.address);
        // The last byte itself is looked up, not the address after it. A block that ends exactly
        // at a sector end, such as 256 bytes at 0x08001F00, would otherwise be charged to the
        // sector at 0x08002000.
        const Sector& last = sectorOf(static_cast<std::uint32_t>(block.address + block.data.size() - 1));
        // Looking at the two ends is enough here: with a transfer size of 300 and sectors of at
        // least 1 KiB in alternate 0, a block touches two sectors at most.
        EXPECT_EQ(first.region, last.region);
        EXPECT_EQ(first.access, last.access);
        // Testing the first sector covers the last one too, as their access bits were just
        // compared.
        EXPECT_TRUE(first.access & kWritable);
        if (i > 0) {
            const DataBlock& previous = plan.blocks[i - 1];
            const Sector& previousLast =
                sectorOf(static_cast<std::uint32_t>(previous.address + previous.data.size() - 1));
            // An element restarts the transfer-size steps even when it begins right where the
            // previous one ended, so a short block before it is allowed.
            const bool startsElement =
                std::any_of(image.elements.begin(), image.elements.end(),
                            [&](const DataBlock& element) { return element.address == block.address; });
            // A run goes on only while the blocks touch and region and type stay the same. The
            // blocks at 0x08001F00 and 0x08002000 touch but differ in both, so they belong to two
            // runs. A left-out 0xFF block breaks the contact, and the pair is then not compared.
            const bool sameRun = !startsElement && previous.address + previous.data.size() == block.address &&
                                 previousLast.region == first.region && previousLast.access == first.access;
            if (sameRun) {
                // Only the last block of a run may be short. For 1100 bytes at 0x08000000 the
                // sizes are 300, 300, 300 and 200; a short block earlier would shift the start of
                // the ones after it off the 300-byte steps.
                EXPECT_EQ(previous.data.size(), mapping.transferSize) << "a short block inside a run";
            }
        }
    }
    // Walk each element: every byte is in exactly one block, with its value,
    // or in a left-out all-0xFF stretch over erasable sectors.
    std::size_t next = 0;
    // An empty element has pos equal to end, so it consumes no block.
    for (const DataBlock& element : image.elements) {
        // 64 bits wide, so that the position can move past the last 32-bit address without
        // wrapping to zero.
        std::uint64_t pos = element.address;
        const std::uint64_t end = element.address + element.data.size();
        while (pos < end) {
            // A block is taken only when it starts exactly at the current position. One that
            // starts earlier or overlaps the block before it is never matched and shows up in the
            // final count.
            if (next < plan.blocks.size() && plan.blocks[next].address == pos) {
                const DataBlock& block = plan.blocks[next++];
                const auto from = element.data.begin() + static_cast<std::ptrdiff_t>(pos - element.address);
                // Must hold before the comparison, since std::equal reads as many bytes from the
                // element as the block has and would run past the element's end.
                ASSERT_LE(pos + block.data.size(), end);
                EXPECT_TRUE(std::equal(block.data.begin(), block.data.end(), from));
                pos += block.data.size();
            } else {
                // An assertion rather than an expectation, so a missing block is reported once and
                // not again for each byte that follows.
                ASSERT_TRUE(skipErasedFF) << "byte " << pos << " is in no block";
                // Left-out bytes are checked singly until the position reaches the next block or
                // the end of the element, so one data byte in a skipped stretch is enough to fail.
                EXPECT_EQ(element.data[pos - element.address], 0xFF) << "left out byte " << pos;
                EXPECT_TRUE(sectorOf(static_cast<std::uint32_t>(pos)).access & kErasable);
                ++pos;
            }
        }
    }
    // Blocks outside the elements, repeated blocks and blocks out of order are never matched by
    // the walk, which leaves the index short of the count.
    EXPECT_EQ(next, plan.blocks.size()) << "blocks beyond the elements";
}

// One planning request with its expected outcome: either the exact spans or a refusal.
struct FilterCase {
    // Becomes the test name's suffix, so it may hold only letters, digits and underscores and must
    // be unique within one instantiation. The same label may return in another one, as
    // read_only_sector does, because the instantiation prefix differs.
    const char* label;
    std::uint8_t alternate;
    std::vector<DataBlock> elements;
    // A plain integer, so that a value that is none of the DFU_OP constants can be passed as well.
    std::int32_t operation;
    // Matters to the checks of download cases only; the erase rows all pass true and the upload
    // rows all pass false.
    bool skipErasedFF;
    std::vector<Span> expected; // sectors, blocks or ranges in plan order
    const char* refusal;        // a part of the reason; nullptr when the plan must be made
};

// Carries no state of its own; the erase, download and upload tables all run through the one test
// body below.
class Filter : public ::testing::TestWithParam<FilterCase> {};

// Compares the plan with the exact spans of the case and, for downloads, also applies the general
// block rules, which check the content that spans do not show.
TEST_P(Filter, PlansOrRefuses)
{
    const FilterCase& c = GetParam();
    Image image;
    image.alternate = c.alternate;
    image.elements = c.elements;
    const Mapping mapping = testMapping();
    std::string why;
    const std::optional<OperationPlan> plan = planOperation(image, mapping, c.operation, c.skipErasedFF, &why);
    // Only a part of the reason is searched for, so a row names what matters, such as the address
    // or the missing access, and leaves the rest of the wording free.
    if (c.refusal) {
        EXPECT_FALSE(plan);
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        // A refused request has no plan, so nothing after this point could be dereferenced.
        return;
    }
    ASSERT_TRUE(plan) << why;
    EXPECT_EQ(plan->operation, c.operation);
    EXPECT_EQ(plan->alternate, c.alternate);
    // The plan has to repeat the mapping's transfer size, since its blocks were cut to it.
    EXPECT_EQ(plan->transferSize, kTransfer);
    EXPECT_EQ(spansOf(*plan), c.expected);
    // The block rules make sense only for programming: an erase lists sectors and an upload lists
    // ranges, so the walk over the elements would find no blocks.
    if (c.operation == DFU_OP_DOWNLOAD)
        expectSoundBlocks(image, mapping, *plan, c.skipErasedFF);
}

// An erase lists whole sectors, each once and by address, whatever the order of the elements. In
// the first row 0x08000010 and 0x08000020 share a sector, 0x08000300 plus 0x200 ends at 0x08000500
// and adds the second, and 0x08001800 lies in the 4 KiB one. One unsuitable sector refuses the
// whole plan: 32 bytes at 0x08001FF0 reach 0x08002010, which cannot be erased. Elements overlap
// from a single shared byte: 16 bytes at 0x08000000 include 0x0800000F.
INSTANTIATE_TEST_SUITE_P(
    Erase, Filter,
    ::testing::Values(
        FilterCase{"sectors_touched_once_in_address_order",
                   0,
                   {{0x08001800, pattern(16)},
                    {0x08000010, pattern(16)},
                    {0x08000020, pattern(16)},
                    {0x08000300, pattern(0x200)}},
                   DFU_OP_ERASE,
                   true,
                   {{0x08000000, 1024}, {0x08000400, 1024}, {0x08001000, 4096}},
                   nullptr},
        FilterCase{"element_over_five_sectors",
                   0,
                   {{0x08000200, pattern(0x1000)}},
                   DFU_OP_ERASE,
                   true,
                   {{0x08000000, 1024}, {0x08000400, 1024}, {0x08000800, 1024}, {0x08000C00, 1024}, {0x08001000, 4096}},
                   nullptr},
        FilterCase{"not_erasable_sector",
                   0,
                   {{0x08001FF0, pattern(32)}},
                   DFU_OP_ERASE,
                   true,
                   {},
                   "the sector at 0x08002000 is readable and writable, it must be erasable and writable"},
        FilterCase{"read_only_sector", 0, {{0x08004000, pattern(4)}}, DFU_OP_ERASE, true, {}, "must be erasable"},
        FilterCase{"option_bytes", 1, {{0x1FFF0000, pattern(16)}}, DFU_OP_ERASE, true, {}, "must be erasable"},
        FilterCase{"overlapping_elements",
                   0,
                   {{0x08000000, pattern(16)}, {0x0800000F, pattern(2)}},
                   DFU_OP_ERASE,
                   true,
                   {},
                   "element 0 and element 1 overlap at 0x0800000F"}),
    [](const auto& info) { return std::string(info.param.label); });

// Steps count from the start of a run: 1100 bytes give blocks at offsets 0, 300, 600 and 900, the
// last crossing the sector end at 1024. At 0x08002000 a run ends, so 0x200 bytes from 0x08001F00
// become 256 and 256. In the skipping row the steps at 0, 600 and 900 are all 0xFF, leaving the
// one at 0x0800012C. The flag has no effect at 0x08002000, where sectors cannot be erased and old
// content might remain. Refusals name the first bad address, such as 0x08002800 for 32 bytes at
// 0x080027F0.
INSTANTIATE_TEST_SUITE_P(Download, Filter,
                         ::testing::Values(
                             // Blocks may span sectors of one region and one type ...
                             FilterCase{"transfer_size_steps_across_equal_sectors",
                                        0,
                                        {{0x08000000, pattern(1100)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08000000, 300}, {0x0800012C, 300}, {0x08000258, 300}, {0x08000384, 200}},
                                        nullptr},
                             // ... but split where the type changes, and where a region ends.
                             FilterCase{"split_where_the_sector_type_changes",
                                        0,
                                        {{0x08001F00, pattern(0x200)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08001F00, 256}, {0x08002000, 256}},
                                        nullptr},
                             FilterCase{"split_where_the_type_changes_inside_a_region",
                                        0,
                                        {{0x08006700, pattern(0x200)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08006700, 256}, {0x08006800, 256}},
                                        nullptr},
                             FilterCase{"split_at_a_region_boundary",
                                        0,
                                        {{0x08006B00, pattern(0x200)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08006B00, 256}, {0x08006C00, 256}},
                                        nullptr},
                             FilterCase{"erased_ff_blocks_left_out",
                                        0,
                                        {{0x08000000, join({ff(300), pattern(300), ff(300), ff(10)})}},
                                        DFU_OP_DOWNLOAD,
                                        true,
                                        {{0x0800012C, 300}},
                                        nullptr},
                             FilterCase{"ff_blocks_sent_without_the_flag",
                                        0,
                                        {{0x08000000, ff(600)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08000000, 300}, {0x0800012C, 300}},
                                        nullptr},
                             FilterCase{"ff_blocks_sent_where_nothing_was_erased",
                                        0,
                                        {{0x08002000, ff(300)}, {0x08002400, ff(16)}},
                                        DFU_OP_DOWNLOAD,
                                        true,
                                        {{0x08002000, 300}, {0x08002400, 16}},
                                        nullptr},
                             FilterCase{"option_bytes_are_writable",
                                        1,
                                        {{0x1FFF0000, pattern(16)}},
                                        DFU_OP_DOWNLOAD,
                                        true,
                                        {{0x1FFF0000, 16}},
                                        nullptr},
                             FilterCase{"empty_element_gives_no_block",
                                        0,
                                        {{0x08000000, {}}, {0x08000010, pattern(4)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {{0x08000010, 4}},
                                        nullptr},
                             FilterCase{"read_only_sector",
                                        0,
                                        {{0x08004000, pattern(8)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "the sector at 0x08004000 is readable, it must be writable"},
                             FilterCase{"into_a_gap",
                                        0,
                                        {{0x080027F0, pattern(32)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "0x08002800 is outside the memory \"Flash\" of alternate setting 0"},
                             FilterCase{"before_the_memory",
                                        0,
                                        {{0x07FFFFFF, pattern(2)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "0x07FFFFFF is outside the memory"},
                             FilterCase{"past_the_memory",
                                        0,
                                        {{0x08006FFF, pattern(2)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "0x08007000 is outside the memory"},
                             FilterCase{"second_element_outside",
                                        0,
                                        {{0x08000000, pattern(8)}, {0x20000000, pattern(8)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "element 1 (0x20000000..0x20000008): 0x20000000 is outside"},
                             FilterCase{"past_4GiB",
                                        0,
                                        {{0xFFFFFF00, pattern(0x200)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "runs past the 4 GiB address space"},
                             FilterCase{"alternate_not_in_the_mapping",
                                        2,
                                        {{0x08000000, pattern(8)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "alternate setting 2, the device has 2"},
                             FilterCase{"overlapping_elements",
                                        0,
                                        {{0x08000100, pattern(16)}, {0x08000000, pattern(0x101)}},
                                        DFU_OP_DOWNLOAD,
                                        false,
                                        {},
                                        "overlap at 0x08000100"}),
                         [](const auto& info) { return std::string(info.param.label); });

// An upload neither sorts, splits nor merges: each element gives one range, even an empty one,
// which a download drops. Read-only sectors are allowed, and a range may cross types and regions
// as long as they touch: 0x08001000 plus 0x1800 ends exactly at 0x08002800. With 0x200 bytes from
// 0x08004300 the memory ends at 0x08004400, the address the refusal names.
INSTANTIATE_TEST_SUITE_P(
    Upload, Filter,
    ::testing::Values(FilterCase{"one_range_per_element_in_element_order",
                                 0,
                                 {{0x08004000, pattern(1024)}, {0x08000000, pattern(5000)}, {0x08000010, {}}},
                                 DFU_OP_UPLOAD,
                                 false,
                                 {{0x08004000, 1024}, {0x08000000, 5000}, {0x08000010, 0}},
                                 nullptr},
                      FilterCase{"across_regions_and_types",
                                 0,
                                 {{0x08001000, pattern(0x1800)}},
                                 DFU_OP_UPLOAD,
                                 false,
                                 {{0x08001000, 0x1800}},
                                 nullptr},
                      FilterCase{"into_a_gap",
                                 0,
                                 {{0x08004300, pattern(0x200)}},
                                 DFU_OP_UPLOAD,
                                 false,
                                 {},
                                 "0x08004400 is outside the memory"},
                      FilterCase{
                          "unknown_operation", 0, {{0x08000000, pattern(8)}}, 1, false, {}, "unknown operation 1"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FilterDownload, GeneratedImagesGiveSoundBlocks)
{
    // Elements of random placement, length and content (fixed seed), many
    // of them mostly 0xFF, over the writable part of alternate 0.
    const Mapping mapping = testMapping();
    // Half-open address ranges. Each joins two touching regions, so elements can cross a region
    // end, and both avoid gaps and the read-only sector, so every generated image must get a plan.
    const std::pair<std::uint32_t, std::uint32_t> writable[] = {{0x08000000, 0x08002800}, {0x08006000, 0x08007000}};
    // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
    // instead of distributions, whose results may differ between libraries. A failing round can
    // therefore be repeated by its number.
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        Image image;
        for (const auto& [begin, end] : writable) {
            // Starting up to 63 bytes in makes most runs begin off a sector start.
            std::uint32_t pos = begin + random() % 64;
            // The limit of six counts the elements of both ranges together, so a well-filled first
            // range can leave few or none for the second. The first range starts below its end, so
            // an image has at least one element.
            while (pos < end && image.elements.size() < 6) {
                // Between 1 and 2500 bytes, cut so that the element ends inside the range. The
                // explicit type is needed because the generator's result may be wider than 32
                // bits.
                const std::uint32_t length = std::min<std::uint32_t>(1 + random() % 2500, end - pos);
                std::vector<std::uint8_t> data = ff(length);
                // Byte 0 is set first, then one byte every 1 to 400 positions. Up to 399 bytes of
                // 0xFF can remain between two of them, enough to cover a whole 300-byte block that
                // may be skipped.
                for (std::uint32_t i = 0; i < length; i += 1 + random() % 400)
                    data[i] = static_cast<std::uint8_t>(random());
                image.elements.push_back({pos, std::move(data)});
                // The position only grows, so elements cannot overlap. A gap of 0 is possible and
                // makes two elements touch, which has to restart the steps.
                pos += length + random() % 700;
            }
        }
        // The same image is planned both ways, so a block missing without the flag cannot be
        // mistaken for a permitted omission.
        for (bool skip : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (skip ? " skipping 0xFF" : ""));
            std::string why;
            const std::optional<OperationPlan> plan = planOperation(image, mapping, DFU_OP_DOWNLOAD, skip, &why);
            ASSERT_TRUE(plan) << why;
            expectSoundBlocks(image, mapping, *plan, skip);
            // A failed ASSERT in expectSoundBlocks leaves only that function. Without this check
            // the loop would carry on and bury the first failure under those of later rounds.
            if (HasFatalFailure())
                return;
        }
    }
}

} // namespace
} // namespace kivo::dfu::test

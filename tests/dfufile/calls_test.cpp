// The DFUFILE_* calls: handles, image lifetime, the two-call element access
// and the image store shared with the operation library.
#include "dfulib/dfufile.h"
#include "dfulib/image_store.h"
#include "dfulib/mapping.h"

#include "fixtures.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>

// Each kind of handle is its own type: one cannot stand for another, and a
// number becomes a handle only when wrapped on purpose.
static_assert(!std::is_convertible_v<ImageHandle, MappingHandle>);
static_assert(!std::is_convertible_v<DfuFileHandle, ImageHandle>);
static_assert(!std::is_convertible_v<OperationHandle, ImageHandle>);
// Only the conversion from a std::uint32_t is ruled out here; the tests below still write a
// literal 0 for an empty handle.
static_assert(!std::is_convertible_v<std::uint32_t, ImageHandle>);
static_assert(std::is_trivially_copyable_v<ImageHandle> && sizeof(OperationHandle) == 4);

namespace kivo::dfu::test {
namespace {

// Gives each test an open file with two targets and the first of its images. Tests may close the
// file or destroy the image themselves.
class FileCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = writeTempFile("calls.dfu", writeDfu(twoTargetModel()));
        // The three identifiers are passed as null, which the call accepts when the caller does
        // not want them.
        ASSERT_EQ(DFUFILE_OpenExistingDFUFile(path.c_str(), &m_file, nullptr, nullptr, nullptr, &m_count), DFU_SUCCESS)
            << DFUFILE_LastError();
        ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(m_file, 0, &m_image), DFU_SUCCESS);
    }
    void TearDown() override
    {
        // The results are ignored on purpose: after a test has released either handle itself, the
        // call here just answers DFU_ERROR_BAD_HANDLE.
        DFUFILE_DestroyImage(&m_image);
        DFUFILE_CloseDFUFile(m_file);
    }

    // Reads one element with the two calls a client makes: null data yields the length, then a
    // buffer of that length yields the bytes. An empty element returns an empty vector. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<std::uint8_t> elementData(ImageHandle image, std::uint32_t index)
    {
        ImageElement element{};
        EXPECT_EQ(DFUFILE_GetImageElement(image, index, &element), DFU_SUCCESS);
        std::vector<std::uint8_t> data(element.dataLength);
        element.data = data.data();
        EXPECT_EQ(DFUFILE_GetImageElement(image, index, &element), DFU_SUCCESS);
        return data;
    }

    // Zero stands for no handle: the calls answer it with DFU_ERROR_BAD_HANDLE, and a successful
    // open gives something else.
    DfuFileHandle m_file = 0;
    ImageHandle m_image = 0;
    std::uint32_t m_count = 0;
};

TEST_F(FileCalls, OpenReportsSuffixAndTargets)
{
    std::uint16_t vendor = 0, product = 0, device = 0;
    std::uint32_t count = 0;
    DfuFileHandle file = 0;
    const std::string path = writeTempFile("open.dfu", writeDfu(twoTargetModel()));
    ASSERT_EQ(DFUFILE_OpenExistingDFUFile(path.c_str(), &file, &vendor, &product, &device, &count), DFU_SUCCESS);
    EXPECT_NE(file, DfuFileHandle{});
    EXPECT_EQ(vendor, 0x1209);
    EXPECT_EQ(product, 0x0001);
    EXPECT_EQ(device, 0x0200);
    EXPECT_EQ(count, 2u);

    ImageHandle second = 0;
    std::uint8_t alternate = 0;
    ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(file, 1, &second), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_GetImageAlternate(second, &alternate), DFU_SUCCESS);
    EXPECT_EQ(alternate, 1);
    // The file has images 0 and 1, so 2 is the first index past the end. The failed read must
    // leave the handle in second alone, since it is destroyed through that variable below.
    EXPECT_EQ(DFUFILE_ReadImageFromDFUFile(file, 2, &second), DFU_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(DFUFILE_CloseDFUFile(file), DFU_SUCCESS);
    EXPECT_EQ(DFUFILE_DestroyImage(&second), DFU_SUCCESS);
}

TEST(FileOpen, RefusalsSayWhy)
{
    std::vector<std::uint8_t> badCrc = writeDfu(twoTargetModel());
    // Changed after writeDfu has computed the checksum; XOR with 0xFF alters the byte whatever its
    // value was.
    badCrc[100] ^= 0xFF;
    // Sparse: takes no disk space, and must be refused before it is read.
    const std::string huge = writeTempFile("huge.dfu", {});
    // One byte above the limit, 268435457 bytes, so the test also pins the exact boundary named in
    // the expected reason.
    std::filesystem::resize_file(huge, kDfuMaxFileSize + 1);
    struct Case {
        std::string path;
        DfuStatus status;
        // A part of the error text, searched for in DFUFILE_LastError. For the missing file it is
        // just the file name.
        const char* reason;
    };
    std::vector<Case> cases = {
        {huge, DFU_ERROR_FILE, "larger than 268435456 bytes"},
        {writeTempFile("bad_crc.dfu", badCrc), DFU_ERROR_FILE, "CRC mismatch"},
        {writeTempFile("empty.dfu", {}), DFU_ERROR_FILE, "too short"},
        {::testing::TempDir() + "/no_such_file.dfu", DFU_ERROR_FILE, "no_such_file.dfu"},
        {::testing::TempDir(), DFU_ERROR_FILE, "not a regular file"},
    };
#ifndef _WIN32
    // A FIFO with no writer: opening it to read would wait forever. (Windows
    // has none in its file system.)
    const std::string fifo = ::testing::TempDir() + "/kivo_dfufile_fifo.dfu";
    // A FIFO left by an earlier run would make mkfifo fail, because it does not replace an
    // existing path.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, DFU_ERROR_FILE, "not a regular file"});
#endif
    for (const Case& c : cases) {
        DfuFileHandle file = 0;
        std::uint32_t count = 0;
        EXPECT_EQ(DFUFILE_OpenExistingDFUFile(c.path.c_str(), &file, nullptr, nullptr, nullptr, &count), c.status)
            << c.path;
        EXPECT_NE(DFUFILE_LastError().find(c.reason), std::string::npos) << DFUFILE_LastError();
        // A refused open must not leave a handle that the caller could take for an open file.
        EXPECT_EQ(file, DfuFileHandle{});
    }
}

TEST_F(FileCalls, ImageOutlivesItsFile)
{
    ASSERT_EQ(DFUFILE_CloseDFUFile(m_file), DFU_SUCCESS);
    // The file is closed by now, so these bytes can only come from what the image itself keeps.
    EXPECT_EQ(elementData(m_image, 0), pattern(40));
    EXPECT_EQ(DFUFILE_CloseDFUFile(m_file), DFU_ERROR_BAD_HANDLE);
}

TEST_F(FileCalls, PlannedBlocksKeepTheirBytesWhenImageAndFileAreGone)
{
    MappingHandle mapping = 0;
    // Describes one 64 KB sector at each of two addresses, enough for both elements of the image.
    // The 16 limits the block size: the 40-byte element is planned as 16, 16 and 8 bytes.
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    const std::shared_ptr<const Image> held = imageForOperation(m_image); // as a launched operation holds it
    ASSERT_EQ(DFUFILE_DestroyImage(&m_image), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_CloseDFUFile(m_file), DFU_SUCCESS);

    ASSERT_TRUE(held && held->plan);
    // Joining the blocks in plan order must give the first element's 40 bytes followed by the
    // second's 12. This checks the split and the order as well as the lifetime of the data.
    std::vector<std::uint8_t> programmed;
    for (const DataBlock& block : held->plan->blocks)
        programmed.insert(programmed.end(), block.data.begin(), block.data.end());
    std::vector<std::uint8_t> expected = pattern(40);
    const std::vector<std::uint8_t> second = pattern(12, 9);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(programmed, expected);
}

TEST_F(FileCalls, DeadHandlesFailWithoutTouchingOutputs)
{
    ImageHandle destroyed = 0;
    ASSERT_EQ(DFUFILE_DuplicateImage(m_image, &destroyed), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_DestroyImage(&destroyed), DFU_SUCCESS);
    MappingHandle mapping = 0;
    // A live mapping, so that the bad handle reported by the filter call in the loop can only be
    // the image's.
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg"}, 64, &mapping), DFU_SUCCESS);

    // Three ways of being dead: the zero handle, one that was valid and has been destroyed, and a
    // number that was not handed out here.
    for (ImageHandle dead : {ImageHandle{}, destroyed, ImageHandle{0xFFFFFFF0}}) {
        SCOPED_TRACE(dead.value);
        // The outputs start with recognisable values, so a call that writes before it checks the
        // handle shows up at the end of the loop.
        std::uint8_t alternate = 0xAA;
        std::uint32_t count = 0xAAAA;
        char name[8] = "keep";
        ImageHandle copy = 0;
        ImageElement element{};
        EXPECT_EQ(DFUFILE_GetImageAlternate(dead, &alternate), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_GetImageName(dead, name, sizeof name), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_DuplicateImage(dead, &copy), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_FilterImageForOperation(dead, mapping, DFU_OP_ERASE, 1), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_GetImageNbElement(dead, &count), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_GetImageElement(dead, 0, &element), DFU_ERROR_BAD_HANDLE);
        ImageHandle again = dead;
        EXPECT_EQ(DFUFILE_DestroyImage(&again), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(imageForOperation(dead), nullptr);
        EXPECT_EQ(alternate, 0xAA);
        EXPECT_EQ(count, 0xAAAAu);
        EXPECT_STREQ(name, "keep");
        EXPECT_EQ(copy, ImageHandle{});
    }
    for (DfuFileHandle dead : {DfuFileHandle{}, DfuFileHandle{0xFFFFFFF0}}) {
        ImageHandle image = 0;
        EXPECT_EQ(DFUFILE_ReadImageFromDFUFile(dead, 0, &image), DFU_ERROR_BAD_HANDLE);
        EXPECT_EQ(DFUFILE_CloseDFUFile(dead), DFU_ERROR_BAD_HANDLE);
    }
    // The opposite pairing: the image is live and the mapping is the zero handle.
    EXPECT_EQ(DFUFILE_FilterImageForOperation(m_image, 0, DFU_OP_ERASE, 1), DFU_ERROR_BAD_HANDLE);
}

TEST_F(FileCalls, DestroyedHandleIsNotHandedOutAgainSoon)
{
    ImageHandle first = 0;
    ASSERT_EQ(DFUFILE_DuplicateImage(m_image, &first), DFU_SUCCESS);
    const ImageHandle released = first;
    ASSERT_EQ(DFUFILE_DestroyImage(&first), DFU_SUCCESS);
    EXPECT_EQ(first, released); // the caller's variable is left as it was
    // The hundred copies stay alive together, so each needs a handle of its own while the released
    // one is free. Reusing it at once would let a stale variable reach somebody else's image.
    std::vector<ImageHandle> later(100);
    for (ImageHandle& handle : later) {
        ASSERT_EQ(DFUFILE_DuplicateImage(m_image, &handle), DFU_SUCCESS);
        EXPECT_NE(handle, released);
        EXPECT_NE(handle, ImageHandle{});
    }
    for (ImageHandle& handle : later)
        DFUFILE_DestroyImage(&handle);
}

TEST_F(FileCalls, ElementTwoCallAccess)
{
    // First call: null data gives address and length.
    ImageElement element{};
    ASSERT_EQ(DFUFILE_GetImageElement(m_image, 0, &element), DFU_SUCCESS);
    EXPECT_EQ(element.address, 0x00010000u);
    EXPECT_EQ(element.dataLength, 40u);

    struct Case {
        const char* label;
        std::uint32_t bufferSize;   // real buffer bytes
        // Zero together with a non-null pointer is not a query: the caller vouches for enough room
        // and the whole element is copied.
        std::uint32_t declaredSize; // dataLength on entry
        DfuStatus status;
        bool copied;
    } cases[] = {
        {"exact buffer", 40, 40, DFU_SUCCESS, true},
        {"larger buffer", 48, 48, DFU_SUCCESS, true},
        {"zero means room guaranteed", 40, 0, DFU_SUCCESS, true},
        {"short buffer", 39, 39, DFU_ERROR_BAD_ARGUMENT, false},
        {"one byte", 1, 1, DFU_ERROR_BAD_ARGUMENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled with 0x5A throughout, so any byte the call writes where it should not can be seen
        // afterwards.
        std::vector<std::uint8_t> buffer(c.bufferSize + 8, 0x5A); // 8 guard bytes past the buffer
        ImageElement call{0, c.declaredSize, buffer.data()};
        EXPECT_EQ(DFUFILE_GetImageElement(m_image, 0, &call), c.status);
        // The true length comes back even when the buffer is refused, so a caller can allocate 40
        // bytes and call again.
        EXPECT_EQ(call.dataLength, 40u);
        const std::vector<std::uint8_t> expected = pattern(40);
        if (c.copied) {
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        }
        // After a copy, the bytes from 40 on must be intact: for the 48-byte buffer these are its
        // last 8 and the 8 guard bytes. After a refusal nothing may be written, not even the part
        // that would have fitted.
        const std::size_t untouchedFrom = c.copied ? 40 : 0;
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(untouchedFrom), buffer.end(),
                                [](std::uint8_t b) { return b == 0x5A; }));
    }
    ImageElement past{};
    EXPECT_EQ(DFUFILE_GetImageElement(m_image, 2, &past), DFU_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(DFUFILE_GetImageElement(m_image, 0, nullptr), DFU_ERROR_BAD_ARGUMENT);
}

TEST_F(FileCalls, NameIsCutToFitAndTerminated)
{
    struct Case {
        std::size_t size;
        // The size counts the terminating zero: 5 just holds "Main", 4 leaves room for "Mai", and
        // 1 for the terminator alone.
        const char* expected;
    } cases[] = {{512, "Main"}, {5, "Main"}, {4, "Mai"}, {1, ""}};
    for (const Case& c : cases) {
        std::vector<char> name(c.size + 1, 'x');
        ASSERT_EQ(DFUFILE_GetImageName(m_image, name.data(), c.size), DFU_SUCCESS);
        EXPECT_STREQ(name.data(), c.expected);
        EXPECT_EQ(name[c.size], 'x'); // nothing written past the given size
    }
    char none[1];
    // With size 0 not even the terminator fits, so the call is refused instead of returning an
    // unterminated name.
    EXPECT_EQ(DFUFILE_GetImageName(m_image, none, 0), DFU_ERROR_BAD_ARGUMENT);
}

TEST_F(FileCalls, DuplicateIsIndependentAndKeepsThePlan)
{
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    ImageHandle copy = 0;
    ASSERT_EQ(DFUFILE_DuplicateImage(m_image, &copy), DFU_SUCCESS);
    ASSERT_NE(copy, m_image);

    // Changing the original (a new plan, then a read-back) leaves the copy.
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_UPLOAD, 0), DFU_SUCCESS);
    // The seed 99 differs from those of the file's elements, so a copy that shared its bytes with
    // the original would fail the comparison below.
    storeReadBack(imageForOperation(m_image), {pattern(40, 99), pattern(12, 99)});
    ASSERT_EQ(DFUFILE_DestroyImage(&m_image), DFU_SUCCESS);

    const std::shared_ptr<const Image> held = imageForOperation(copy);
    ASSERT_TRUE(held && held->plan);
    // Still the plan the original had when it was duplicated, not the upload plan made for the
    // original afterwards.
    EXPECT_EQ(held->plan->operation, DFU_OP_DOWNLOAD);
    EXPECT_EQ(held->plan->blocks.size(), 4u); // 40 bytes as 16+16+8, 12 bytes as one block
    EXPECT_EQ(elementData(copy, 0), pattern(40));
    DFUFILE_DestroyImage(&copy);
}

TEST_F(FileCalls, RefusedFilterRemovesAnEarlierPlan)
{
    MappingHandle fits = 0, tooSmall = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &fits), DFU_SUCCESS);
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg"}, 16, &tooSmall), DFU_SUCCESS);
    struct Case {
        const char* label;
        MappingHandle mapping;
        std::int32_t operation;
        // Flags 0 and 1 are both accepted elsewhere in these tests; 2 is the unknown one.
        std::uint32_t flag;
        DfuStatus status;
    } cases[] = {
        {"element outside the memory", tooSmall, DFU_OP_DOWNLOAD, 0, DFU_ERROR_MEMORY},
        {"unknown operation", fits, 1, 0, DFU_ERROR_BAD_ARGUMENT},
        {"unknown flag", fits, DFU_OP_DOWNLOAD, 2, DFU_ERROR_BAD_ARGUMENT},
        {"unknown mapping", MappingHandle{0xFFFFFF00}, DFU_OP_DOWNLOAD, 0, DFU_ERROR_BAD_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round needs a new plan, because the refused call of the round before has removed
        // the last one. Without it the final check would pass for the wrong reason.
        ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, fits, DFU_OP_ERASE, 1), DFU_SUCCESS);
        ASSERT_TRUE(imageForOperation(m_image)->plan);
        EXPECT_EQ(DFUFILE_FilterImageForOperation(m_image, c.mapping, c.operation, c.flag), c.status);
        EXPECT_FALSE(DFUFILE_LastError().empty());
        // The image is fetched again, since a pointer taken before the call would keep showing the
        // earlier plan. With the plan gone, an operation cannot run on one left from an earlier,
        // different request.
        EXPECT_FALSE(imageForOperation(m_image)->plan);
    }
}

TEST_F(FileCalls, FilterLeavesTheCallersElementsAlone)
{
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    for (std::int32_t operation : {DFU_OP_ERASE, DFU_OP_DOWNLOAD, DFU_OP_UPLOAD}) {
        ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, operation, 1), DFU_SUCCESS);
        std::uint32_t count = 0;
        ASSERT_EQ(DFUFILE_GetImageNbElement(m_image, &count), DFU_SUCCESS);
        // Planning splits the data into blocks, but that must stay inside the plan: the caller
        // still sees two elements, not the four blocks of a download.
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(elementData(m_image, 0), pattern(40));
        EXPECT_EQ(elementData(m_image, 1), pattern(12, 9));
    }
}

TEST_F(FileCalls, OperationKeepsItsImageWhateverTheCallerDoes)
{
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_DOWNLOAD, 0), DFU_SUCCESS);
    // Taken before the handle is used again. Filtering must give the handle a new state and leave
    // the object held here unchanged; the shared pointer keeps it alive after the destroy.
    const std::shared_ptr<const Image> running = imageForOperation(m_image);
    ASSERT_TRUE(running && running->plan);

    // The caller re-filters and then destroys its handle: the operation's
    // image and plan stay exactly as launched.
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_ERASE, 0), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_DestroyImage(&m_image), DFU_SUCCESS);
    EXPECT_EQ(running->plan->operation, DFU_OP_DOWNLOAD);
    EXPECT_EQ(running->elements[0].data, pattern(40));
}

TEST_F(FileCalls, ReadBackReachesTheElementCalls)
{
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    struct Case {
        const char* label;
        // One buffer for each element, matched by position; the list may be shorter than the
        // image.
        std::vector<std::vector<std::uint8_t>> readBack;
        std::vector<std::vector<std::uint8_t>> expected;
    } cases[] = {
        {"both elements", {pattern(40, 77), pattern(12, 66)}, {pattern(40, 77), pattern(12, 66)}},
        {"short read keeps its length", {pattern(39, 77), pattern(12, 66)}, {pattern(39, 77), pattern(12, 66)}},
        // A missing buffer must not leave the file's bytes in place, or a
        // comparison with the file would pass without a read-back.
        {"missing buffer leaves the element empty", {pattern(40, 77)}, {pattern(40, 77), {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case reads a new image from the file, so no result can come from the read-back
        // stored by the case before.
        ImageHandle verify = 0;
        ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(m_file, 0, &verify), DFU_SUCCESS);
        ASSERT_EQ(DFUFILE_FilterImageForOperation(verify, mapping, DFU_OP_UPLOAD, 0), DFU_SUCCESS);
        storeReadBack(imageForOperation(verify), c.readBack);
        EXPECT_EQ(elementData(verify, 0), c.expected[0]);
        EXPECT_EQ(elementData(verify, 1), c.expected[1]);
        DFUFILE_DestroyImage(&verify);
    }
    // The file's other image is not touched.
    EXPECT_EQ(elementData(m_image, 0), pattern(40));
}

TEST_F(FileCalls, ConcurrentCallersSeeWholeImages)
{
    // A worker keeps storing read-backs into one image while other threads
    // duplicate, filter, read and destroy it. Every element read must be
    // either the file's bytes or one whole read-back, never a mix, and no
    // call may fail on a live handle. (Run under TSan to see the races.)
    MappingHandle mapping = 0;
    ASSERT_EQ(DFUMAP_CreateMapping({"@M/0x00010000/1*64Kg/0x00020000/1*64Kg"}, 16, &mapping), DFU_SUCCESS);
    ASSERT_EQ(DFUFILE_FilterImageForOperation(m_image, mapping, DFU_OP_UPLOAD, 0), DFU_SUCCESS);
    // Applies to the worker and to each of the three readers, which makes 300 stored read-backs
    // against 900 checked copies.
    constexpr int kRounds = 300;

    std::thread worker([&] { // one read-back after another, each on the image as it then is
        // The round number is also the seed, cut to eight bits: round 256 uses seed 0 again.
        for (int i = 0; i < kRounds; ++i)
            storeReadBack(imageForOperation(m_image), {pattern(40, static_cast<std::uint8_t>(i)), pattern(12, 200)});
    });
    std::vector<std::thread> readers;
    // The readers only count what goes wrong, in an atomic since they share it; the test judges
    // the total once they have all finished.
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ImageHandle copy = 0;
                std::vector<std::uint8_t> data(40);
                ImageElement element{0, 40, data.data()};
                // The steps run in this order and stop at the first failure. The reader filters
                // and destroys its own copy, so the worker is the only one that changes the shared
                // image.
                const bool ok = DFUFILE_DuplicateImage(m_image, &copy) == DFU_SUCCESS &&
                                DFUFILE_FilterImageForOperation(copy, mapping, DFU_OP_DOWNLOAD, 1) == DFU_SUCCESS &&
                                DFUFILE_GetImageElement(copy, 0, &element) == DFU_SUCCESS &&
                                DFUFILE_DestroyImage(&copy) == DFU_SUCCESS;
                // The file's bytes are tried first, for a copy made before the first read-back was
                // stored. The 256 seeds then cover every pattern the worker can write; data mixed
                // from two of them matches none.
                bool whole = data == pattern(40);
                for (int seed = 0; seed < 256 && !whole; ++seed)
                    whole = data == pattern(40, static_cast<std::uint8_t>(seed));
                if (!ok || !whole)
                    ++failures;
            }
        });
    }
    worker.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(failures.load(), 0);
    // The last round is 299, which as an eight-bit seed is 299 - 256 = 43. The readers' downloads
    // and destroys must not have reached the shared image, so exactly this read-back remains.
    EXPECT_EQ(elementData(m_image, 0), pattern(40, static_cast<std::uint8_t>(kRounds - 1)));
}

} // namespace
} // namespace kivo::dfu::test

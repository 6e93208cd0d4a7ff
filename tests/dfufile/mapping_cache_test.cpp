// The device check builds the mapping about three times a second; building
// it again for the same device must be a lookup that allocates nothing.
#include "dfulib/mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(MappingCache, RepeatedMappingAllocatesNothing)
{
    const std::vector<std::string> layouts = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                                              "@Option Bytes  /0x1FFFC000/01*016 e"};
    MappingHandle first = 0;
    ASSERT_EQ(DFUMAP_CreateMapping(layouts, 2048, &first), DFU_SUCCESS);

    MappingHandle again = 0;
    const long before = g_allocations.load();
    const DfuStatus status = DFUMAP_CreateMapping(layouts, 2048, &again);
    const long allocations = g_allocations.load() - before;
    EXPECT_EQ(status, DFU_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_EQ(allocations, 0);
}

// The tests reach libusb's view of the emulated bus only under umockdev's
// preload library: without it, start again with it.
#include "sim/umockdev/umockdev_bus.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (!kivo::sim::umockdevActive()) {
        const std::string error = kivo::sim::reexecUnderUmockdev(argv);
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

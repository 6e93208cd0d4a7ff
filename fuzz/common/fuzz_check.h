// What the fuzz entries share: a property that must hold for every input
// aborts the run, so libFuzzer and the replay program both report it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kivo::fuzz {

[[noreturn]] inline void broken(const char* property)
{
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

inline void require(bool holds, const char* property)
{
    if (!holds)
        broken(property);
}

} // namespace kivo::fuzz

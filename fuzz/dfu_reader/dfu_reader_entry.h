// One fuzz input through the .dfu reader, the writer, the planner and the
// memory-layout parser. Aborts when a property that must hold for every
// input fails, so both libFuzzer and the replay program report it.
#pragma once

#include <cstddef>
#include <cstdint>

int fuzzDfuReader(const std::uint8_t* data, std::size_t size);

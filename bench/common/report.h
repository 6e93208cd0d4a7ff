// How every benchmark program prints: table rows first, then the figures
// the suite is judged by as `ratio <name> <value>` lines. bench/run.sh runs
// the programs and puts all rows before all ratio lines.
#pragma once

#include <cstdio>
#include <string>

namespace kivo::bench {

// One row of the table: what was measured, its value and its unit.
inline void row(const std::string& what, double value, const char* unit, int decimals = 3)
{
    std::printf("%-66s %12.*f  %s\n", what.c_str(), decimals, value, unit);
}

// A row whose value is a count.
inline void countRow(const std::string& what, unsigned long long value, const char* unit)
{
    std::printf("%-66s %12llu  %s\n", what.c_str(), value, unit);
}

// A figure with a goal; the runner collects these lines.
inline void ratio(const char* name, double value)
{
    std::printf("ratio %s %.4g\n", name, value);
}

} // namespace kivo::bench

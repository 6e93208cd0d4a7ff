/*
 * Builds two ready-made device configurations, changing only the fields that differ from the
 * defaults.
 */
#include "sim/sim_config.h"

namespace kivo::sim {

using namespace std::chrono_literals;

SimTiming slowPollTiming()
{
    SimTiming timing;
    timing.reportedWritePoll = 104ms;
    timing.realWriteBusy = 8ms;
    timing.reportedErasePoll = 104ms;
    // Keep in size order: the first entry large enough counts, so a 32 KiB sector takes 550 ms.
    timing.eraseBusy = {{16 * 1024, 250ms}, {64 * 1024, 550ms}, {128 * 1024, 1000ms}};
    timing.transferFixed = 1ms;
    timing.transferPerByte = 2us;
    return timing;
}

SimConfig plainDfuConfig(std::uint32_t applicationSize, std::uint8_t attributes)
{
    SimConfig config;
    config.layouts = {};
    config.dfuVersion = 0x0110;
    config.attributes = attributes;
    config.plain = PlainDfu{};
    config.plain->applicationSize = applicationSize;
    return config;
}

} // namespace kivo::sim

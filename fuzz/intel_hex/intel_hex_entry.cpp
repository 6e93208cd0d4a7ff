// Fuzz entry: Intel HEX text, as kivo-dfu make reads it, through the HEX
// reader; whatever it accepts is written back as HEX and must read the same.
#include "../common/fuzz_check.h"
#include "hex_writer.h"

#include "intel_hex.h"

#include <cstdint>
#include <string>
#include <string_view>

using kivo::fuzz::require;

namespace {

bool sameRuns(const std::vector<kivo::dfu::DataBlock>& a, const std::vector<kivo::dfu::DataBlock>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].data != b[i].data)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto runs = kivo::dfu::parseIntelHex(text, &why);
    if (!runs) {
        require(!why.empty(), "a refusal says why");
        return 0;
    }
    std::size_t held = 0;
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < runs->size(); ++i) {
        const kivo::dfu::DataBlock& run = (*runs)[i];
        require(!run.data.empty(), "runs are not empty");
        // Touching runs would be one run.
        require(i == 0 || run.address > previousEnd, "runs are in address order, apart from each other");
        previousEnd = std::uint64_t{run.address} + run.data.size();
        require(previousEnd <= (std::uint64_t{1} << 32), "runs end inside 4 GiB");
        held += run.data.size();
    }
    // Every data byte takes two hex digits of the text.
    require(held * 2 <= size, "no more data than the text holds");
    for (std::size_t recordBytes : {std::size_t{16}, std::size_t{255}}) {
        const std::string rewritten = kivo::fuzz::writeIntelHex(*runs, recordBytes);
        const auto again = kivo::dfu::parseIntelHex(rewritten, &why);
        require(again && sameRuns(*runs, *again), "write then read gives the same runs");
    }
    return 0;
}

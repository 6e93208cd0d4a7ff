// Fuzz entry: one .dfu file through the reader, the writer and the planner,
// and as either kind (a 1.1a container or a plain DFU file) through
// parseAnyDfu and the plain reader and writer; the same bytes also go
// through the memory-layout parser.
#include "../common/fuzz_check.h"

#include "dfulib/dfu_container.h"
#include "dfulib/filter.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <variant>

using namespace kivo::dfu;
using kivo::fuzz::broken;

namespace {

bool sameModel(const DfuFileModel& a, const DfuFileModel& b)
{
    if (a.vendor != b.vendor || a.product != b.product || a.device != b.device || a.targets.size() != b.targets.size())
        return false;
    for (std::size_t t = 0; t < a.targets.size(); ++t) {
        const DfuTarget& x = a.targets[t];
        const DfuTarget& y = b.targets[t];
        if (x.alternate != y.alternate || x.name != y.name || x.elements.size() != y.elements.size())
            return false;
        for (std::size_t e = 0; e < x.elements.size(); ++e)
            if (x.elements[e].address != y.elements[e].address || x.elements[e].data != y.elements[e].data)
                return false;
    }
    return true;
}

const Mapping& fuzzMapping()
{
    static const Mapping mapping = [] {
        Mapping m;
        m.transferSize = 64;
        for (const char* layout : {"@Flash/0x00000000/4*1Kg,2*4Ke/0x00010000/16*256 g", "@Rom/0x00000000/1*1Ka"})
            m.alternates.push_back(*parseMemoryLayout(layout));
        return m;
    }();
    return mapping;
}

void checkPlans(const DfuTarget& target)
{
    Image image;
    image.alternate = target.alternate;
    image.elements = target.elements;
    for (std::int32_t operation : {DFU_OP_ERASE, DFU_OP_DOWNLOAD, DFU_OP_UPLOAD}) {
        const std::optional<OperationPlan> plan = planOperation(image, fuzzMapping(), operation, true);
        if (!plan)
            continue;
        for (const DataBlock& block : plan->blocks)
            if (block.data.empty() || block.data.size() > fuzzMapping().transferSize)
                broken("download blocks are 1..transferSize bytes");
        if (operation == DFU_OP_UPLOAD && plan->ranges.size() != image.elements.size())
            broken("one read-back range per element");
    }
}

// Reads `bytes`; whatever the reader accepts must survive a write and a
// second read unchanged, and plan without breaking the planner's bounds.
void checkReader(std::span<const std::uint8_t> bytes)
{
    std::string why;
    // Storage of exactly the input's size, so a read past it shows under the sanitizers.
    const SharedBytes file(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::optional<DfuFileModel> model = parseDfu(file, &why);
    if (!model) {
        if (why.empty())
            broken("a refusal says why");
        return;
    }
    std::size_t held = 0;
    for (const DfuTarget& target : model->targets)
        for (const DataBlock& element : target.elements)
            held += element.data.size();
    if (held > bytes.size())
        broken("a file holds no more data than its size");
    std::vector<std::uint8_t> rewritten;
    try {
        rewritten = writeDfu(*model);
    } catch (const std::invalid_argument&) {
        broken("what the reader accepts the writer can write");
    }
    const std::optional<DfuFileModel> again = parseDfu(rewritten);
    if (!again || !sameModel(*model, *again))
        broken("write then read gives the same model");
    for (const DfuTarget& target : model->targets)
        checkPlans(target);
}

// The same bytes as either kind of file: parseAnyDfu takes exactly what the
// reader of the kind its suffix names takes, and a plain file written again
// is the same bytes (the format has one way to write each file).
void checkAnyReader(std::span<const std::uint8_t> bytes)
{
    const SharedBytes file(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    std::string why;
    const std::optional<AnyDfuFile> any = parseAnyDfu(file, &why);
    const std::optional<PlainDfuFile> plain = parsePlainDfu(file);
    const bool container = parseDfu(file).has_value();
    if (plain && container)
        broken("no file is of both kinds");
    if (!any) {
        if (why.empty())
            broken("a refusal says why");
        if (plain || container)
            broken("parseAnyDfu takes every file one of the readers takes");
        return;
    }
    if (std::holds_alternative<DfuFileModel>(*any) != container ||
        std::holds_alternative<PlainDfuFile>(*any) != plain.has_value())
        broken("parseAnyDfu names the kind its reader takes");
    if (!plain)
        return;
    if (plain->image.size() + kDfuSuffixSize != bytes.size() || plain->image.empty())
        broken("a plain file's image is every byte before the suffix");
    std::vector<std::uint8_t> rewritten;
    try {
        rewritten = writePlainDfu(*plain);
    } catch (const std::invalid_argument&) {
        broken("what the plain reader accepts the plain writer can write");
    }
    if (!std::equal(rewritten.begin(), rewritten.end(), bytes.begin(), bytes.end()))
        broken("a plain file written again is the same bytes");
}

void checkLayoutParser(const std::uint8_t* data, std::size_t size)
{
    // Device strings are short; longer inputs add nothing.
    const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 512));
    const std::optional<Memory> memory = parseMemoryLayout(text);
    if (!memory)
        return;
    std::uint64_t previousEnd = 0;
    for (const Sector& sector : memory->sectors) {
        if (sector.size == 0 || sector.address < previousEnd ||
            std::uint64_t{sector.address} + sector.size > (std::uint64_t{1} << 32))
            broken("parsed sectors are non-empty, ordered and inside 4 GiB");
        previousEnd = std::uint64_t{sector.address} + sector.size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader({data, size});
    checkAnyReader({data, size});
    // Random bytes almost never carry a matching CRC; the same bytes with
    // the CRC made right let the fuzzer reach the structure checks.
    if (size >= kDfuSuffixSize) {
        std::vector<std::uint8_t> sealed(data, data + size);
        resealDfu(sealed);
        checkReader(sealed);
        checkAnyReader(sealed);
    }
    checkLayoutParser(data, size);
    return 0;
}

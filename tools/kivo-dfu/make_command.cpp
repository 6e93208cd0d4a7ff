// kivo-dfu make: a .dfu file from binary and Intel HEX inputs, one image
// per --alt group; with --plain a plain DFU file of one image.
#include "command_line.h"
#include "device_commands.h"
#include "file_commands.h"
#include "file_failures.h"
#include "file_output.h"
#include "intel_hex.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_container.h"
#include "os/files.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace kivo::dfutool {

using namespace dfu;
using namespace file_failures;

namespace {

std::string_view asText(const SharedBytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The elements of one INPUT: FILE.bin@0xADDRESS is one element, an Intel HEX
// file one element per contiguous run. Which of the two a file is, its
// content says; the other form is refused with the one to write.
std::optional<FileFailure> readInput(const std::string& input, std::vector<DataBlock>& elements)
{
    std::string why;
    const std::size_t at = input.rfind('@');
    if (at != std::string::npos) {
        const std::string address = input.substr(at + 1);
        const std::optional<std::uint32_t> value = address.rfind("0x", 0) == 0 ? parseHex(address, 8) : std::nullopt;
        if (!value)
            return usage(messages::badInputAddress(printable(input)));
        const std::string path = input.substr(0, at);
        std::optional<SharedBytes> bytes = readWholeFile(path, &why);
        if (!bytes)
            return fileError(printable(why));
        // Intel HEX carries its own addresses: packed as it is, its text would be the firmware.
        if (looksLikeIntelHex(asText(*bytes)))
            return fileError(messages::hexGivenAnAddress(printable(input), printable(path)));
        if (std::uint64_t{*value} + bytes->size() > (std::uint64_t{1} << 32))
            return fileError(messages::inputPastAddressSpace(printable(input)));
        elements.push_back({*value, std::move(*bytes)});
        return std::nullopt;
    }
    const std::optional<SharedBytes> bytes = readWholeFile(input, &why);
    if (!bytes)
        return fileError(printable(why));
    if (!looksLikeIntelHex(asText(*bytes)))
        return fileError(messages::binaryWithoutAddress(printable(input)));
    std::optional<std::vector<DataBlock>> runs = parseIntelHex(asText(*bytes), &why);
    if (!runs)
        return fileError(messages::notIntelHex(printable(input), why));
    for (DataBlock& run : *runs)
        elements.push_back(std::move(run));
    return std::nullopt;
}

// The image of a plain file: a binary file as it is, or the data of an
// Intel HEX file that is one contiguous run (the device decides where an
// image goes, so its addresses are dropped and a gap could not be kept).
std::optional<FileFailure> readPlainInput(const std::string& input, SharedBytes& image)
{
    std::string why;
    std::optional<SharedBytes> bytes = readWholeFile(input, &why);
    if (!bytes) {
        // FILE@0xADDRESS, as make without --plain takes it.
        const std::size_t at = input.rfind('@');
        std::error_code error;
        if (at != std::string::npos && input.compare(at + 1, 2, "0x") == 0 && parseHex(input.substr(at + 1), 8) &&
            std::filesystem::is_regular_file(os::pathOf(input.substr(0, at)), error))
            return usage(messages::plainInputWithAddress(printable(input), printable(input.substr(0, at))));
        return fileError(printable(why));
    }
    if (!looksLikeIntelHex(asText(*bytes))) {
        image = std::move(*bytes);
    } else {
        std::optional<std::vector<DataBlock>> runs = parseIntelHex(asText(*bytes), &why);
        if (!runs)
            return fileError(messages::notIntelHex(printable(input), why));
        if (runs->size() > 1)
            return inputRefused(messages::plainInputHasGap(
                printable(input), hex(static_cast<std::uint32_t>((*runs)[0].address + (*runs)[0].data.size() - 1), 8),
                hex((*runs)[1].address, 8)));
        if (!runs->empty())
            image = std::move(runs->front().data);
    }
    if (image.empty())
        return fileError(messages::plainInputEmpty(printable(input)));
    return std::nullopt;
}

// Two inputs of one target giving the same byte would be programmed twice.
std::optional<FileFailure> checkNoOverlap(const DfuTarget& target)
{
    std::vector<const DataBlock*> sorted;
    for (const DataBlock& element : target.elements)
        if (!element.data.empty())
            sorted.push_back(&element);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->address < b->address; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (std::uint64_t{sorted[i - 1]->address} + sorted[i - 1]->data.size() > sorted[i]->address)
            return fileError(messages::inputsOverlap(target.alternate, hex(sorted[i]->address, 8)));
    return std::nullopt;
}

// A failed or stopped run never leaves a half-written .dfu file under the
// requested name, nor a temporary file beside it ("-", a FIFO or a device
// node is written through: file_output.h). Stopped: the caller ends the
// program by the signal.
std::optional<FileFailure> writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                     std::ostream& standardOutput, const std::atomic<bool>& stop)
{
    std::string why;
    switch (kivo::dfutool::writeOutput(path, bytes, standardOutput, stop, &why)) {
    case kivo::dfutool::WriteResult::Written: return std::nullopt;
    case kivo::dfutool::WriteResult::Stopped: return FileFailure{kivo::dfutool::kExitStopped, ""};
    case kivo::dfutool::WriteResult::Failed: break;
    }
    return fileError(messages::fileProblem(messages::outputName(printable(path)), why));
}

// Makes the file the request asks for and writes it to request.output.
std::optional<FileFailure> make(const MakeRequest& request, std::ostream& out, const std::atomic<bool>& stop)
{
    if (request.plain) {
        PlainDfuFile file;
        file.vendor = request.vendor.value_or(0xFFFF);
        file.product = request.product.value_or(0xFFFF);
        file.device = request.device.value_or(0xFFFF);
        if (std::optional<FileFailure> failure = readPlainInput(request.plainInputs.front(), file.image))
            return failure;
        try {
            return writeFile(request.output, writePlainDfu(file), out, stop);
        } catch (const std::invalid_argument& error) {
            return fileError(error.what());
        }
    }
    DfuFileModel model;
    model.vendor = request.vendor.value_or(0xFFFF);
    model.product = request.product.value_or(0xFFFF);
    model.device = request.device.value_or(0xFFFF);
    if (request.targets.size() > 255)
        return usage(messages::kTooManyTargets);
    for (const TargetRequest& wanted : request.targets) {
        DfuTarget target;
        target.alternate = wanted.alternate;
        target.name = wanted.name.value_or("");
        for (const std::string& input : wanted.inputs)
            if (std::optional<FileFailure> failure = readInput(input, target.elements))
                return failure;
        if (std::optional<FileFailure> failure = checkNoOverlap(target))
            return failure;
        model.targets.push_back(std::move(target));
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = writeDfu(model);
    } catch (const std::invalid_argument& error) {
        return fileError(error.what());
    }
    return writeFile(request.output, bytes, out, stop);
}

} // namespace

int makeCommand(const MakeRequest& request, CommandIo& io)
{
    return endFileCommand(io, make(request, io.out, io.stop));
}

} // namespace kivo::dfutool

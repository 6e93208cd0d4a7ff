// Arguments are parsed by hand: the make command's --alt groups are
// order-dependent, which option libraries do not express directly.
#include "file_commands.h"

#include "file_output.h"
#include "intel_hex.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_container.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

using namespace kivo::dfu;
using kivo::dfutool::hex;
namespace messages = kivo::dfutool::messages;

namespace {

constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

struct Failure {
    int exitCode;
    std::string message;
};

Failure usage(const std::string& message)
{
    return {kExitUsage, message};
}

Failure fileError(const std::string& message)
{
    return {kExitFileError, message};
}

// Names inside a .dfu file are arbitrary bytes.
std::string printable(const std::string& text)
{
    return kivo::dfutool::printable(text, kivo::dfutool::NonAscii::Escape);
}

// Hexadecimal with or without "0x", at most `maxDigits` digits.
std::optional<std::uint32_t> parseHex(std::string text, int maxDigits)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text.erase(0, 2);
    if (text.empty() || text.size() > static_cast<std::size_t>(maxDigits))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const std::size_t digit = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(c)));
        if (digit == std::string_view::npos)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::uint8_t> parseAlternate(const std::string& text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// ---- info ----

std::optional<Failure> info(const std::vector<std::string>& args, std::ostream& results)
{
    std::optional<std::string> path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json")
            json = true;
        else if (arg.rfind("--", 0) == 0 || path)
            return usage(messages::unexpectedArgument(printable(arg)));
        else
            path = arg;
    }
    if (!path)
        return usage(messages::kInfoNeedsFile);

    std::string why;
    const std::optional<SharedBytes> bytes = readWholeFile(*path, &why);
    if (!bytes)
        return fileError(printable(why));
    const std::optional<DfuFileModel> model = parseDfu(*bytes, &why);
    if (!model)
        return fileError(messages::fileProblem(printable(*path), why));
    const std::uint32_t crc = dfuCrc(std::span(*bytes).first(bytes->size() - 4));

    if (json) {
        nlohmann::ordered_json out;
        out["vendor"] = model->vendor;
        out["product"] = model->product;
        out["device"] = model->device;
        out["targets"] = nlohmann::ordered_json::array();
        for (const DfuTarget& target : model->targets) {
            nlohmann::ordered_json entry;
            entry["alternate"] = target.alternate;
            entry["name"] = target.name;
            entry["elements"] = nlohmann::ordered_json::array();
            for (const DataBlock& element : target.elements)
                entry["elements"].push_back({{"address", element.address}, {"size", element.data.size()}});
            out["targets"].push_back(std::move(entry));
        }
        // Names are bytes, not necessarily UTF-8: invalid sequences become
        // U+FFFD and everything is written as ASCII, so the output stays JSON.
        results << out.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return std::nullopt;
    }

    results << "vendor " << hex(model->vendor, 4) << ", product " << hex(model->product, 4) << ", device "
            << hex(model->device, 4) << '\n'
            << "CRC " << hex(crc, 8) << ": ok\n"
            << model->targets.size() << (model->targets.size() == 1 ? " target\n" : " targets\n");
    for (std::size_t t = 0; t < model->targets.size(); ++t) {
        const DfuTarget& target = model->targets[t];
        results << "target " << t << ": alternate " << unsigned{target.alternate} << ", name \""
                << printable(target.name) << "\", " << target.elements.size()
                << (target.elements.size() == 1 ? " element\n" : " elements\n");
        for (std::size_t e = 0; e < target.elements.size(); ++e)
            results << "  element " << e << ": address " << hex(target.elements[e].address, 8) << ", size "
                    << target.elements[e].data.size() << '\n';
    }
    return std::nullopt;
}

// ---- make ----

struct TargetRequest {
    std::uint8_t alternate = 0;
    std::optional<std::string> name;
    std::vector<std::string> inputs;
};

struct MakeRequest {
    std::string output;
    std::optional<std::uint16_t> vendor, product, device;
    std::vector<TargetRequest> targets;
};

std::optional<Failure> parseMake(const std::vector<std::string>& args, MakeRequest& request)
{
    if (args.empty() || args[0].rfind("--", 0) == 0)
        return usage(messages::kMakeNeedsOutput);
    request.output = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--vid" || arg == "--pid" || arg == "--device") {
            std::optional<std::uint16_t>& field = arg == "--vid"   ? request.vendor
                                                  : arg == "--pid" ? request.product
                                                                   : request.device;
            if (field)
                return usage(messages::givenTwice(arg));
            const std::optional<std::uint32_t> value = hasValue ? parseHex(args[i + 1], 4) : std::nullopt;
            if (!value)
                return usage(messages::needsHex16(arg));
            field = static_cast<std::uint16_t>(*value);
            ++i;
        } else if (arg == "--alt") {
            const std::optional<std::uint8_t> alternate = hasValue ? parseAlternate(args[i + 1]) : std::nullopt;
            if (!alternate)
                return usage(messages::kAltNeedsAlternate);
            request.targets.push_back({*alternate, std::nullopt, {}});
            ++i;
        } else if (arg == "--name") {
            if (request.targets.empty() || request.targets.back().name || !request.targets.back().inputs.empty())
                return usage(messages::kNameOutOfPlace);
            if (!hasValue || args[i + 1].size() > kDfuMaxNameLength)
                return usage(messages::kNameTooLong);
            request.targets.back().name = args[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return usage(messages::unknownOption(printable(arg)));
        } else {
            if (request.targets.empty())
                return usage(messages::inputBeforeAlt(printable(arg)));
            request.targets.back().inputs.push_back(arg);
        }
    }
    if (request.targets.empty())
        return usage(messages::kMakeNeedsTarget);
    for (const TargetRequest& target : request.targets)
        if (target.inputs.empty())
            return usage(messages::targetWithoutInputs(target.alternate));
    return std::nullopt;
}

// The elements of one INPUT: FILE.bin@0xADDRESS is one element, an Intel HEX
// file one element per contiguous run.
std::optional<Failure> readInput(const std::string& input, std::vector<DataBlock>& elements)
{
    std::string why;
    const std::size_t at = input.rfind('@');
    if (at != std::string::npos) {
        const std::string address = input.substr(at + 1);
        const std::optional<std::uint32_t> value = address.rfind("0x", 0) == 0 ? parseHex(address, 8) : std::nullopt;
        if (!value)
            return usage(messages::badInputAddress(printable(input)));
        std::optional<SharedBytes> bytes = readWholeFile(input.substr(0, at), &why);
        if (!bytes)
            return fileError(printable(why));
        if (std::uint64_t{*value} + bytes->size() > (std::uint64_t{1} << 32))
            return fileError(messages::inputPastAddressSpace(printable(input)));
        elements.push_back({*value, std::move(*bytes)});
        return std::nullopt;
    }
    const std::optional<SharedBytes> bytes = readWholeFile(input, &why);
    if (!bytes)
        return fileError(printable(why));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::optional<std::vector<DataBlock>> runs = parseIntelHex(text, &why);
    if (!runs)
        return fileError(messages::notIntelHex(printable(input), why));
    for (DataBlock& run : *runs)
        elements.push_back(std::move(run));
    return std::nullopt;
}

// Two inputs of one target giving the same byte would be programmed twice.
std::optional<Failure> checkNoOverlap(const DfuTarget& target)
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

// A failed run never leaves a half-written .dfu file under the requested name.
std::optional<Failure> writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::string why;
    if (!kivo::dfutool::WriteFileAtomically(path, bytes, &why))
        return fileError(messages::fileProblem(printable(path), why));
    return std::nullopt;
}

std::optional<Failure> make(const std::vector<std::string>& args)
{
    MakeRequest request;
    if (std::optional<Failure> failure = parseMake(args, request))
        return failure;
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
            if (std::optional<Failure> failure = readInput(input, target.elements))
                return failure;
        if (std::optional<Failure> failure = checkNoOverlap(target))
            return failure;
        model.targets.push_back(std::move(target));
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = writeDfu(model);
    } catch (const std::invalid_argument& error) {
        return fileError(error.what());
    }
    return writeFile(request.output, bytes);
}

int runFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::optional<Failure> failure;
    try {
        if (args.empty())
            failure = usage(messages::kNoCommand);
        else if (args[0] == "info")
            failure = info({args.begin() + 1, args.end()}, out);
        else if (args[0] == "make")
            failure = make({args.begin() + 1, args.end()});
        else
            failure = usage(messages::unknownCommand(printable(args[0])));
    } catch (const std::bad_alloc&) {
        failure = fileError(messages::kOutOfMemory);
    }
    if (!failure)
        return 0;
    err << messages::kPrefix << failure->message << '\n';
    if (failure->exitCode == kExitUsage)
        err << messages::kFileUsage;
    return failure->exitCode;
}

} // namespace

int kivo::dfutool::FileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return runFileCommand(args, out, err);
}

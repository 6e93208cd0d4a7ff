// kivo-dfu: shows what a .dfu file holds, makes .dfu files from .bin and
// Intel HEX build outputs, and lists, flashes, reads and detaches devices.
//
//   kivo-dfu info FILE [--json]
//   kivo-dfu make OUT.dfu [--vid HEX] [--pid HEX] [--device HEX]
//                 --alt N [--name TEXT] INPUT... [--alt N [--name TEXT] INPUT...]...
//   kivo-dfu list | flash | read | detach ... (device_commands.h)
//   kivo-dfu --version
//
// Exit status of info and make: 0 done, 1 a file could not be read, made or
// written (one line on standard error, nothing on standard output), 2 a
// usage error. The device commands' statuses: device_commands.h.
//
// SIGINT, SIGTERM and SIGHUP ask make and the device commands to stop: a
// device operation ends within one request with the device back in dfuIDLE,
// a file being written is removed. A device command stopped so ends with
// its "stopped" result and status 128 + the signal's number; make ends by
// the signal, as it would have without the handler.
//
// Every command takes --help, "--opt=value" and "--". The device commands'
// options are declared in command_line.h; info and make are parsed here:
// make's --alt groups are order-dependent.
#include "command_line.h"
#include "device_commands.h"
#include "file_output.h"
#include "intel_hex.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "usb/libusb_transport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace kivo::dfu;
using kivo::dfutool::hex;
namespace messages = kivo::dfutool::messages;

namespace {

constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

std::atomic<bool> g_stopRequested{false};
volatile std::sig_atomic_t g_stopSignal = 0;

void requestStop(int signal)
{
    g_stopSignal = signal;
    g_stopRequested.store(true);
}

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// Once make has cleaned up: ends the program by the stop signal it caught,
// so its parent sees what it would have seen without the handler.
void endByStopSignal()
{
    const int signal = g_stopSignal;
    if (signal == 0)
        return;
    std::cout.flush();
    std::cerr.flush();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The device commands run over libusb; a stop signal asks the running
// operation to stop, so the device is left in DFU mode rather than mid-request.
int runDeviceCommand(const std::string& command, const std::vector<std::string>& args)
{
    std::string error;
    auto transport = kivo::usb::makeLibusbTransport(&error);
    if (!transport) {
        std::cerr << messages::kPrefix << messages::usbUnavailable(error) << '\n';
        return kivo::dfutool::kExitNoDevice;
    }
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    kivo::dfutool::CommandIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, g_stopRequested};
    winsize size{};
    if (io.terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        io.columns = size.ws_col;
    int status = kivo::dfutool::kExitUsage;
    if (command == "list")
        status = kivo::dfutool::ListCommand(args, io);
    else if (command == "flash")
        status = kivo::dfutool::FlashCommand(args, io);
    else if (command == "read")
        status = kivo::dfutool::ReadCommand(args, io);
    else
        status = kivo::dfutool::DetachCommand(args, io);
    if (status == kivo::dfutool::kExitUsage)
        std::cerr << messages::kDeviceUsageHeading << kivo::dfutool::DeviceUsage();
    std::cout.flush();
    // Stopped by a signal: 128 + its number, as a shell reports a program
    // the signal ended, while the result and the device stay clean.
    if (status == kivo::dfutool::kExitStopped && g_stopSignal != 0)
        return 128 + g_stopSignal;
    return status;
}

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

// Decimal or 0x hex, as every number of kivo-dfu.
std::optional<std::uint8_t> parseAlternate(const std::string& text)
{
    const std::optional<std::uint32_t> value = kivo::dfutool::ParseNumber(text);
    if (!value || *value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

// "--opt=value" as "--opt" "value" for the options that take one; after
// "--" every argument is an operand. Operands that start with "--" are
// marked by kOperand so the parsers take them as such.
constexpr const char* kOperand = "\x01";

std::vector<std::string> splitArguments(const std::vector<std::string>& args,
                                        std::initializer_list<std::string_view> withValue)
{
    std::vector<std::string> split;
    bool operandsOnly = false;
    for (const std::string& arg : args) {
        const std::size_t equals = arg.find('=');
        if (operandsOnly) {
            split.push_back(arg.rfind("--", 0) == 0 ? std::string(kOperand).append(arg) : arg);
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (arg.rfind("--", 0) == 0 && equals != std::string::npos &&
                   std::find(withValue.begin(), withValue.end(), std::string_view(arg).substr(0, equals)) !=
                       withValue.end()) {
            split.push_back(arg.substr(0, equals));
            split.push_back(arg.substr(equals + 1));
        } else {
            split.push_back(arg);
        }
    }
    return split;
}

std::string operand(const std::string& arg)
{
    return arg.rfind(kOperand, 0) == 0 ? arg.substr(1) : arg;
}

bool asksForHelp(const std::vector<std::string>& args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// ---- info ----

std::optional<Failure> info(const std::vector<std::string>& givenArgs)
{
    const std::vector<std::string> args = splitArguments(givenArgs, {});
    if (asksForHelp(args)) {
        std::cout << messages::kInfoHelp;
        return std::nullopt;
    }
    std::optional<std::string> path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json")
            json = true;
        else if (arg.rfind("--", 0) == 0 || path)
            return usage(messages::unexpectedArgument(printable(operand(arg))));
        else
            path = operand(arg);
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
    // On standard error, so the report and the JSON keep their form.
    std::map<std::uint8_t, std::uint32_t> imagesPerAlternate;
    for (const DfuTarget& target : model->targets)
        ++imagesPerAlternate[target.alternate];
    for (const auto& [alternate, count] : imagesPerAlternate)
        if (count > 1)
            std::cerr << messages::kPrefix << messages::severalImagesWarning(printable(*path), count, alternate)
                      << '\n';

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
        std::cout << out.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return std::nullopt;
    }

    std::cout << "vendor " << hex(model->vendor, 4) << ", product " << hex(model->product, 4) << ", device "
              << hex(model->device, 4) << '\n'
              << "CRC " << hex(crc, 8) << ": ok\n"
              << model->targets.size() << (model->targets.size() == 1 ? " target\n" : " targets\n");
    for (std::size_t t = 0; t < model->targets.size(); ++t) {
        const DfuTarget& target = model->targets[t];
        std::cout << "target " << t << ": alternate " << unsigned{target.alternate} << ", name \""
                  << printable(target.name) << "\", " << target.elements.size()
                  << (target.elements.size() == 1 ? " element\n" : " elements\n");
        for (std::size_t e = 0; e < target.elements.size(); ++e)
            std::cout << "  element " << e << ": address " << hex(target.elements[e].address, 8) << ", size "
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
    request.output = operand(args[0]);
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
            request.targets.back().name = operand(args[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            return usage(messages::unknownOption(printable(arg)));
        } else {
            if (request.targets.empty())
                return usage(messages::inputBeforeAlt(printable(operand(arg))));
            request.targets.back().inputs.push_back(operand(arg));
        }
    }
    if (request.targets.empty())
        return usage(messages::kMakeNeedsTarget);
    for (std::size_t t = 0; t < request.targets.size(); ++t) {
        const std::uint8_t alternate = request.targets[t].alternate;
        if (request.targets[t].inputs.empty())
            return usage(messages::targetWithoutInputs(alternate));
        for (std::size_t earlier = 0; earlier < t; ++earlier)
            if (request.targets[earlier].alternate == alternate)
                return usage(messages::alternateGivenTwice(alternate));
    }
    return std::nullopt;
}

std::string_view asText(const SharedBytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The elements of one INPUT: FILE.bin@0xADDRESS is one element, an Intel HEX
// file one element per contiguous run. Which of the two a file is, its
// content says; the other form is refused with the one to write.
std::optional<Failure> readInput(const std::string& input, std::vector<DataBlock>& elements)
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

// A failed or stopped run never leaves a half-written .dfu file under the
// requested name, nor a temporary file beside it. Stopped: the caller ends
// the program by the signal.
std::optional<Failure> writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::string why;
    switch (kivo::dfutool::WriteFileAtomically(path, bytes, g_stopRequested, &why)) {
    case kivo::dfutool::WriteResult::Written: return std::nullopt;
    case kivo::dfutool::WriteResult::Stopped: return Failure{kivo::dfutool::kExitStopped, ""};
    case kivo::dfutool::WriteResult::Failed: break;
    }
    return fileError(messages::fileProblem(printable(path), why));
}

std::optional<Failure> make(const std::vector<std::string>& givenArgs)
{
    const std::vector<std::string> args = splitArguments(givenArgs, {"--vid", "--pid", "--device", "--alt", "--name"});
    if (asksForHelp(args)) {
        std::cout << messages::kMakeHelp;
        return std::nullopt;
    }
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

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << messages::kFileUsage << kivo::dfutool::DeviceUsage();
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << messages::versionLine(KIVO_VERSION);
        return 0;
    }
    if (!args.empty() && kivo::dfutool::FindDeviceCommand(args[0])) {
        catchStopSignals();
        return runDeviceCommand(args[0], {args.begin() + 1, args.end()});
    }
    std::optional<Failure> failure;
    try {
        if (args.empty())
            failure = usage(messages::kNoCommand);
        else if (args[0] == "info")
            failure = info({args.begin() + 1, args.end()});
        else if (args[0] == "make") {
            catchStopSignals();
            failure = make({args.begin() + 1, args.end()});
            endByStopSignal();
        } else
            failure = usage(messages::unknownCommand(printable(args[0])));
    } catch (const std::bad_alloc&) {
        failure = fileError(messages::kOutOfMemory);
    }
    if (!failure)
        return 0;
    std::cerr << messages::kPrefix << failure->message << '\n';
    // The usage names every command.
    if (failure->exitCode == kExitUsage)
        std::cerr << messages::kFileUsage << kivo::dfutool::DeviceUsage();
    return failure->exitCode;
}

#include "command_line.h"

#include "messages.h"
#include "text_output.h"

#include <algorithm>
#include <cctype>

namespace kivo::dfutool {

namespace {

constexpr const char* kJsonHelp = "print the result as one JSON object on standard output";
constexpr const char* kDeviceHelp = "the interface: its path as list prints it, or its bus place (1-3 or 1-3:1.0)";
constexpr const char* kSerialHelp = "the interface of the device with this serial number";
constexpr const char* kAltHelp = "the alternate setting (default 0)";
constexpr const char* kWaitHelp =
    "wait up to SECONDS (2.5, 86400; at most 604800, 7 days) for exactly one DFU-mode interface";

// Where a usage line wraps.
constexpr std::size_t kUsageWidth = 80;

} // namespace

const std::vector<CommandSpec>& deviceCommandSpecs()
{
    static const std::vector<CommandSpec> specs{
        {"list", "", "Lists the DFU interfaces attached, in DFU or run-time mode", {{"--json", nullptr, kJsonHelp}}},
        {"flash",
         "FILE.dfu",
         "Erases, programs and reads back the image of one alternate setting (a plain DFU 1.1 device: downloads "
         "and reads back the plain file's image)",
         {{"--device", "PATH", kDeviceHelp},
          {"--serial", "TEXT", kSerialHelp},
          {"--alt", "N", kAltHelp},
          {"--wait", "SECONDS", kWaitHelp},
          {"--no-verify", nullptr, "program without reading back"},
          {"--force", nullptr, "flash a file made for another vendor or product id"},
          {"--honour-poll-timeout", nullptr, "wait every bwPollTimeout the device asks for before polling again"},
          {"--leave", nullptr, "after the update, make the device leave DFU mode and start the new firmware"},
          {"--json", nullptr, kJsonHelp}}},
        {"read",
         "OUT.bin",
         "Reads LEN bytes from ADDR of an alternate setting into OUT.bin, - for standard output (a plain DFU 1.1 "
         "device: from its start)",
         {{"--address", "ADDR", "the first address to read (none for a plain DFU 1.1 device: it reads from the start)"},
          {"--length", "LEN", "how many bytes to read (at least 1)", true},
          {"--alt", "N", kAltHelp},
          {"--device", "PATH", kDeviceHelp},
          {"--serial", "TEXT", kSerialHelp},
          {"--wait", "SECONDS", kWaitHelp},
          {"--json", nullptr, kJsonHelp}}},
        {"detach",
         "",
         "Switches a run-time device to DFU mode and prints its DFU-mode path; without --device or --serial only "
         "when it is the one DFU interface attached",
         {{"--device", "PATH", kDeviceHelp},
          {"--serial", "TEXT", kSerialHelp},
          {"--wait", "SECONDS",
           "wait up to SECONDS (2.5, 60; at most 604800; default wDetachTimeOut + 5 s) for DFU mode"}}},
    };
    return specs;
}

const CommandSpec* findDeviceCommand(const std::string& name)
{
    const auto& specs = deviceCommandSpecs();
    const auto found = std::find_if(specs.begin(), specs.end(), [&](const CommandSpec& c) { return name == c.name; });
    return found == specs.end() ? nullptr : &*found;
}

std::optional<std::uint32_t> parseNumber(const std::string& text)
{
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (isHex ? 8u : 10u))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))             ? c - '0'
                          : isHex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                  : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * (isHex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text)
{
    std::optional<std::uint64_t> milliseconds;
    if (const std::optional<std::uint32_t> number = parseNumber(text)) {
        milliseconds = std::uint64_t{*number} * 1000;
    } else {
        // Decimal with a fraction: "2.5", ".5", "10."; at most 10 whole digits.
        const std::size_t point = text.find('.');
        const std::string whole = text.substr(0, point),
                          fraction = point == std::string::npos ? "" : text.substr(point + 1);
        const auto allDigits = [](const std::string& digits) {
            return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        };
        if (point == std::string::npos || whole.size() + fraction.size() == 0 || whole.size() > 10 ||
            !allDigits(whole) || !allDigits(fraction))
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : whole)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        std::uint64_t thousandths = 0;
        for (std::size_t i = 0; i < 3; ++i)
            thousandths = thousandths * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
        milliseconds = value * 1000 + thousandths;
    }
    return std::chrono::milliseconds(*milliseconds);
}

std::optional<Options> parseDeviceCommandLine(const CommandSpec& command, const std::vector<std::string>& args,
                                              std::string* error)
{
    Options options;
    const auto usageError = [&](const std::string& line) {
        *error = line;
        return std::nullopt;
    };
    bool operandsOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (operandsOnly || arg.rfind("--", 0) != 0) {
            // "-" alone is an operand (standard output); "-x" no option of ours.
            if (!operandsOnly && arg == "-h")
                options.help = true;
            else if (!operandsOnly && arg.size() > 1 && arg[0] == '-')
                return usageError(messages::unknownOption(printable(arg, NonAscii::Keep)));
            else
                options.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        if (arg == "--help") {
            options.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const auto spec = std::find_if(command.options.begin(), command.options.end(),
                                       [&](const OptionSpec& o) { return name == o.name; });
        if (spec == command.options.end())
            return usageError(messages::unknownOption(printable(name, NonAscii::Keep)));
        if (!spec->value) {
            if (equals != std::string::npos)
                return usageError(messages::takesNoValue(name));
            bool* flag = name == "--json"        ? &options.json
                         : name == "--no-verify" ? &options.noVerify
                         : name == "--force"     ? &options.force
                         : name == "--leave"     ? &options.leave
                                                 : &options.honourPoll;
            *flag = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos)
            value = arg.substr(equals + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return usageError(messages::needsValue(name));
        if (name == "--device" || name == "--serial") {
            (name == "--device" ? options.device : options.serial) = value;
            continue;
        }
        if (name == "--wait") {
            options.wait = parseSeconds(value);
            if (!options.wait)
                return usageError(messages::needsSeconds(name));
            if (*options.wait > kLongestWait)
                return usageError(messages::kWaitTooLong);
            continue;
        }
        std::optional<std::uint32_t>& field = name == "--alt"       ? options.alternate
                                              : name == "--address" ? options.address
                                                                    : options.length;
        field = parseNumber(value);
        if (!field || (name == "--alt" && *field > 255))
            return usageError(messages::needsNumber(name, name == "--alt"));
    }
    return options;
}

std::string usageLines(const CommandSpec& command)
{
    const std::string head = std::string("       kivo-dfu ") + command.name;
    std::string text = head, line = head;
    const auto add = [&](const std::string& word) {
        if (line.size() + 1 + word.size() > kUsageWidth) {
            text.append("\n").append(head.size(), ' ');
            line.assign(head.size(), ' ');
        }
        text.append(" ").append(word);
        line.append(" ").append(word);
    };
    if (*command.operands)
        add(command.operands);
    for (const OptionSpec& option : command.options) {
        std::string word = option.name;
        if (option.value)
            word += std::string(" ") + option.value;
        add(option.required ? word : "[" + word + "]");
    }
    return text + "\n";
}

std::string commandHelp(const CommandSpec& command)
{
    std::string text = "usage:\n" + usageLines(command) + command.summary + ".\n";
    for (const OptionSpec& option : command.options) {
        std::string name = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
        name.resize(std::max<std::size_t>(name.size() + 2, 26), ' ');
        text += name + option.help + "\n";
    }
    return text + messages::kNumbersAndPaths;
}

} // namespace kivo::dfutool

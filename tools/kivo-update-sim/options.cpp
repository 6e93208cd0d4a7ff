/*
 * Turns the command line into the settings of one run. parseCommandLine() walks the words once
 * from left to right and stops at the first mistake or request for help, so its result carries
 * help, an error text or complete options. Numbers of every kind go through parseNumber(), which
 * checks the form before converting and the bound after it. Nothing is opened or started here;
 * whether the settings can really be run is for the caller to check.
 */
#include "options.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace kivo::update_sim {

// The same text serves --help and usage errors. Its defaults are written out by hand and have to
// be kept in step with those of Options.
const char* const kUsage =
    "usage: kivo-update-sim [--name TEXT] [--layout TEXT] [--transfer-size N] [--dfu-version HEX]\n"
    "                       [--no-verify] [--timing instant|realistic] [--fault FAULT]...\n"
    "                       [--runtime-device] [--screenshots DIR] --auto FILE.dfu\n"
    "Runs the update dialog on a simulated device: Browse to FILE's folder, select FILE,\n"
    "Update, answer every box with OK, until the dialog is idle again.\n"
    "Defaults: --name KIVO100, --layout \"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg\",\n"
    "          --transfer-size 2048, --dfu-version 0x011A, Verify on, --timing instant.\n"
    "FAULT: unplug-erase:P, unplug-program:P, unplug-upload:P (P percent of that phase),\n"
    "      write-error:ADDR, erase-error:ADDR, corrupt:ADDR, stall:N, timeout:N (Nth control request).\n"
    "--name takes any UTF-8 text. --runtime-device adds a second device that offers only a\n"
    "DFU run-time interface (a device still running its application).\n"
    "Numbers in hex (0x...) or decimal.\n"
    "Output: BOX <text> per message box, then FINAL operation=... device=... file=... progress=N memory=match|differ.\n"
    "Exit status: 0 idle reached, 2 usage error, 3 not idle within the bound it prints.\n";

// Takes decimal or 0x numbers from 0 to `max`, and gives nullopt for anything else, including an
// empty text.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t max)
{
    // More than two characters are asked for, so a bare "0x" counts as decimal and then fails on
    // the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // At most 16 digits, so the value cannot overflow before the bound check.
    if (digits.empty() || digits.size() > 16)
        return std::nullopt;
    // Keeps out the signs and spaces strtoull would accept. The characters are unsigned because
    // isdigit and isxdigit are undefined for negative values, which UTF-8 bytes may give as plain
    // char.
    for (unsigned char c : digits)
        if (hex ? !std::isxdigit(c) : !std::isdigit(c))
            return std::nullopt;
    const std::uint64_t value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > max)
        return std::nullopt;
    return value;
}

namespace {

// bcdDFUVersion is written in hex, with or without 0x.
std::optional<std::uint16_t> parseHex16(const std::string& text)
{
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // The prefix is added so that "0110" is read as 0x0110 and not as decimal 110. An empty text
    // becomes a bare "0x", which parseNumber() refuses.
    const auto value = parseNumber(prefixed ? text : "0x" + text, 0xFFFF);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Reads KIND:VALUE. `error` is written only when the result is nullopt.
std::optional<FaultOption> parseFault(const std::string& text, std::string* error)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        *error = "fault '" + text + "' needs a value after ':'";
        return std::nullopt;
    }
    // Split at the first colon; a second one stays in the value and makes the number invalid.
    const std::string kind = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);

    struct KindName {
        const char* name;
        FaultOption::Kind kind;
        FaultOption::UnplugPhase phase;
    };
    // The phase counts only for the unplug kinds. In the other rows {} merely fills the field.
    static const KindName kKinds[] = {
        {"unplug-erase", FaultOption::Kind::Unplug, FaultOption::UnplugPhase::Erase},
        {"unplug-program", FaultOption::Kind::Unplug, FaultOption::UnplugPhase::Program},
        {"unplug-upload", FaultOption::Kind::Unplug, FaultOption::UnplugPhase::Upload},
        {"write-error", FaultOption::Kind::WriteError, {}},
        {"erase-error", FaultOption::Kind::EraseError, {}},
        {"corrupt", FaultOption::Kind::Corrupt, {}},
        {"stall", FaultOption::Kind::Stall, {}},
        {"timeout", FaultOption::Kind::Timeout, {}},
    };
    for (const KindName& k : kKinds) {
        if (kind != k.name)
            continue;
        FaultOption fault;
        fault.kind = k.kind;
        fault.unplugPhase = k.phase;
        // The bounds start out as those of a 32-bit address, and the kinds that take something
        // else narrow them below.
        std::uint64_t min = 0;
        std::uint64_t max = 0xFFFFFFFFu;
        const char* what = "an address";
        if (k.kind == FaultOption::Kind::Unplug) {
            max = 100;
            what = "a percent from 0 to 100";
        } else if (k.kind == FaultOption::Kind::Stall || k.kind == FaultOption::Kind::Timeout) {
            min = 1;
            what = "a request number from 1";
        }
        // The upper bound is checked by parseNumber(), the lower one here: "unplug-erase:101"
        // fails the first, "stall:0" the second.
        const auto number = parseNumber(value, max);
        if (!number || *number < min) {
            *error = "fault '" + text + "': the value must be " + what;
            return std::nullopt;
        }
        // Loses nothing, as no upper bound above exceeds 32 bits.
        fault.value = static_cast<std::uint32_t>(*number);
        return fault;
    }
    *error = "unknown fault '" + kind + "'";
    return std::nullopt;
}

// Leaves `options` empty, which tells the caller that there is nothing to run.
ParseResult usageError(std::string message)
{
    ParseResult result;
    result.error = std::move(message);
    return result;
}

} // namespace

// `arguments` must not include the program's name. For an option given more than once the last
// value counts, except that faults add up and a second --auto is refused.
ParseResult parseCommandLine(const std::vector<std::string>& arguments)
{
    Options options;
    bool haveFile = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Wins over whatever follows, even a mistake, but not over a mistake before it, which has
        // already ended the parse.
        if (option == "-h" || option == "--help") {
            ParseResult result;
            result.helpAsked = true;
            return result;
        }
        if (option == "--no-verify") {
            options.verify = false;
            continue;
        }
        if (option == "--runtime-device") {
            options.runtimeDevice = true;
            continue;
        }
        // rfind with position 0 looks at the start of the word only, so this asks whether it
        // begins with two dashes.
        if (option.rfind("--", 0) != 0)
            return usageError("unexpected argument '" + option + "'");
        if (i + 1 >= arguments.size())
            return usageError(option + " needs a value");
        // Taken as it stands, even when it begins with dashes, so a name such as "--x" is
        // possible.
        const std::string& value = arguments[++i];

        if (option == "--name") {
            options.name = value;
        } else if (option == "--layout") {
            options.layout = value;
        } else if (option == "--transfer-size") {
            // The bound makes the cast to 16 bits lossless. Zero needs its own test because
            // parseNumber() accepts it.
            const auto size = parseNumber(value, 0xFFFF);
            if (!size || *size == 0)
                return usageError("--transfer-size must be from 1 to 65535");
            options.transferSize = static_cast<std::uint16_t>(*size);
        } else if (option == "--dfu-version") {
            const auto version = parseHex16(value);
            if (!version)
                return usageError("--dfu-version must be a hex number of at most 4 digits");
            options.dfuVersion = *version;
        } else if (option == "--timing") {
            if (value == "instant")
                options.timing = Timing::Instant;
            else if (value == "realistic")
                options.timing = Timing::Realistic;
            else
                return usageError("--timing must be instant or realistic");
        } else if (option == "--fault") {
            std::string error;
            const auto fault = parseFault(value, &error);
            if (!fault)
                return usageError(error);
            // Kept in the order given, which is also the order in which they are installed.
            options.faults.push_back(*fault);
        } else if (option == "--screenshots") {
            if (value.empty())
                return usageError("--screenshots needs a folder");
            options.screenshotFolder = value;
        } else if (option == "--auto") {
            if (haveFile)
                return usageError("--auto is given twice");
            if (value.empty())
                return usageError("--auto needs a file");
            options.file = value;
            haveFile = true;
        } else {
            return usageError("unknown option '" + option + "'");
        }
    }
    // Asked only at the end, so --auto may stand anywhere among the options.
    if (!haveFile)
        return usageError("--auto FILE.dfu is required");
    ParseResult result;
    result.options = std::move(options);
    return result;
}

} // namespace kivo::update_sim

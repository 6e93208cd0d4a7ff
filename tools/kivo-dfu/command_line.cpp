/*
 * Reads a command's arguments in two passes and writes its usage and help texts. First readSteps
 * cuts the argument list into ordered steps, with one of two readers chosen by the command's
 * family. Then CommandOf::parseOptions takes the steps one at a time and stores them through
 * readValue, openGroup or readGroupText. These return the line of a mistake, or an empty optional
 * on success, and commandLineMistake prints it. Steps read before a mistake are kept, since they
 * are taken first and may hold an earlier mistake to report. Device commands open their transport
 * last, in runWithTransport.
 */
#include "command_line.h"

#include "device_commands.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"

#include <algorithm>
#include <cctype>

namespace kivo::dfutool {

namespace {

// Where a usage line wraps.
constexpr std::size_t kUsageWidth = 80;

bool startsWith(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match at index 0 alone, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

// An option as written, not an operand: "-x" or "--xyz" ("-" alone is an
// operand: standard output).
bool isOptionWord(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

// The option named `name`, or kOperand.
std::size_t findOption(const detail::Grammar& grammar, const std::string& name)
{
    // The comparison is by content and exact: an abbreviated option name is not found.
    const auto found = std::find_if(grammar.options.begin(), grammar.options.end(),
                                    [&](const OptionInfo* option) { return name == option->name; });
    return found == grammar.options.end() ? detail::kOperand
                                          : static_cast<std::size_t>(found - grammar.options.begin());
}

// The file commands take a value option once.
template <typename T>
bool givenBefore(Family family, const std::optional<T>& field)
{
    // For the other families this is false, so a repeated option overwrites the earlier value.
    return family == Family::File && field.has_value();
}

detail::Step operandStep(const std::string& text)
{
    detail::Step step;
    step.operand = text;
    return step;
}

// Reads left to right in one pass. Asking for help does not end the loop: a mistake further on is
// still found, and parseOptions reports it rather than showing the help.
detail::Steps readDeviceSteps(const detail::Grammar& grammar, const std::vector<std::string>& args)
{
    detail::Steps read;
    // Returns a copy of what was read so far, steps included, with the mistake added.
    const auto stop = [&](const std::string& line) {
        read.mistake = CommandLineError{line};
        return read;
    };
    bool operandsOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (operandsOnly || !startsWith(arg, "--")) {
            // "-" alone is an operand (standard output); "-x" no option of ours.
            if (!operandsOnly && arg == "-h")
                read.help = true;
            else if (!operandsOnly && isOptionWord(arg))
                return stop(messages::unknownOption(printable(arg, NonAscii::Keep)));
            else
                read.steps.push_back(operandStep(arg));
            continue;
        }
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        if (arg == "--help") {
            read.help = true;
            continue;
        }
        // The first '=' splits, so "--x=a=b" has the value "a=b", and "--x=" has an empty value,
        // which is not a missing one. Without '=' the position is npos and substr returns the
        // whole argument.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        detail::Step step;
        step.option = findOption(grammar, name);
        // Has to come before the options are indexed: kOperand is the largest size_t, not a valid
        // index.
        if (step.option == detail::kOperand)
            return stop(messages::unknownOption(printable(name, NonAscii::Keep)));
        if (!grammar.options[step.option]->value) {
            if (equals != std::string::npos)
                return stop(messages::takesNoValue(name));
        } else if (equals != std::string::npos) {
            step.value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Consumes the next argument unseen, so "--" or "--help" here is a value and loses its
            // usual meaning.
            step.value = args[++i];
        } else {
            return stop(messages::needsValue(name));
        }
        read.steps.push_back(std::move(step));
    }
    return read;
}

// Works on a list of words in several passes: split the arguments, look for help, pull out the
// flags that may stand anywhere, take the leading operand, then read the rest in order.
detail::Steps readFileSteps(const detail::Grammar& grammar, const std::vector<std::string>& args)
{
    // The words: "--opt=value" split for the options that take a value;
    // after "--" every argument is an operand.
    struct Word {
        std::string text;
        bool operand;
    };
    std::vector<Word> words;
    bool operandsOnly = false;
    for (const std::string& arg : args) {
        const std::size_t equals = arg.find('=');
        if (operandsOnly) {
            // The "--" itself is dropped, so this mark is what later keeps a word such as "-x"
            // from being read as an option.
            words.push_back({arg, true});
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (startsWith(arg, "--") && equals != std::string::npos) {
            const std::size_t option = findOption(grammar, arg.substr(0, equals));
            if (option != detail::kOperand && grammar.options[option]->value) {
                words.push_back({arg.substr(0, equals), false});
                words.push_back({arg.substr(equals + 1), false});
            } else {
                // Left whole, a flag written with "=value" matches no option name later and is
                // reported as it was written.
                words.push_back({arg, false});
            }
        } else {
            words.push_back({arg, false});
        }
    }

    detail::Steps read;
    // Runs before any step is made, so no mistake can win over help. Split values are words too:
    // "--help" counts even as the value of another option.
    if (std::any_of(words.begin(), words.end(),
                    [](const Word& w) { return !w.operand && (w.text == "--help" || w.text == "-h"); })) {
        read.help = true;
        return read;
    }
    const auto stop = [&](const std::string& line) {
        read.mistake = CommandLineError{line};
        return read;
    };
    // Flags that may stand anywhere come out first (but for an option's value).
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t option = words[i].operand ? detail::kOperand : findOption(grammar, words[i].text);
        if (option == detail::kOperand)
            continue;
        if (grammar.options[option]->standsAnywhere) {
            detail::Step step;
            step.option = option;
            read.steps.push_back(step);
            // i-- passes the old index to erase and steps back, so the loop's ++i lands on the
            // word that moved into the gap. At index 0 the unsigned wrap-around is undone by that
            // ++i.
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i--));
        } else if (grammar.options[option]->value) {
            // Skips the option's value, so a value spelled like one of these flags stays a value.
            ++i;
        }
    }
    std::size_t first = 0;
    if (grammar.leadingOperand) {
        // A first word like "-x" is an unknown option, while one starting with "--" means the
        // leading operand is missing. "-" and words after "--" pass both tests.
        if (!words.empty() && !words[0].operand && isOptionWord(words[0].text) && !startsWith(words[0].text, "--"))
            return stop(messages::unknownOption(printable(words[0].text, NonAscii::Escape)));
        if (words.empty() || (!words[0].operand && startsWith(words[0].text, "--")))
            return stop(grammar.leadingMissing);
        detail::Step leading = operandStep(words[0].text);
        // Makes parseOptions store the text in the spec's leadingOperand field instead of calling
        // the operand function.
        leading.leading = true;
        read.steps.push_back(std::move(leading));
        first = 1;
    }
    for (std::size_t i = first; i < words.size(); ++i) {
        const Word& word = words[i];
        detail::Step step;
        step.option = word.operand ? detail::kOperand : findOption(grammar, word.text);
        if (step.option != detail::kOperand) {
            // At the end of the words the value stays empty, and the function that later reads it
            // reports the mistake. readDeviceSteps reports a missing value itself.
            if (grammar.options[step.option]->value && i + 1 < words.size())
                step.value = words[++i].text;
            read.steps.push_back(std::move(step));
        } else if (!word.operand && isOptionWord(word.text)) {
            const std::string written = printable(word.text, NonAscii::Escape);
            return stop(grammar.unknownLongIsArgument && startsWith(word.text, "--")
                            ? messages::unexpectedArgument(written)
                            : messages::unknownOption(written));
        } else {
            read.steps.push_back(operandStep(word.text));
        }
    }
    return read;
}

} // namespace

// Accepts digits alone, without sign or spaces. "0x1F" gives 1 * 16 + 15 = 31, and "010" is
// decimal 10. A bare "0x" is too short to count as hexadecimal and fails at the 'x'.
std::optional<std::uint32_t> parseNumber(const std::string& text)
{
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    // The limit keeps the 64-bit sum from overflowing, but leading zeros count too: eleven decimal
    // digits are refused whatever their value.
    if (digits.empty() || digits.size() > (isHex ? 8u : 10u))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        // The cast matters because isdigit and isxdigit are undefined for negative char values.
        const int digit = std::isdigit(static_cast<unsigned char>(c))             ? c - '0'
                          : isHex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                  : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * (isHex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    }
    // Ten decimal digits can exceed 32 bits: 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Tries parseNumber first, so "0x10" means 16 seconds, or 16000 ms. Text it refuses must contain a
// point to be read further.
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
        // A lone "." has no digits on either side and is refused. Ten whole digits times 1000
        // still fit the 64-bit result.
        if (point == std::string::npos || whole.size() + fraction.size() == 0 || whole.size() > 10 ||
            !allDigits(whole) || !allDigits(fraction))
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : whole)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        std::uint64_t thousandths = 0;
        // Takes exactly three places, padding with zeros: "2.5" gives 2 * 1000 + 500 = 2500, and
        // "1.0009" gives 1000.
        for (std::size_t i = 0; i < 3; ++i)
            thousandths = thousandths * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
        milliseconds = value * 1000 + thousandths;
    }
    return std::chrono::milliseconds(*milliseconds);
}

// Unlike parseNumber, reads "10" as 16. The result is 32 bits wide, so maxDigits must not exceed 8
// or high digits would be lost.
std::optional<std::uint32_t> parseHex(std::string text, int maxDigits)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text.erase(0, 2);
    if (text.empty() || text.size() > static_cast<std::size_t>(maxDigits))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        // The position in the string is the digit's value, so 'f' or 'F' gives 15.
        const std::size_t digit = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(c)));
        if (digit == std::string_view::npos)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

namespace detail {

Steps readSteps(const Grammar& grammar, const std::vector<std::string>& args)
{
    // Commands of the Program family share the device reader.
    return grammar.family == Family::File ? readFileSteps(grammar, args) : readDeviceSteps(grammar, args);
}

// CommandOf::take picks the overload by the field's type. On a mistake the field keeps its former
// value.
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint32_t>& field)
{
    // Tested before the value is parsed, so a malformed repeat is reported as a repeat.
    if (givenBefore(family, field))
        return messages::givenTwice(option);
    const std::optional<std::uint32_t> number = value ? parseNumber(*value) : std::nullopt;
    if (!number)
        return messages::needsNumber(option, false);
    field = number;
    return std::nullopt;
}

std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint8_t>& field)
{
    if (givenBefore(family, field))
        return messages::givenTwice(option);
    const std::optional<std::uint32_t> number = value ? parseNumber(*value) : std::nullopt;
    // The range check must precede the narrowing cast, which would turn 256 into 0.
    if (!number || *number > 255)
        return messages::needsNumber(option, true);
    field = static_cast<std::uint8_t>(*number);
    return std::nullopt;
}

std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::chrono::milliseconds>& field)
{
    if (givenBefore(family, field))
        return messages::givenTwice(option);
    const std::optional<std::chrono::milliseconds> time = value ? parseSeconds(*value) : std::nullopt;
    if (!time)
        return messages::needsSeconds(option);
    // The limit itself is allowed: "604800" passes and "604800.001" is refused.
    if (*time > kLongestWait)
        return messages::waitTooLong(option);
    field = time;
    return std::nullopt;
}

std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::string>& field)
{
    if (givenBefore(family, field))
        return messages::givenTwice(option);
    // An empty text is a value and is accepted; a missing one is not.
    if (!value)
        return messages::needsValue(option);
    field = *value;
    return std::nullopt;
}

std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint16_t>& field)
{
    if (givenBefore(family, field))
        return messages::givenTwice(option);
    // Four hexadecimal digits at most, so the cast to 16 bits below loses nothing.
    const std::optional<std::uint32_t> id = value ? parseHex(*value, 4) : std::nullopt;
    if (!id)
        return messages::needsHex16(option);
    field = static_cast<std::uint16_t>(*id);
    return std::nullopt;
}

// Repeating the option is no mistake here: each valid use appends another group, which then
// receives the texts that follow.
std::optional<std::string> openGroup(const char* option, const std::optional<std::string>& value,
                                     std::vector<TargetRequest>& groups, OpenGroup& open)
{
    const std::optional<std::uint32_t> alternate = value ? parseNumber(*value) : std::nullopt;
    if (!alternate || *alternate > 255)
        return messages::needsAlternateSetting(option);
    groups.push_back({static_cast<std::uint8_t>(*alternate), std::nullopt, {}});
    // Keeps the vector's address, not the new element's, because a later push_back may move the
    // elements.
    open = {&groups, true};
    return std::nullopt;
}

std::optional<std::string> readGroupText(const std::optional<std::string>& value,
                                         std::optional<std::string> TargetRequest::*text, OpenGroup& open)
{
    // The null test comes first because back() needs a group; openGroup sets the pointer after
    // adding one. A text is also refused once an operand has closed the group, or when that same
    // text is already set.
    if (!open.groups || !open.takesTexts || open.groups->back().*text)
        return messages::kNameOutOfPlace;
    if (!value || value->size() > dfu::kDfuMaxNameLength)
        return messages::kNameTooLong;
    open.groups->back().*text = *value;
    return std::nullopt;
}

// `text` gathers the whole result while `line` mirrors the current line to measure it.
// Continuation lines are indented to the width of the head.
std::string usageLines(const char* name, const char* operands, const std::vector<const OptionInfo*>& options)
{
    const std::string head = std::string(kUsageMargin, ' ') + "kivo-dfu " + name;
    std::string text = head, line = head;
    const auto add = [&](const std::string& word) {
        // With the name "list" the head is 7 + 9 + 4 = 20 columns, so a 59-character word still
        // fits and one of 60 wraps. An option and its value are added as one word and stay
        // together.
        if (line.size() + 1 + word.size() > kUsageWidth) {
            text.append("\n").append(head.size(), ' ');
            line.assign(head.size(), ' ');
        }
        text.append(" ").append(word);
        line.append(" ").append(word);
    };
    if (*operands)
        add(operands);
    for (const OptionInfo* option : options) {
        std::string word = option->name;
        if (option->value)
            word += std::string(" ") + option->value;
        add(option->isRequired ? word : "[" + word + "]");
    }
    return text + "\n";
}

std::string helpText(Family family, const std::string& usage, const char* about,
                     const std::vector<const OptionInfo*>& options)
{
    // "usage: " is as long as the margin it replaces, so continuation lines stay aligned. A usage
    // text must therefore start with that margin, handwritten ones included.
    if (family == Family::File)
        return "usage: " + usage.substr(kUsageMargin) + about;
    std::string text = messages::kDeviceUsageHeading + usage + about + ".\n";
    for (const OptionInfo* option : options) {
        std::string name = std::string("  ") + option->name + (option->value ? std::string(" ") + option->value : "");
        // Pads to column 26 but leaves at least two spaces: a 16-character name grows to 26, a
        // 30-character one to 32.
        name.resize(std::max<std::size_t>(name.size() + 2, 26), ' ');
        // Every option of a device command needs its help text, since appending a null pointer to
        // a string is undefined.
        text += name + option->help + "\n";
    }
    return text + messages::kNumbersAndPaths;
}

int commandLineMistake(CommandIo& io, const CommandLineError& mistake)
{
    io.err << messages::kPrefix << mistake.line << '\n';
    // The usage is not printed here; the flag tells the caller whether it should follow.
    io.commandLineError = mistake.showUsage;
    return kExitUsage;
}

// CommandOf::run calls this after the command line was accepted, so a mistake or --help opens no
// transport.
int runWithTransport(CommandIo& io, const TransportSource& transport, const std::function<int()>& run)
{
    std::string error;
    const std::shared_ptr<usb::Transport> opened = transport(&error);
    if (!opened) {
        io.err << messages::kPrefix << messages::usbUnavailable(error) << '\n';
        return kExitNoDevice;
    }
    // Must be a named local: a temporary would be destroyed before run() starts.
    const dfu::ScopedTransport installed(opened);
    return run();
}

} // namespace detail

} // namespace kivo::dfutool

// kivo-dfu's command line: how a command is declared (its name, operands,
// options, checks and run function) and the one parser every command's
// arguments go through. Each option is bound to a field of its command's own
// options struct by a pointer to that member, and the member's type says how
// its value is read, so an option can only set the field it names. The
// commands themselves are declared in the table of command_table.cpp.
//
// Parsing touches no device and reads no file: CommandOf::parseCommandLine
// can be run (tested, fuzzed) on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kivo::usb {
class Transport;
}

namespace kivo::dfutool {

// What a command runs with.
struct CommandIo {
    std::ostream& out;             // results (the JSON, the list, the path)
    std::ostream& err;             // progress and the one message line
    bool terminal;                 // err is a terminal: draw a progress bar
    const std::atomic<bool>& stop; // set (by SIGINT, SIGTERM, SIGHUP) to stop the running operation
    unsigned columns = 80;         // the terminal's width, for the progress bar
    bool cursorMoves = false;      // err takes cursor movements: several progress lines redrawn in place
    // Set by a command whose status kExitUsage is a mistake in its command
    // line: the usage is printed under its line. Other refusals with that
    // status (--length 0, --address on a plain device) stand alone.
    bool commandLineError = false;
};

// Where the device commands' USB transport comes from: kivo-dfu opens
// libusb, tests, benchmarks and the fuzz target hand over a simulated bus.
// Called once per device command, after its command line was read; null,
// with *error saying why, when USB cannot be used.
using TransportSource = std::function<std::shared_ptr<usb::Transport>(std::string* error)>;

// ---- values ----

// Decimal or 0x hexadecimal, at most 32 bits: how every number on
// kivo-dfu's command line is read.
std::optional<std::uint32_t> parseNumber(const std::string& text);

// --wait's SECONDS: a number as parseNumber reads it, or decimal with a
// fraction ("2.5", "0.25"; digits past the millisecond are dropped). The
// parser takes at most kLongestWait.
inline constexpr std::chrono::seconds kLongestWait{7 * 24 * 3600};
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text);

// Hexadecimal with or without "0x", at most `maxDigits` digits (make's ids
// and input addresses).
std::optional<std::uint32_t> parseHex(std::string text, int maxDigits);

// ---- make's groups ----

// One group of make's command line, opened by --alt N: the alternate
// setting, the name given before its inputs, and its inputs.
struct TargetRequest {
    std::uint8_t alternate = 0;
    std::optional<std::string> name;
    std::vector<std::string> inputs;
    bool operator==(const TargetRequest&) const = default;
};

// ---- options ----

// The field an option sets: a member of its command's options struct.
// The member's type says how the option's value is read.
template <typename Fields>
using Field = std::variant<bool Fields::*,                                     // a flag, given without a value
                           std::optional<std::uint32_t> Fields::*,             // a number (parseNumber)
                           std::optional<std::uint8_t> Fields::*,              // an alternate setting, 0..255
                           std::optional<std::chrono::milliseconds> Fields::*, // SECONDS, at most kLongestWait
                           std::optional<std::string> Fields::*,               // a text, as given
                           std::optional<std::uint16_t> Fields::*,             // 16-bit hexadecimal, with or without 0x
                           std::vector<TargetRequest> Fields::*,         // opens a group with an alternate setting
                           std::optional<std::string> TargetRequest::*>; // a text of the open group, before its inputs

// An option as it is written and told: what the parser, the usage, --help
// and the manual page's test see of it, whatever its field.
struct OptionInfo {
    const char* name;            // "--alt"
    const char* value = nullptr; // "N" in the usage; null for a flag
    const char* help = nullptr;  // its line in COMMAND --help (the device commands')
    bool isRequired = false;     // shown without brackets; the command's check asks for it
    bool standsAnywhere = false; // a flag that may stand before the leading operand too, taken before the others
};

template <typename Fields>
struct Option : OptionInfo {
    // A flag: sets its bool.
    Option(const char* name, const char* help, bool Fields::*flag) : OptionInfo{name, nullptr, help}, field(flag) {}

    // An option with a value, VALUE in the usage; the member's type says how
    // the value is read.
    template <typename Member>
    requires(!std::is_convertible_v<Member, bool Fields::*>)
        Option(const char* name, const char* value, const char* help, Member member)
        : OptionInfo{name, value, help}, field(member)
    {}

    // Shown without brackets in the usage; the command's check asks for it.
    Option required() const
    {
        Option option = *this;
        option.isRequired = true;
        return option;
    }

    // May stand anywhere, even before the leading operand; taken first.
    Option anywhere() const
    {
        Option option = *this;
        option.standsAnywhere = true;
        return option;
    }

    // A mistake, with the line `why(name)`, where the flag `mode` is given
    // (make --plain takes no --alt).
    Option refusedWith(bool Fields::*mode, std::string (*why)(const std::string& option)) const
    {
        Option option = *this;
        option.refusingMode = mode;
        option.refusal = why;
        return option;
    }

    Field<Fields> field;
    bool Fields::*refusingMode = nullptr;
    std::string (*refusal)(const std::string& option) = nullptr;
};

// ---- commands ----

// How a family of commands reads its command line and tells its usage. The
// file commands keep the conventions they were first published with.
enum class Family {
    // info, make: --help or -h anywhere before "--" (also as an option's
    // value) wins over any mistake; "--opt=value" is split only for the
    // options that take a value; a value option given twice is a mistake;
    // a missing value is a malformed one; an unknown option is named as
    // written, its bytes from 0x80 up escaped; a mistake is followed by
    // every command's usage; --help prints the usage and a description.
    File,
    // list, flash, read, detach: -h and --help where an option may stand,
    // taken once the rest is right; every "--opt=value" is split (a flag
    // given a value is a mistake); the argument after an option that takes
    // a value is its value, whatever it is; an option given again replaces
    // its value; an unknown option is named without its value, UTF-8 kept;
    // a mistake is followed by the device commands' usage; --help prints
    // the usage, a summary and one line per option. The USB transport is
    // set up after the command line was read.
    Device,
    // --help, --version: the arguments after them are ignored.
    Program,
};

// How a stop signal (SIGINT, SIGTERM, SIGHUP) ends a command; the program
// catches them for the commands that stop cleanly.
enum class StopSignals {
    NotCaught,     // the signal ends the program at once (info, --help, --version)
    EndWithStatus, // the operation stops cleanly; the program exits with 128 + the signal's number
    EndBySignal,   // make: its temporary file is removed, then the program ends by the signal
};

// A mistake in the command line: its one line (without "kivo-dfu: "), and
// whether the usage follows it (false for a refusal that is not about how
// the command line is written, such as --length 0).
struct CommandLineError {
    std::string line;
    bool showUsage = true;
};

// The command line asked for the command's --help.
struct HelpAsked {};

// One command as the table declares it.
template <typename Fields>
struct CommandSpec {
    const char* name;
    Family family;
    StopSignals stopSignals;
    const char* operands; // as the usage names them: "FILE.dfu", "" for none
    // Device: the summary line of --help; File: the description after the usage.
    const char* about;
    std::vector<Option<Fields>> options;
    // Takes one operand into the fields, or returns the line of the mistake.
    std::optional<std::string> (*operand)(Fields& fields, const std::string& operand);
    // What the command asks of its command line once every argument is read.
    std::optional<CommandLineError> (*check)(Fields& fields);
    // Runs the command; returns its exit status.
    int (*run)(const Fields& fields, CommandIo& io);
    // An operand that comes first (make's OUT.dfu), and the line when it does not.
    std::string Fields::*leadingOperand = nullptr;
    const char* leadingMissing = nullptr;
    // The usage lines, written out where the options cannot make them (make's groups).
    const char* usage = nullptr;
    // An unknown "--word" is an unexpected argument rather than an unknown option (info).
    bool unknownLongIsArgument = false;
};

// A command of the table, whatever its options struct.
class Command {
public:
    virtual ~Command() = default;

    virtual const char* name() const = 0;
    // Another name it answers to ("-h" for "--help"), or null.
    virtual const char* alias() const { return nullptr; }
    virtual Family family() const = 0;
    virtual StopSignals stopSignals() const = 0;
    virtual std::vector<const OptionInfo*> options() const = 0;
    // Its usage lines, each starting with the margin where "usage: " may stand.
    virtual std::string usage() const = 0;
    // What COMMAND --help prints (--help and --version: what they print).
    virtual std::string help() const = 0;
    // Reads `args` (the arguments after the name) and runs the command:
    // a mistake in them is its line on io.err with status kExitUsage and
    // io.commandLineError set when the usage is to follow; --help prints
    // help() on io.out. Returns the exit status.
    virtual int run(const std::vector<std::string>& args, CommandIo& io, const TransportSource& transport) const = 0;
};

// The usage lines' margin: "usage: " takes its place in the first line.
inline constexpr std::size_t kUsageMargin = 7;

namespace detail {

// The parser's view of a command: how its words are told apart.
struct Grammar {
    Family family;
    std::vector<const OptionInfo*> options;
    bool leadingOperand = false;
    const char* leadingMissing = nullptr;
    bool unknownLongIsArgument = false;
};

inline constexpr std::size_t kOperand = static_cast<std::size_t>(-1);

// One step of a command line: an option (with its value, none where the
// command line ended before it) or an operand.
struct Step {
    std::size_t option = kOperand; // index in Grammar::options
    std::optional<std::string> value;
    std::string operand;
    bool leading = false; // the leading operand
};

// A command line in steps, in the order they are taken, then the mistake
// the reading stopped at, if any.
struct Steps {
    std::vector<Step> steps;
    std::optional<CommandLineError> mistake;
    bool help = false;
};

Steps readSteps(const Grammar& grammar, const std::vector<std::string>& args);

// The group options add to: the groups and whether the last one still
// takes its texts (until its first operand).
struct OpenGroup {
    std::vector<TargetRequest>* groups = nullptr;
    bool takesTexts = false;
};

// Reads `value` into `field` as the field's type says; the line of the
// mistake when it cannot (for the file commands also when it was given
// before).
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint32_t>& field);
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint8_t>& field);
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::chrono::milliseconds>& field);
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::string>& field);
std::optional<std::string> readValue(Family family, const char* option, const std::optional<std::string>& value,
                                     std::optional<std::uint16_t>& field);
std::optional<std::string> openGroup(const char* option, const std::optional<std::string>& value,
                                     std::vector<TargetRequest>& groups, OpenGroup& open);
std::optional<std::string> readGroupText(const std::optional<std::string>& value,
                                         std::optional<std::string> TargetRequest::*text, OpenGroup& open);
std::string usageLines(const char* name, const char* operands, const std::vector<const OptionInfo*>& options);
std::string helpText(Family family, const std::string& usage, const char* about,
                     const std::vector<const OptionInfo*>& options);
int commandLineMistake(CommandIo& io, const CommandLineError& mistake);
int runWithTransport(CommandIo& io, const TransportSource& transport, const std::function<int()>& run);

} // namespace detail

// A command over its own options struct, `Fields`.
template <typename Fields>
class CommandOf : public Command {
public:
    explicit CommandOf(CommandSpec<Fields> spec) : m_spec(std::move(spec)) {}

    const char* name() const override { return m_spec.name; }
    Family family() const override { return m_spec.family; }
    StopSignals stopSignals() const override { return m_spec.stopSignals; }
    const std::vector<Option<Fields>>& declaredOptions() const { return m_spec.options; }

    std::vector<const OptionInfo*> options() const override
    {
        std::vector<const OptionInfo*> infos;
        for (const Option<Fields>& option : m_spec.options)
            infos.push_back(&option);
        return infos;
    }

    std::string usage() const override
    {
        return m_spec.usage ? m_spec.usage : detail::usageLines(m_spec.name, m_spec.operands, options());
    }

    std::string help() const override { return detail::helpText(m_spec.family, usage(), m_spec.about, options()); }

    // The options and operands as given, before the command's own check:
    // the fields, the help asked for, or the first mistake.
    std::variant<Fields, HelpAsked, CommandLineError> parseOptions(const std::vector<std::string>& args) const
    {
        detail::Steps read = detail::readSteps(grammar(), args);
        // Flags that may stand anywhere are taken before the others.
        std::stable_partition(read.steps.begin(), read.steps.end(), [&](const detail::Step& step) {
            return step.option != detail::kOperand && m_spec.options[step.option].standsAnywhere;
        });
        Fields fields{};
        detail::OpenGroup open;
        for (const detail::Step& step : read.steps) {
            std::optional<std::string> mistake;
            if (step.leading) {
                fields.*m_spec.leadingOperand = step.operand;
            } else if (step.option == detail::kOperand) {
                open.takesTexts = false;
                mistake = m_spec.operand(fields, step.operand);
            } else {
                mistake = take(m_spec.options[step.option], step.value, fields, open);
            }
            if (mistake)
                return CommandLineError{*mistake};
        }
        if (read.mistake)
            return *read.mistake;
        if (read.help)
            return HelpAsked{};
        return fields;
    }

    // The command line as the command takes it: parseOptions, then the
    // command's check.
    std::variant<Fields, HelpAsked, CommandLineError> parseCommandLine(const std::vector<std::string>& args) const
    {
        std::variant<Fields, HelpAsked, CommandLineError> parsed = parseOptions(args);
        if (Fields* fields = std::get_if<Fields>(&parsed))
            if (std::optional<CommandLineError> mistake = m_spec.check(*fields))
                return *mistake;
        return parsed;
    }

    int run(const std::vector<std::string>& args, CommandIo& io, const TransportSource& transport) const override
    {
        const std::variant<Fields, HelpAsked, CommandLineError> parsed = parseCommandLine(args);
        if (const CommandLineError* mistake = std::get_if<CommandLineError>(&parsed))
            return detail::commandLineMistake(io, *mistake);
        if (std::holds_alternative<HelpAsked>(parsed)) {
            io.out << help();
            return 0;
        }
        const Fields& fields = std::get<Fields>(parsed);
        if (m_spec.family == Family::Device)
            return detail::runWithTransport(io, transport, [&] { return m_spec.run(fields, io); });
        return m_spec.run(fields, io);
    }

private:
    detail::Grammar grammar() const
    {
        return {m_spec.family, options(), m_spec.leadingOperand != nullptr, m_spec.leadingMissing,
                m_spec.unknownLongIsArgument};
    }

    // Sets the option's field from its value; the line of the mistake when
    // it cannot.
    std::optional<std::string> take(const Option<Fields>& option, const std::optional<std::string>& value,
                                    Fields& fields, detail::OpenGroup& open) const
    {
        if (option.refusingMode && fields.*option.refusingMode)
            return option.refusal(option.name);
        return std::visit(
            [&](auto member) -> std::optional<std::string> {
                using Member = decltype(member);
                if constexpr (std::is_same_v<Member, bool Fields::*>) {
                    fields.*member = true;
                    return std::nullopt;
                } else if constexpr (std::is_same_v<Member, std::vector<TargetRequest> Fields::*>) {
                    return detail::openGroup(option.name, value, fields.*member, open);
                } else if constexpr (std::is_same_v<Member, std::optional<std::string> TargetRequest::*>) {
                    return detail::readGroupText(value, member, open);
                } else {
                    return detail::readValue(m_spec.family, option.name, value, fields.*member);
                }
            },
            option.field);
    }

    CommandSpec<Fields> m_spec;
};

} // namespace kivo::dfutool

// kivo-dfu's table of commands and the parser that reads it: every name of
// the table reaches its own command and no other name reaches one, every
// option sets its own field and no other, the conventions of each family
// of commands, and the manual page names every command and option.
#include "command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

namespace tool = dfutool;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// A command line run as kivo-dfu runs it; a device command's transport is
// never asked for here (what runs here is done before it is).
Outcome run(const std::vector<std::string>& commandLine)
{
    std::ostringstream out, err;
    const std::atomic<bool> stop{false};
    tool::CommandIo io{out, err, false, stop};
    Outcome outcome;
    outcome.exit = tool::runCommandLine(commandLine, io, [](std::string*) -> std::shared_ptr<usb::Transport> {
        ADD_FAILURE() << "the transport was asked for";
        return nullptr;
    });
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// ---- dispatch ----

// Each name of the table (and its alias) reaches its own entry: what
// `NAME --help` prints is that entry's help, and no two entries' helps are
// alike.
TEST(CommandTable, EachNameReachesItsOwnEntry)
{
    std::set<std::string> helps;
    for (const tool::Command* command : tool::commandTable()) {
        SCOPED_TRACE(command->name());
        EXPECT_TRUE(helps.insert(command->help()).second);
        std::vector<std::string> names{command->name()};
        if (command->alias())
            names.push_back(command->alias());
        for (const std::string& name : names) {
            const Outcome o = run({name, "--help"});
            EXPECT_EQ(o.exit, 0) << o.err;
            EXPECT_EQ(o.out, command->help());
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(tool::findCommand(name), command);
        }
    }
}

// A name the table lacks reaches no command: it is a usage error with every
// command's usage under it.
TEST(CommandTable, ANameOutsideTheTableIsAUsageError)
{
    const struct {
        std::vector<std::string> commandLine;
        std::string line;
    } cases[] = {
        {{}, "no command"},
        {{"flash2"}, "unknown command flash2"},
        {{"Flash", "x.dfu"}, "unknown command Flash"},
        {{"detac"}, "unknown command detac"},
        {{"help"}, "unknown command help"},
        {{"version"}, "unknown command version"},
        {{"-x"}, "unknown command -x"},
        {{"--json"}, "unknown command --json"},
        {{"--help=1"}, "unknown command --help=1"},
        {{""}, "unknown command "},
        {{"\xff"}, "unknown command \\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tool::findCommand(c.commandLine.empty() ? "" : c.commandLine.front()), nullptr);
        const Outcome o = run(c.commandLine);
        EXPECT_EQ(o.exit, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "kivo-dfu: " + c.line + "\n" + tool::programUsage());
    }
}

// The usage names the table's commands in its order, and each command's
// usage names every option it declares.
TEST(CommandTable, TheUsageNamesEveryCommandAndOption)
{
    const std::string usage = tool::programUsage();
    EXPECT_EQ(usage.rfind("usage: kivo-dfu info ", 0), 0u) << usage;
    std::size_t at = 0;
    for (const tool::Command* command : tool::commandTable()) {
        SCOPED_TRACE(command->name());
        if (command->family() == tool::Family::Program) {
            EXPECT_EQ(command->usage(), "");
            continue;
        }
        // The first line's margin holds "usage: ".
        const std::string lines = at == 0 ? command->usage().substr(tool::kUsageMargin) : command->usage();
        const std::size_t found = usage.find(lines, at);
        ASSERT_NE(found, std::string::npos) << usage;
        at = found + lines.size();
        for (const tool::OptionInfo* option : command->options()) {
            // "--alt N", "[--json]", "--plain OUT.dfu": the word and what ends it.
            const std::string written =
                std::string(option->name) + (option->value ? std::string(" ") + option->value : "");
            bool found = false;
            for (std::size_t word = command->usage().find(written); word != std::string::npos && !found;
                 word = command->usage().find(written, word + 1))
                found = std::string(" ]\n").find(command->usage()[word + written.size()]) != std::string::npos;
            EXPECT_TRUE(found) << written;
        }
    }
}

// ---- each option sets its own field ----

// What each type of field is given in the test below, and what it then holds.
template <typename Fields>
struct Sample {
    std::string text;
    std::function<void(Fields&)> expect; // sets what the option should have set
};

template <typename Fields>
Sample<Fields> sampleFor(const tool::Option<Fields>& option)
{
    return std::visit(
        [](auto member) -> Sample<Fields> {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, bool Fields::*>)
                return {"", [member](Fields& f) { f.*member = true; }};
            else if constexpr (std::is_same_v<Member, std::optional<std::uint32_t> Fields::*>)
                return {"0x10", [member](Fields& f) { f.*member = 16; }};
            else if constexpr (std::is_same_v<Member, std::optional<std::uint8_t> Fields::*>)
                return {"7", [member](Fields& f) { f.*member = 7; }};
            else if constexpr (std::is_same_v<Member, std::optional<std::chrono::milliseconds> Fields::*>)
                return {"2.5", [member](Fields& f) { f.*member = 2500ms; }};
            else if constexpr (std::is_same_v<Member, std::optional<std::string> Fields::*>)
                return {"text", [member](Fields& f) { f.*member = "text"; }};
            else if constexpr (std::is_same_v<Member, std::optional<std::uint16_t> Fields::*>)
                return {"beef", [member](Fields& f) { f.*member = 0xBEEF; }};
            else if constexpr (std::is_same_v<Member, std::vector<tool::TargetRequest> Fields::*>)
                return {"7", [member](Fields& f) { (f.*member).push_back({7, std::nullopt, {}}); }};
            else
                static_assert(std::is_same_v<Member, std::optional<std::string> tool::TargetRequest::*>);
            return {"text", nullptr}; // a text of the open group: set by the caller, who knows the groups
        },
        option.field);
}

// The command line that an option is given in alone: the leading operand
// where the command has one, and the group a group's text belongs to.
template <typename Fields>
std::vector<std::string> groundFor(const tool::CommandOf<Fields>& command, const tool::Option<Fields>& option)
{
    std::vector<std::string> ground;
    if (command.name() == std::string("make"))
        ground.push_back("out.dfu");
    if (std::holds_alternative<std::optional<std::string> tool::TargetRequest::*>(option.field))
        for (const tool::Option<Fields>& start : command.declaredOptions())
            if (std::holds_alternative<std::vector<tool::TargetRequest> Fields::*>(start.field))
                ground.insert(ground.end(), {start.name, "3"});
    return ground;
}

template <typename Fields>
void expectEachOptionSetsItsOwnField(const tool::CommandOf<Fields>& command)
{
    SCOPED_TRACE(command.name());
    for (const tool::Option<Fields>& option : command.declaredOptions()) {
        SCOPED_TRACE(option.name);
        const std::vector<std::string> ground = groundFor(command, option);
        const auto before = command.parseOptions(ground);
        ASSERT_TRUE(std::holds_alternative<Fields>(before));
        Fields expected = std::get<Fields>(before);
        const Sample<Fields> sample = sampleFor(option);
        if (sample.expect) {
            sample.expect(expected);
        } else {
            // A text of the group the ground opened.
            for (const tool::Option<Fields>& start : command.declaredOptions())
                if (const auto* groups = std::get_if<std::vector<tool::TargetRequest> Fields::*>(&start.field))
                    (expected.**groups).back().*
                        std::get<std::optional<std::string> tool::TargetRequest::*>(option.field) = sample.text;
        }

        std::vector<std::vector<std::string>> writings{ground};
        writings[0].push_back(option.name);
        if (option.value) {
            writings[0].push_back(sample.text);
            writings.push_back(ground);
            writings[1].push_back(std::string(option.name) + "=" + sample.text);
        }
        for (const std::vector<std::string>& args : writings) {
            SCOPED_TRACE(args.back());
            const auto parsed = command.parseOptions(args);
            ASSERT_TRUE(std::holds_alternative<Fields>(parsed)) << std::get<tool::CommandLineError>(parsed).line;
            EXPECT_TRUE(std::get<Fields>(parsed) == expected);
        }
    }
}

// Every option of every command, given alone, sets the field it is
// declared with (read as the field's type says) and leaves every other
// field as it was; and no two options of a command share a field.
TEST(OptionBinding, EachOptionGivenAloneSetsItsOwnFieldAndNoOther)
{
    const auto typed = std::tie(tool::commands::info, tool::commands::make, tool::commands::list, tool::commands::flash,
                                tool::commands::station, tool::commands::read, tool::commands::detach);
    std::set<const tool::Command*> covered;
    std::apply(
        [&](const auto&... command) {
            (expectEachOptionSetsItsOwnField(command), ...);
            (covered.insert(&command), ...);
        },
        typed);
    // Every command of the table is one of those.
    for (const tool::Command* command : tool::commandTable())
        EXPECT_TRUE(command->family() == tool::Family::Program || covered.count(command)) << command->name();
}

template <typename Fields>
void expectDistinctFields(const tool::CommandOf<Fields>& command)
{
    const auto& options = command.declaredOptions();
    for (std::size_t a = 0; a < options.size(); ++a)
        for (std::size_t b = a + 1; b < options.size(); ++b)
            EXPECT_FALSE(options[a].field == options[b].field)
                << command.name() << ": " << options[a].name << " and " << options[b].name;
}

TEST(OptionBinding, NoTwoOptionsOfACommandShareAField)
{
    std::apply([](const auto&... command) { (expectDistinctFields(command), ...); },
               std::tie(tool::commands::info, tool::commands::make, tool::commands::list, tool::commands::flash,
                        tool::commands::station, tool::commands::read, tool::commands::detach));
}

// ---- the command line as each family reads it ----

// A case: the arguments after the command's name, and the first mistake's
// line, or "" for a command line that is right.
struct ParseCase {
    std::vector<std::string> args;
    std::string mistake;
};

template <typename Fields>
Fields expectParsed(const tool::CommandOf<Fields>& command, const ParseCase& c)
{
    const auto parsed = command.parseCommandLine(c.args);
    if (const auto* mistake = std::get_if<tool::CommandLineError>(&parsed)) {
        EXPECT_EQ(mistake->line, c.mistake);
        return {};
    }
    EXPECT_EQ(c.mistake, "") << "the command line was taken";
    EXPECT_TRUE(std::holds_alternative<Fields>(parsed));
    return std::holds_alternative<Fields>(parsed) ? std::get<Fields>(parsed) : Fields{};
}

// make's --alt N opens a group that the --name and the inputs after it
// belong to; --plain may stand anywhere and takes no groups.
TEST(MakeCommandLine, GroupsTheInputsUnderTheirAlternate)
{
    using Targets = std::vector<tool::TargetRequest>;
    const std::string name255(255, 'n');
    const struct {
        ParseCase c;
        Targets targets;
        std::vector<std::string> plainInputs;
    } cases[] = {
        {{{"out", "--alt", "0", "--name", "Flash", "a", "b", "--alt", "1", "c"}, ""},
         {{0, "Flash", {"a", "b"}}, {1, std::nullopt, {"c"}}},
         {}},
        {{{"out", "--alt=2", "--vid", "1", "--name=N", "a"}, ""}, {{2, "N", {"a"}}}, {}},
        {{{"out", "--alt", "0", "--", "--name", "-a"}, ""}, {{0, std::nullopt, {"--name", "-a"}}}, {}},
        // A name of 255 bytes after "--" is a name of 255 bytes.
        {{{"out", "--alt", "0", "--name", "--", "-" + name255.substr(1), "a"}, ""},
         {{0, "-" + name255.substr(1), {"a"}}},
         {}},
        // An argument starting with byte 0x01 is taken as it is.
        {{{"out", "--alt", "0",
           "\x01"
           "a"},
          ""},
         {{0,
           std::nullopt,
           {"\x01"
            "a"}}},
         {}},
        {{{"--plain", "out", "a"}, ""}, {}, {"a"}},
        {{{"out", "a", "--plain"}, ""}, {}, {"a"}},
        {{{"out", "--alt", "0", "a", "--name", "late"}, "--name belongs right after --alt N"}, {}, {}},
        {{{"out", "--name", "N", "--alt", "0", "a"}, "--name belongs right after --alt N"}, {}, {}},
        {{{"out", "--alt", "0", "--name", "N", "--name", "M", "a"}, "--name belongs right after --alt N"}, {}, {}},
        {{{"out", "--alt", "0", "--name", name255 + "n", "a"}, "--name needs a text of at most 255 bytes"}, {}, {}},
        {{{"out", "--alt", "0", "a", "--alt", "0x0", "b"},
          "--alt 0 given twice: a device only ever gets the first image of an alternate; put all its inputs after one "
          "--alt 0"},
         {},
         {}},
        {{{"out", "--alt", "0"}, "--alt 0 has no inputs"}, {}, {}},
        {{{"out"}, "make needs at least one --alt N with its inputs"}, {}, {}},
        {{{"out", "a"}, "input a comes before any --alt N"}, {}, {}},
        {{{"out", "--alt", "256", "a"}, "--alt needs an alternate setting 0..255"}, {}, {}},
        // --plain as an option's value is that value.
        {{{"out", "--alt=--plain", "a"}, "--alt needs an alternate setting 0..255"}, {}, {}},
        {{{"--plain", "out", "--alt", "0", "a"},
          "make --plain takes no --alt: a plain DFU file holds one image for the device's own place; leave out "
          "--plain for a .dfu file with alternate settings"},
         {},
         {}},
        {{{"--plain", "out", "a", "b"},
          "make --plain takes exactly one INPUT, got 2: join the firmware into one binary or Intel HEX file first"},
         {},
         {}},
        {{{"out", "--vid", "1", "--vid", "2", "--alt", "0", "a"}, "--vid given twice"}, {}, {}},
        {{{"out", "--pid", "12345", "--alt", "0", "a"}, "--pid needs a 16-bit hexadecimal value"}, {}, {}},
        {{{"--vid", "1", "out", "--alt", "0", "a"}, "make needs OUT.dfu first"}, {}, {}},
        {{{"-x", "out"}, "unknown option -x"}, {}, {}},
        {{{"out", "--alt", "0", "a", "--plain=1"}, "unknown option --plain=1"}, {}, {}},
        {{{"out", "--alt", "0", "a", "--json"}, "unknown option --json"}, {}, {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& arg : c.c.args)
            line += arg.substr(0, 20) + " ";
        SCOPED_TRACE(line);
        const tool::MakeRequest request = expectParsed(tool::commands::make, c.c);
        if (c.c.mistake.empty()) {
            EXPECT_EQ(request.output, "out");
            EXPECT_EQ(request.targets, c.targets);
            EXPECT_EQ(request.plainInputs, c.plainInputs);
            EXPECT_EQ(request.plain, !c.plainInputs.empty());
        }
    }
}

// The file commands' --help wins over any mistake before "--"; the device
// commands' is taken once the rest is right, and an option's value is its
// value whatever it is.
TEST(CommandLineConventions, HelpAndValuesAsEachFamilyReadsThem)
{
    const auto help = [](const auto& command, const std::vector<std::string>& args) {
        return std::holds_alternative<tool::HelpAsked>(command.parseCommandLine(args));
    };
    EXPECT_TRUE(help(tool::commands::make, {"--bogus", "--help"}));
    EXPECT_TRUE(help(tool::commands::make, {"out", "--alt", "0", "--name", "-h"}));
    EXPECT_FALSE(help(tool::commands::make, {"out", "--alt", "0", "--", "--help"}));
    EXPECT_TRUE(help(tool::commands::info, {"a", "b", "-h"}));
    EXPECT_FALSE(help(tool::commands::flash, {"--bogus", "--help"}));
    EXPECT_TRUE(help(tool::commands::flash, {"-h"}));
    EXPECT_FALSE(help(tool::commands::flash, {"x.dfu", "--", "-h"}));

    const tool::FlashOptions flash = expectParsed(tool::commands::flash, {{"x.dfu", "--serial", "--help"}, ""});
    EXPECT_EQ(flash.serial, "--help");
    const tool::FlashOptions again =
        expectParsed(tool::commands::flash, {{"x.dfu", "--alt", "1", "--alt=2", "--device", "--"}, ""});
    EXPECT_EQ(again.alternate, 2);
    EXPECT_EQ(again.device, "--");

    expectParsed(tool::commands::flash, {{"x.dfu", "--bogus=1"}, "unknown option --bogus"});
    expectParsed(tool::commands::flash, {{"x.dfu", "--alt"}, "--alt needs a value"});
    expectParsed(tool::commands::flash,
                 {{"x.dfu", "--alt", "256"}, "--alt needs a number (decimal or 0x hex) of 0..255"});
    expectParsed(tool::commands::flash, {{"x.dfu", "--leave=1"}, "--leave takes no value"});
    expectParsed(tool::commands::flash, {{"x.dfu", "y.dfu", "--bogus"}, "unknown option --bogus"});
    expectParsed(tool::commands::flash, {{"x.dfu", "y.dfu"}, "flash takes one FILE.dfu"});
    expectParsed(tool::commands::list, {{"x", "\xc3\xa9"}, "unexpected argument x"});
    expectParsed(tool::commands::list, {{"-\xc3\xa9"}, "unknown option -\xc3\xa9"});
    expectParsed(tool::commands::info, {{"-\xc3\xa9"}, "unknown option -\\xC3\\xA9"});
    expectParsed(tool::commands::info, {{"a", "--x"}, "unexpected argument --x"});
    expectParsed(tool::commands::info, {{"a", "b", "--x"}, "unexpected argument b"});
    expectParsed(tool::commands::info, {{"--json"}, "info needs a FILE"});
    const tool::InfoOptions info = expectParsed(tool::commands::info, {{"\x01x", "--json"}, ""});
    EXPECT_EQ(info.file, "\x01x");
    EXPECT_TRUE(info.json);

    const auto zero = tool::commands::read.parseCommandLine({"out.bin", "--length", "0"});
    ASSERT_TRUE(std::holds_alternative<tool::CommandLineError>(zero));
    EXPECT_FALSE(std::get<tool::CommandLineError>(zero).showUsage) << "not about how the command line is written";
}

// ---- the manual page ----

// Every command of the table and each option it declares has its place in
// the manual page: an entry whose tag names the option, either among the
// options (naming the command among those it serves) or in the command's
// own entry.
TEST(DeclaredOptions, AreAllInTheManualPage)
{
    std::ifstream in(KIVO_DFU_MAN_PAGE);
    std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(page.empty());
    for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
        page.erase(at, 1);
    const auto tagAt = [&](std::size_t at) { return page.substr(at + 5, page.find('\n', at + 5) - at - 5) + " "; };
    const auto entries = [&](std::size_t from, std::size_t to) {
        std::vector<std::size_t> found;
        for (std::size_t at = page.find("\n.TP\n", from); at < to; at = page.find("\n.TP\n", at + 1))
            found.push_back(at);
        return found;
    };
    const auto namesOption = [](const std::string& tag, const std::string& option) {
        return tag.find(option + " ") != std::string::npos || tag.find(option + "\"") != std::string::npos;
    };
    for (const tool::Command* command : tool::commandTable()) {
        const std::string name = command->name();
        SCOPED_TRACE(name);
        if (command->family() == tool::Family::Program) {
            bool found = false;
            for (std::size_t at : entries(0, std::string::npos))
                found = found || (namesOption(tagAt(at), name) &&
                                  (!command->alias() || namesOption(tagAt(at), command->alias())));
            EXPECT_TRUE(found);
            continue;
        }
        EXPECT_NE(page.find(".B kivo-dfu " + name + "\n"), std::string::npos);
        // The command's own entry, and the entries nested in it.
        std::size_t own = std::string::npos, ownEnd = std::string::npos;
        for (std::size_t at : entries(0, std::string::npos)) {
            const std::string tag = tagAt(at);
            if (tag == ".B " + name + " " || tag.rfind(".BI \"" + name + " ", 0) == 0) {
                own = at;
                const std::size_t next = page.find("\n.TP\n", at + 1), nested = page.find("\n.RS\n", at);
                ownEnd = nested < next ? page.find("\n.RE\n", nested) : next;
            }
        }
        ASSERT_NE(own, std::string::npos) << "no entry for the command";
        for (const tool::OptionInfo* option : command->options()) {
            bool found = false;
            for (std::size_t at : entries(0, std::string::npos)) {
                const bool nestedInOwn = at > own && at < ownEnd;
                found = found || (namesOption(tagAt(at), option->name) &&
                                  (nestedInOwn || page.substr(at, 200).find(name) != std::string::npos));
            }
            EXPECT_TRUE(found) << option->name << " of " << name;
        }
    }
}

} // namespace
} // namespace kivo::test

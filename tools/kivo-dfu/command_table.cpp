/*
 * Describes the tool's commands as data and turns one command line into one command's run. The
 * command objects bind options to fields of an options struct and name the functions that take
 * operands, check the result and do the work. commandTable gathers their addresses, and both the
 * lookup and the usage text walk that list, so its order is also the order of the usage lines.
 * runCommandLine looks up the first argument, hands the rest to the command found, and adds usage
 * text when the command reports a mistake in its command line. The check functions rely on options
 * and operands having been stored before they run.
 */
#include "command_table.h"

#include "file_output.h"
#include "messages.h"
#include "text_output.h"

#include <algorithm>
#include <new>

namespace kivo::dfutool {

namespace {

// These texts are constants because several commands offer the same option: kDeviceHelp, for
// instance, serves flash, read and detach, so a change of wording here reaches all three.
constexpr const char* kJsonHelp = "print the result as one JSON object on standard output";
constexpr const char* kDeviceHelp = "the interface: its path as list prints it, or its bus place (1-3 or 1-3:1.0)";
constexpr const char* kSerialHelp = "the interface of the device with this serial number";
constexpr const char* kAltHelp = "the alternate setting (default 0)";
constexpr const char* kLogHelp =
    "append each board's result as one JSON line to LOG, with time, station, file and fileSha256";
constexpr const char* kStationHelp = "the station's name in the log (default: the host name)";
constexpr const char* kWaitHelp =
    "wait up to SECONDS (2.5, 86400; at most 604800, 7 days) for exactly one DFU-mode interface";
// Kept apart from kWaitHelp, which read uses, because flash with --all is content with more than
// one interface.
constexpr const char* kFlashWaitHelp = "wait up to SECONDS (2.5, 86400; at most 604800, 7 days) for exactly one "
                                       "DFU-mode interface (with --all: at least one)";
constexpr const char* kFlashJsonHelp =
    "print the result as one JSON object on standard output (with --all: one JSON line per board)";

// ---- operands and checks ----

// The device commands count their operands once every option is read.
template <typename Fields>
std::optional<std::string> collectOperand(Fields& fields, const std::string& operand)
{
    // Nothing is refused at this point, so "flash a.dfu b.dfu" stores both names and checkFlash
    // then answers that flash takes one file. The empty return value means no error.
    fields.operands.push_back(operand);
    return std::nullopt;
}

// The check for list and detach. Fields needs an operands container, and of several operands the
// first is named: "list a b" complains about a.
template <typename Fields>
std::optional<CommandLineError> takesNoOperand(Fields& fields)
{
    if (!fields.operands.empty())
        return CommandLineError{messages::unexpectedArgument(printable(fields.operands.front(), NonAscii::Keep))};
    return std::nullopt;
}

// Also reached through checkStation, so a rule added here applies to station as well as flash.
std::optional<CommandLineError> checkFlash(FlashOptions& options)
{
    // The file count is judged first: "flash --all --device 1-3" without a file is told about the
    // missing file, not about the clash. No operand and too many operands get different messages.
    if (options.operands.size() != 1)
        return CommandLineError{options.operands.empty() ? messages::kFlashNeedsFile : messages::kFlashTakesOneFile};
    // --all means every device, so an option that picks one contradicts it. Either of the two is
    // enough for the refusal.
    if (options.all && (options.device || options.serial))
        return CommandLineError{messages::kAllTakesNoDevice};
    return std::nullopt;
}

std::optional<CommandLineError> checkStation(StationOptions& options)
{
    // An absent --count passes, as it means no limit; only a given 0 is refused. This comes before
    // the file check, so "station --count 0" without a file reports the count.
    if (options.count && *options.count == 0)
        return CommandLineError{messages::kCountZero};
    return checkFlash(options);
}

// The order matters: the operand count is settled before front() is used, and the length is known
// to be present before it is dereferenced. With several mistakes, the first in this order is the
// one reported.
std::optional<CommandLineError> checkRead(ReadOptions& options)
{
    if (options.operands.size() != 1)
        return CommandLineError{options.operands.empty() ? messages::kReadNeedsOutput : messages::kReadTakesOneOutput};
    // --address is checked once the device is known: a plain device takes none.
    if (!options.length)
        return CommandLineError{messages::kReadNeedsRange};
    if (*options.length == 0)
        return CommandLineError{messages::kLengthZero, false};
    // The data and the JSON result cannot share standard output.
    if (isStandardOutput(options.operands.front()) && options.json)
        return CommandLineError{messages::kJsonWithStandardOutput};
    return std::nullopt;
}

// Unlike collectOperand, this refuses a surplus operand as it arrives: "info a b" keeps a and
// names b in the message.
std::optional<std::string> takeInfoFile(InfoOptions& options, const std::string& operand)
{
    if (options.file)
        return messages::unexpectedArgument(printable(operand, NonAscii::Escape));
    options.file = operand;
    return std::nullopt;
}

// A second file was already refused by takeInfoFile, so only a missing one is left to find.
std::optional<CommandLineError> checkInfo(InfoOptions& options)
{
    if (!options.file)
        return CommandLineError{messages::kInfoNeedsFile};
    return std::nullopt;
}

// An input belongs to the --alt group before it; with --plain there are none.
std::optional<std::string> takeMakeInput(MakeRequest& request, const std::string& input)
{
    // The route depends on request.plain as it stands when the input arrives, so the flag has to
    // be set before inputs are taken. Without it, "--alt 0 a.bin b.bin --alt 1 c.bin" puts a.bin
    // and b.bin in the group of alternate 0 and c.bin in that of 1, because back() is the latest
    // group.
    if (request.plain)
        request.plainInputs.push_back(input);
    else if (request.targets.empty())
        return messages::inputBeforeAlt(printable(input, NonAscii::Escape));
    else
        request.targets.back().inputs.push_back(input);
    return std::nullopt;
}

std::optional<CommandLineError> checkMake(MakeRequest& request)
{
    // The two forms are judged separately: a plain request returns inside this block, and its
    // targets are not looked at.
    if (request.plain) {
        // Exactly one input is needed; none and two are both refused, and the message gets the
        // number given.
        if (request.plainInputs.size() != 1)
            return CommandLineError{messages::plainTakesOneInput(request.plainInputs.size())};
        return std::nullopt;
    }
    if (request.targets.empty())
        return CommandLineError{messages::kMakeNeedsTarget};
    for (std::size_t t = 0; t < request.targets.size(); ++t) {
        const std::uint8_t alternate = request.targets[t].alternate;
        if (request.targets[t].inputs.empty())
            return CommandLineError{messages::targetWithoutInputs(alternate)};
        // Each target is compared with those before it, so everything before t is known to be
        // distinct. With alternates 0, 1, 0 the third target matches the first and 0 is reported.
        // As an alternate is an 8-bit number, a repeat is found by the 257th target at the latest,
        // which bounds this double loop.
        for (std::size_t earlier = 0; earlier < t; ++earlier)
            if (request.targets[earlier].alternate == alternate)
                return CommandLineError{messages::alternateGivenTwice(alternate)};
    }
    return std::nullopt;
}

// --help (-h) and --version print their text, whatever follows them.
class ProgramEntry : public Command {
public:
    // Stores the pointers without copying the strings, so name and alias must live as long as the
    // entry; the literals used here do. The text is a function and not a string because
    // programUsage walks the command table, and calling it during construction could reach
    // commands defined further down that are not built yet.
    ProgramEntry(const char* name, const char* alias, std::string (*text)())
        : m_name(name), m_alias(alias), m_text(text)
    {}

    const char* name() const override { return m_name; }
    const char* alias() const override { return m_alias; }
    Family family() const override { return Family::Program; }
    StopSignals stopSignals() const override { return StopSignals::NotCaught; }
    std::vector<const OptionInfo*> options() const override { return {}; }
    // Empty because --help and --version have no usage line of their own; programUsage asks only
    // for the File and Device families.
    std::string usage() const override { return ""; }
    std::string help() const override { return m_text(); }

    int run(const std::vector<std::string>&, CommandIo& io, const TransportSource&) const override
    {
        io.out << m_text();
        return kExitDone;
    }

private:
    const char* m_name;
    const char* m_alias;
    std::string (*m_text)();
};

std::string versionText()
{
    return messages::versionLine(KIVO_VERSION);
}

const ProgramEntry kHelpEntry{"--help", "-h", programUsage};
const ProgramEntry kVersionEntry{"--version", nullptr, versionText};

// The usage lines of one family's commands, and the note that closes them.
std::string familyUsage(Family family)
{
    // Lines appear in table order. Any family other than File gets the note on numbers and paths.
    std::string text;
    for (const Command* command : commandTable())
        if (command->family() == family)
            text += command->usage();
    return text + (family == Family::File ? messages::kFileNotes : messages::kNumbersAndPaths);
}

// What follows the line of a mistake in a command's command line.
std::string usageAfterMistake(Family family)
{
    // A mistake in a device command shows just that family under its own heading; any other family
    // gets the whole usage. The heading stands in front of untrimmed lines, whereas programUsage
    // cuts the first margin.
    return family == Family::Device ? messages::kDeviceUsageHeading + familyUsage(Family::Device) : programUsage();
}

} // namespace

namespace commands {

// The header's extern declarations give these const objects external linkage; without them each
// would be private to this source file. The designated initializers must keep the order in which
// the fields are declared, here and in the entries below.
const CommandOf<InfoOptions> info{{
    .name = "info",
    .family = Family::File,
    .stopSignals = StopSignals::NotCaught,
    .operands = "FILE",
    .about = messages::kInfoAbout,
    .options = {{"--json", nullptr, &InfoOptions::json}},
    .operand = takeInfoFile,
    .check = checkInfo,
    .run = infoCommand,
    .unknownLongIsArgument = true,
}};

// checkMake does not look at the output name; it is bound through leadingOperand, with
// leadingMissing as its message. Options with a rule attached are spelled Option<MakeRequest>{...}
// because a bare brace list has no type on which to call refusedWith or anywhere. --name fills a
// field of a target, not of the whole request.
const CommandOf<MakeRequest> make{{
    .name = "make",
    .family = Family::File,
    .stopSignals = StopSignals::EndBySignal,
    .operands = "OUT.dfu",
    .about = messages::kMakeAbout,
    .options =
        {
            {"--vid", "HEX", nullptr, &MakeRequest::vendor},
            {"--pid", "HEX", nullptr, &MakeRequest::product},
            {"--device", "HEX", nullptr, &MakeRequest::device},
            Option<MakeRequest>{"--alt", "N", nullptr, &MakeRequest::targets}.refusedWith(&MakeRequest::plain,
                                                                                          messages::plainTakesNo),
            Option<MakeRequest>{"--name", "TEXT", nullptr, &TargetRequest::name}.refusedWith(&MakeRequest::plain,
                                                                                             messages::plainTakesNo),
            Option<MakeRequest>{"--plain", nullptr, &MakeRequest::plain}.anywhere(),
        },
    .operand = takeMakeInput,
    .check = checkMake,
    .run = makeCommand,
    .leadingOperand = &MakeRequest::output,
    .leadingMissing = messages::kMakeNeedsOutput,
    .usage = messages::kMakeUsage,
}};

// Takes no operands, yet still collects them, so that takesNoOperand can name the unexpected one.
const CommandOf<ListOptions> list{{
    .name = "list",
    .family = Family::Device,
    .stopSignals = StopSignals::EndWithStatus,
    .operands = "",
    .about = "Lists the DFU interfaces attached, in DFU or run-time mode",
    .options = {{"--json", kJsonHelp, &ListOptions::json}},
    .operand = collectOperand<ListOptions>,
    .check = takesNoOperand<ListOptions>,
    .run = listCommand,
}};

// The clash of --all with --device or --serial is not expressed in the option lines; checkFlash
// enforces it.
const CommandOf<FlashOptions> flash{{
    .name = "flash",
    .family = Family::Device,
    .stopSignals = StopSignals::EndWithStatus,
    .operands = "FILE.dfu",
    .about = "Erases, programs and reads back the image of one alternate setting (a plain DFU 1.1 device: "
             "downloads and reads back the plain file's image); with --all, on every DFU-mode device attached "
             "at once",
    .options =
        {
            {"--device", "PATH", kDeviceHelp, &FlashOptions::device},
            {"--serial", "TEXT", kSerialHelp, &FlashOptions::serial},
            {"--alt", "N", kAltHelp, &FlashOptions::alternate},
            {"--wait", "SECONDS", kFlashWaitHelp, &FlashOptions::wait},
            {"--no-verify", "program without reading back", &FlashOptions::noVerify},
            {"--force", "flash a file made for another vendor or product id", &FlashOptions::force},
            {"--honour-poll-timeout", "wait every bwPollTimeout the device asks for before polling again",
             &FlashOptions::honourPoll},
            {"--leave", "after the update, make the device leave DFU mode and start the new firmware",
             &FlashOptions::leave},
            {"--json", kFlashJsonHelp, &FlashOptions::json},
            {"--all",
             "flash every DFU-mode device attached at once, each with its own result (no --device or --serial)",
             &FlashOptions::all},
            {"--log", "LOG", kLogHelp, &FlashOptions::log},
            {"--station", "NAME", kStationHelp, &FlashOptions::station},
        },
    .operand = collectOperand<FlashOptions>,
    .check = checkFlash,
    .run = flashCommand,
}};

// "-" as the operand sends the data to standard output, which is why checkRead refuses it together
// with --json. --length is marked required, while its lower limit of 1 is enforced in checkRead.
const CommandOf<ReadOptions> read{{
    .name = "read",
    .family = Family::Device,
    .stopSignals = StopSignals::EndWithStatus,
    .operands = "OUT.bin",
    .about = "Reads LEN bytes from ADDR of an alternate setting into OUT.bin, - for standard output (a plain DFU "
             "1.1 device: from its start)",
    .options =
        {
            {"--address", "ADDR",
             "the first address to read (none for a plain DFU 1.1 device: it reads from the start)",
             &ReadOptions::address},
            Option<ReadOptions>{"--length", "LEN", "how many bytes to read (at least 1)", &ReadOptions::length}
                .required(),
            {"--alt", "N", kAltHelp, &ReadOptions::alternate},
            {"--device", "PATH", kDeviceHelp, &ReadOptions::device},
            {"--serial", "TEXT", kSerialHelp, &ReadOptions::serial},
            {"--wait", "SECONDS", kWaitHelp, &ReadOptions::wait},
            {"--json", kJsonHelp, &ReadOptions::json},
        },
    .operand = collectOperand<ReadOptions>,
    .check = checkRead,
    .run = readCommand,
}};

// --wait has its own text instead of kWaitHelp: here the time runs after the switch was requested,
// while the device comes back, not while looking for a device to start with.
const CommandOf<DetachOptions> detach{{
    .name = "detach",
    .family = Family::Device,
    .stopSignals = StopSignals::EndWithStatus,
    .operands = "",
    .about = "Switches a run-time device to DFU mode and prints its DFU-mode path; without --device or --serial "
             "only when it is the one DFU interface attached",
    .options =
        {
            {"--device", "PATH", kDeviceHelp, &DetachOptions::device},
            {"--serial", "TEXT", kSerialHelp, &DetachOptions::serial},
            {"--wait", "SECONDS",
             "wait up to SECONDS (2.5, 60; at most 604800; default wDetachTimeOut + 5 s) for DFU mode",
             &DetachOptions::wait},
        },
    .operand = collectOperand<DetachOptions>,
    .check = takesNoOperand<DetachOptions>,
    .run = detachCommand,
}};

// No --device, --serial or --all is offered, so what checkFlash contributes to this command is the
// rule of exactly one file.
const CommandOf<StationOptions> station{{
    .name = "station",
    .family = Family::Device,
    .stopSignals = StopSignals::EndWithStatus,
    .operands = "FILE.dfu",
    .about = "Flashes every DFU-mode board attached and each that arrives, once per plug-in, until stopped or "
             "--count N boards have ended",
    .options =
        {
            {"--count", "N", "take N boards and end once they have ended (default: run until stopped)",
             &StationOptions::count},
            {"--detach", "switch a board that arrives in run-time mode to DFU mode, then flash it",
             &StationOptions::detach},
            {"--json", "print each board's result as one JSON line on standard output", &StationOptions::json},
            {"--log", "LOG", kLogHelp, &StationOptions::log},
            {"--station", "NAME", kStationHelp, &StationOptions::station},
            {"--alt", "N", kAltHelp, &StationOptions::alternate},
            {"--no-verify", "program without reading back", &StationOptions::noVerify},
            {"--force", "flash a file made for another vendor or product id", &StationOptions::force},
            {"--honour-poll-timeout", "wait every bwPollTimeout the device asks for before polling again",
             &StationOptions::honourPoll},
            {"--leave", "after the update, make the board leave DFU mode and start the new firmware",
             &StationOptions::leave},
        },
    .operand = collectOperand<StationOptions>,
    .check = checkStation,
    .run = stationCommand,
}};

} // namespace commands

const std::vector<const Command*>& commandTable()
{
    // Built on the first call and kept for the rest of the run; it holds addresses of static
    // objects, so nothing is ever freed. A command left out of this list can be neither found nor
    // shown in the usage, even if its entry exists. The order differs from that of the
    // definitions: station follows flash.
    static const std::vector<const Command*> table{&commands::info,   &commands::make,    &commands::list,
                                                   &commands::flash,  &commands::station, &commands::read,
                                                   &commands::detach, &kHelpEntry,        &kVersionEntry};
    return table;
}

// The match is exact, including letter case, and an empty name finds nothing.
const Command* findCommand(const std::string& name)
{
    const std::vector<const Command*>& table = commandTable();
    // The alias is tested for null first, as --version has none and comparing a std::string with a
    // null pointer is undefined.
    const auto found = std::find_if(table.begin(), table.end(), [&](const Command* command) {
        return name == command->name() || (command->alias() && name == command->alias());
    });
    return found == table.end() ? nullptr : *found;
}

std::string programUsage()
{
    // The first usage line loses its margin so that "usage: " can stand in its place; the lines
    // line up when kUsageMargin equals the seven characters of that word, colon and space. substr
    // throws if the text is shorter than the margin, so the family usage must not be empty.
    return "usage: " + (familyUsage(Family::File) + familyUsage(Family::Device)).substr(kUsageMargin);
}

int runCommandLine(const std::vector<std::string>& commandLine, CommandIo& io, const TransportSource& transport)
{
    // front() may only be called on a non-empty vector, so an empty command line is turned into a
    // null command and shares the branch for unknown names.
    const Command* command = commandLine.empty() ? nullptr : findCommand(commandLine.front());
    if (!command) {
        io.err << messages::kPrefix
               << (commandLine.empty() ? messages::kNoCommand
                                       : messages::unknownCommand(printable(commandLine.front(), NonAscii::Escape)))
               << '\n'
               << programUsage();
        return kExitUsage;
    }
    int status = kExitUsage;
    try {
        // A command was found, so there is at least one argument and begin() + 1 is valid. For
        // "read out.bin --length 16" the command receives out.bin, --length and 16, without its
        // own name.
        status = command->run({commandLine.begin() + 1, commandLine.end()}, io, transport);
    } catch (const std::bad_alloc&) {
        // The file commands read whole files into memory: one too large is
        // their failure; a device command has no such answer.
        if (command->family() != Family::File)
            throw;
        // Turns the exception into an ordinary failure of the file command, so the caller still
        // gets an exit status.
        status = endFileCommand(io, FileFailure{kFileExitError, messages::kOutOfMemory});
    }
    // Both conditions must hold: the exit status alone does not bring the usage, the command must
    // also have flagged a command-line mistake in io.
    if (status == kExitUsage && io.commandLineError)
        io.err << usageAfterMistake(command->family());
    return status;
}

} // namespace kivo::dfutool

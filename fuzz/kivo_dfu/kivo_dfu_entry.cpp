// Fuzz entry: one kivo-dfu command line with one input file, run as the
// program runs it. The input is the arguments, one per line, then a NUL,
// then the bytes of the file `in` in the command's working folder:
//
//   info\nin\n--json\0<a .dfu file>
//   make\nout.dfu\n--alt\n0\nin@0x08000000\0<raw bytes>
//   make\nout.dfu\n--alt\n0\nin\0<Intel HEX text>
//   make\n--plain\nout.dfu\nin\0<raw bytes or Intel HEX text>
//   flash\nin\n--json\0<a .dfu file>
//
// Every command line goes through kivo-dfu's table of commands as the
// program runs it; the device commands (list, flash, read, detach) over a
// simulated device on a virtual clock (a fresh library context each time). Whatever the input: the exit status
// is one the command documents; after a failure the folder holds `in`
// unchanged and nothing else (a written file is there whole or not at all);
// after a success at most one new file; a made .dfu file (of either kind,
// in its file or on standard output for "-") reads back; --json output is
// JSON.
//
// The target works in a temporary folder of its own (its current folder),
// so give the program absolute corpus and artifact paths. Arguments with a
// '/' are skipped: every file the command touches stays in that folder.
#include "../common/fuzz_check.h"

#include "command_table.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "os/files.h"
#include "os/temp_folder.h"
#include "sim/sim_transport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

using namespace kivo;
using fuzz::require;

namespace {

namespace fs = std::filesystem;

const char* const kInputName = "in";

// Each input's files live in one temporary folder, the program's current
// folder, made on the first input. It goes when the program ends, as the
// static holding it is destroyed: first back to the folder the program
// started in (a current folder cannot be removed everywhere), then the
// folder is removed with what it holds.
class WorkFolder {
public:
    WorkFolder() : m_started(fs::current_path()), m_folder("kivo_dfu_fuzz.") { fs::current_path(path()); }
    ~WorkFolder()
    {
        std::error_code ignored;
        fs::current_path(m_started, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    fs::path path() const { return os::pathOf(m_folder.path()); }

private:
    const fs::path m_started;
    const os::TemporaryFolder m_folder;
};

fs::path workFolder()
{
    static const WorkFolder folder;
    return folder.path();
}

std::vector<std::string> splitArguments(std::string_view text)
{
    std::vector<std::string> args;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        args.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return args;
}

std::set<std::string> filesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(os::nameOf(entry.path().filename()));
    return names;
}

std::vector<std::uint8_t> contentsOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The device the device commands find: the usual layout, made small so a
// whole flash stays quick, and a second alternate that cannot be written.
std::shared_ptr<sim::SimDevice> simulatedDevice(const std::shared_ptr<usb::Clock>& clock)
{
    sim::SimConfig config;
    config.layouts = {"@Internal Flash  /0x08000000/04*001Kg,01*004Kg", "@Option Bytes  /0x1FFFC000/01*016 e"};
    config.transferSize = 256;
    return std::make_shared<sim::SimDevice>(config, clock);
}

// --wait lists the bus every 50 ms of the clock until a device appears (the
// simulated one is there at once, but --serial may name another): on the
// virtual clock a wait of days is millions of listings, so every wait is
// made 0 here. The parser of its seconds is tested in tests/kivo_dfu, and so
// are long waits.
std::vector<std::string> withoutRealTimeWaits(std::vector<std::string> args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (args[i] == "--wait" && i + 1 < args.size())
            args[i + 1] = "0";
        else if (args[i].rfind("--wait=", 0) == 0)
            args[i] = "--wait=0";
    }
    return args;
}

int runDeviceCommand(const std::vector<std::string>& given, dfutool::CommandIo& io)
{
    const std::vector<std::string> args = withoutRealTimeWaits(given);
    dfu::Context context;
    const dfu::ContextScope contextScope(context);
    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    transport->attach(simulatedDevice(clock));
    return dfutool::runCommandLine(args, io, [&](std::string*) { return transport; });
}

// The file commands, --help and --version use no transport.
std::shared_ptr<usb::Transport> noTransport(std::string* error)
{
    *error = "no USB in this target";
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::vector<std::string> args = splitArguments(input.substr(0, split));
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('/') != std::string::npos; }))
        return 0;
    const std::vector<std::uint8_t> file(data + std::min(split + 1, size), data + size);

    const fs::path folder = workFolder();
    for (const std::string& name : filesIn(folder))
        fs::remove_all(folder / os::pathOf(name));
    std::ofstream(folder / kInputName, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    std::ostringstream out, err;
    const dfutool::Command* command = args.empty() ? nullptr : dfutool::findCommand(args[0]);
    const bool device = command && command->family() == dfutool::Family::Device;
    const std::atomic<bool> noStop{false};
    dfutool::CommandIo io{out, err, false, noStop};
    const int status = device ? runDeviceCommand(args, io) : dfutool::runCommandLine(args, io, noTransport);

    if (device)
        require(status == 0 || status == 1 || status == 2 || status == 3 || status == 4 || status == 5,
                "a device command ends with a documented status");
    else
        require(status == 0 || status == 1 || status == 2, "a file command ends with a documented status");
    require(status == 0 || err.str().find("kivo-dfu: ") != std::string::npos, "a failure is told on standard error");

    std::set<std::string> left = filesIn(folder);
    require(left.erase(kInputName) == 1, "the input file stays");
    if (status != 0) {
        require(left.empty(), "a failed command leaves no file behind");
        require(contentsOf(folder / kInputName) == file, "a failed command leaves its files as they were");
    } else {
        require(left.size() <= 1, "a command writes at most its one output file");
    }

    // flash and read give their JSON object whatever the outcome (but for
    // usage errors and --help, which prints the usage), info and list when
    // they succeed. After "--" every argument is an operand.
    const auto options = std::find(args.begin(), args.end(), "--");
    const auto given = [&](const char* option) { return std::find(args.begin(), options, option) != options; };
    const bool json = given("--json") && !given("--help") && !given("-h");
    const bool always = !args.empty() && (args[0] == "flash" || args[0] == "read");
    const bool onSuccess = !args.empty() && (args[0] == "info" || args[0] == "list");
    if (json && ((always && status != 2) || (onSuccess && status == 0)))
        require(!nlohmann::json::parse(out.str(), nullptr, false).is_discarded(), "--json output is JSON");
    if (!device && status == 0 && args[0] == "make") {
        const auto parsed = dfutool::commands::make.parseCommandLine({args.begin() + 1, args.end()});
        require(!std::holds_alternative<dfutool::CommandLineError>(parsed), "a make that succeeded parses");
        if (const auto* request = std::get_if<dfutool::MakeRequest>(&parsed)) {
            std::string why;
            // "-" is standard output.
            const std::string written = out.str();
            const auto made =
                request->output == "-"
                    ? std::optional<dfu::SharedBytes>(std::vector<std::uint8_t>(written.begin(), written.end()))
                    : dfu::readWholeFile(os::nameOf(folder / os::pathOf(request->output)), &why);
            const auto file = made ? dfu::parseAnyDfu(*made, &why) : std::nullopt;
            require(file.has_value(), "a made .dfu file reads back");
            require(std::holds_alternative<dfu::PlainDfuFile>(*file) == request->plain,
                    "make --plain makes a plain file, make without it a container");
        }
    }
    return 0;
}

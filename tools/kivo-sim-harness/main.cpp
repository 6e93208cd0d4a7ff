// kivo-sim-harness [--name TEXT] [--layout TEXT] [--timing realistic|instant]
//                  [--mode dfu|runtime] [--attributes HEX] [--plain SIZE] [--boards N]
//                  [--second-dfu-device] [--runtime-device] [--no-dfu-device]
//                  [--control FIFO] -- PROGRAM [ARGS...]
//
// Hosts one simulated DFU device (or N boards of one model) on an emulated
// USB bus (umockdev) and runs PROGRAM as its child; the child inherits the
// emulated bus and finds the device through libusb at "usb-1-1:1.0#{...}".
// Optional further devices: a second DFU-mode device at port 2, a device
// that runs its application (only a run-time interface) at port 3. A
// control FIFO lets the child (a test script) plug, pull out and replace
// boards while it runs. Exits with the child's exit status (128 + signal
// when it was killed), 2 for usage errors, 1 when the bus cannot be set up.
#include "board_control.h"
#include "sim/umockdev/umockdev_bus.h"
#include "usb/clock.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed on standard output for --help and on standard error behind a usage error. The defaults
// and limits in it are plain text, not taken from the code, so a changed limit such as kMostBoards
// has to be changed here too.
const char* const kUsage =
    "usage: kivo-sim-harness [--name TEXT] [--layout TEXT] [--timing realistic|instant]\n"
    "                        [--mode dfu|runtime] [--attributes HEX] [--plain SIZE] [--boards N]\n"
    "                        [--second-dfu-device] [--runtime-device] [--no-dfu-device]\n"
    "                        [--control FIFO] -- PROGRAM [ARGS...]\n"
    "  Hosts a simulated DFU device (default name KIVO100, instant timing, DFU mode,\n"
    "  attributes 0B) on an emulated USB bus and runs PROGRAM with it; PROGRAM reaches\n"
    "  the device through libusb. In run-time mode the device answers DETACH and comes\n"
    "  back in DFU mode at the same place on the bus.\n"
    "  --plain SIZE         a plain DFU 1.1 device (no addresses) with a SIZE-byte application area;\n"
    "                       attributes 07 unless given\n"
    "  --boards N           N boards of that model (1 to 64) at ports 1 to N, serials 000000000001\n"
    "                       to N, each holding the old firmware (0x00 throughout)\n"
    "  --second-dfu-device  also a second DFU-mode device (port 2)\n"
    "  --runtime-device     also a device running its application: only a run-time interface\n"
    "                       (port 3, or the port after the boards)\n"
    "  --no-dfu-device      leave the main device out (port 1 stays empty)\n"
    "  --control FIFO       read commands from FIFO (made when missing, removed at the end if made),\n"
    "                       one a line, carried out in order while PROGRAM runs:\n"
    "                         unplug PORT   pull out the board at PORT (it is kept, memory and all)\n"
    "                         plug PORT     plug the board last pulled out of PORT back in (powered\n"
    "                                       up again, memory kept); a new board if PORT never had one\n"
    "                         replace PORT  a new board at PORT (the next serial, the old firmware),\n"
    "                                       the one there pulled out first\n"
    "                       Each is told on standard error once done (\"kivo-sim-harness: port 3:\n"
    "                       unplugged\"); a line it cannot read is told and left out.\n";

// What parse() gathers and main() acts on. An empty `boards` means the single main device rather
// than one numbered board: the two differ in the serial they get. The pointers in `command` are
// argv's own, so nothing here may outlive argv.
struct Options {
    kivo::sim::SimConfig config;
    bool realistic = false;
    bool dfuDevice = true;
    std::optional<int> boards;
    bool secondDfuDevice = false;
    bool runtimeDevice = false;
    std::optional<std::uint32_t> plainArea;
    bool attributesGiven = false;
    std::string control;
    std::vector<char*> command; // null-terminated
};

// Gives back 2 so that parse() can report and leave in one statement.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "kivo-sim-harness: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Four characters leave room for "0x0B" as well as "0B"; both give 11, since strtoul in base 16
// takes the prefix itself. "1FF" is short enough but fails the range check, and "0x" alone fails
// because the x is left unread.
std::optional<std::uint8_t> parseByte(const std::string& text)
{
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFF)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// The digits-only check keeps out the signs and spaces atoi would take, and two characters at most
// keep its result in range. "64" passes; "65", "0" and "007" do not.
std::optional<int> parseBoards(const std::string& text)
{
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::atoi(text.c_str());
    if (value < 1 || value > kivo::tool::kMostBoards)
        return std::nullopt;
    return value;
}

// Eight digits are just enough for the upper bound, 16777216, and even 99999999 fits 32 bits, so
// strtoul cannot overflow before the range is checked.
std::optional<std::uint32_t> parseSize(const std::string& text)
{
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value == 0 || value > 16u * 1024 * 1024)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Returns 0 when the options are good, else the exit status.
int parse(int argc, char** argv, Options& options)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--")
            break;
        // Help gives -1, not 0, because 0 tells main() to go on and start the bus; main() turns
        // the negative value into exit status 0.
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (option == "--second-dfu-device") {
            options.secondDfuDevice = true;
            continue;
        }
        if (option == "--runtime-device") {
            options.runtimeDevice = true;
            continue;
        }
        if (option == "--no-dfu-device") {
            options.dfuDevice = false;
            continue;
        }
        // The options without a value have all been dealt with above, so whatever arrives here
        // must be followed by one. An unknown word at the very end is therefore told as lacking a
        // value, not as unknown.
        if (i + 1 >= argc)
            return usageError(option + " needs a value");
        const std::string value = argv[++i];
        // The order of the branches matters: an option with a good value is taken first, and the
        // same option with a bad value falls through to a later branch that names what it needs.
        // Swapping the two --plain branches, for example, would refuse every size.
        if (option == "--name")
            options.config.name = value;
        else if (option == "--layout")
            options.config.layouts = {value};
        else if (option == "--timing" && (value == "realistic" || value == "instant"))
            options.realistic = value == "realistic";
        else if (option == "--timing")
            return usageError("--timing must be realistic or instant");
        else if (option == "--mode" && (value == "dfu" || value == "runtime"))
            options.config.dfuMode = value == "dfu";
        else if (option == "--mode")
            return usageError("--mode must be dfu or runtime");
        else if (option == "--attributes" && parseByte(value)) {
            // The branch condition has already parsed this value with success, so the optional
            // holds one.
            options.config.attributes = *parseByte(value);
            options.attributesGiven = true;
        } else if (option == "--plain" && parseSize(value))
            options.plainArea = *parseSize(value);
        else if (option == "--plain")
            return usageError("--plain needs a size in bytes (1 to 16777216)");
        else if (option == "--attributes")
            return usageError("--attributes needs a hexadecimal byte, e.g. 0B");
        else if (option == "--boards" && parseBoards(value))
            options.boards = *parseBoards(value);
        else if (option == "--boards")
            return usageError("--boards needs a number of boards (1 to 64)");
        else if (option == "--control" && !value.empty())
            options.control = value;
        else
            return usageError("unknown option " + option);
    }
    // Here i stands on "--", or equals argc when there was none. The one test covers both, and
    // also a "--" with nothing behind it.
    if (i + 1 >= argc)
        return usageError("no program to run after --");
    // Checked after the loop so that the order of the options does not matter. Numbered boards
    // fill the ports from 1 up, so from two boards on port 2 would already be taken.
    if (options.boards && (options.secondDfuDevice || !options.dfuDevice))
        return usageError("--boards gives every DFU-mode board: not with --second-dfu-device or --no-dfu-device");
    // Waits until the loop is done because --attributes may come after --plain. The whole
    // configuration is replaced: name, mode and attributes given on the command line are carried
    // over, while a --layout is dropped along with the old one.
    if (options.plainArea) {
        kivo::sim::SimConfig plain = kivo::sim::plainDfuConfig(
            *options.plainArea, options.attributesGiven ? options.config.attributes : std::uint8_t{0x07});
        plain.name = options.config.name;
        plain.dfuMode = options.config.dfuMode;
        options.config = plain;
    }
    // For "--boards 2 -- test -v" i is 3, and the command becomes test, -v and the null pointer
    // that execvp needs as its end mark.
    options.command.assign(argv + i + 1, argv + argc);
    options.command.push_back(nullptr);
    return 0;
}

// The child reaches the device across processes on the real clock, so the
// device keeps real time too: real-time busy periods (realistic), or none.
std::shared_ptr<kivo::usb::Clock> applyTiming(Options& options)
{
    // This changes options.config as well as choosing the clock, so it has to run after parse()
    // has settled the configuration and before any device is made from it.
    if (options.realistic) {
        options.config.timing = kivo::sim::slowPollTiming();
        return kivo::usb::realClock();
    }
    // A reference into the options: the assignments below reach the configuration the boards are
    // later built from. The timing is put back to its defaults first, then the waits are set to
    // zero one by one.
    kivo::sim::SimTiming& t = options.config.timing;
    t = kivo::sim::SimTiming{};
    t.reportedWritePoll = t.realWriteBusy = t.reportedErasePoll = kivo::usb::Micros(0);
    t.eraseBusy.clear();
    // The plain settings exist only after --plain, and they carry busy times of their own that the
    // timing above does not cover.
    if (options.config.plain)
        options.config.plain->firstBlockBusy = options.config.plain->manifestBusy =
            options.config.plain->reportedManifestPoll = kivo::usb::Micros(0);
    return std::make_shared<kivo::usb::VirtualClock>();
}

// Read inside a signal handler, hence the type. It stays 0 until the parent has forked.
volatile sig_atomic_t g_child = 0;

// Hands on the very signal that came in. The test for a positive number matters because kill()
// with 0 would signal the harness's whole process group.
void forwardToChild(int signal)
{
    if (g_child > 0)
        kill(g_child, signal);
}

// Runs the program and waits for it; the result is the harness's own exit status. `command` must
// end with a null pointer and hold at least the program's name before it.
int runChild(std::vector<char*>& command)
{
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "kivo-sim-harness: fork: %s\n", std::strerror(errno));
        return 1;
    }
    // After the fork this process has only the calling thread, none of the others the harness may
    // be running, so it goes straight to exec.
    if (child == 0) {
        execvp(command[0], command.data());
        // Reached only when execvp fails. 127 is what shells use for a command that cannot be run,
        // and _exit leaves out the exit handlers and stream buffers copied from the parent.
        std::fprintf(stderr, "kivo-sim-harness: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    // Set before the handlers are installed, so that they find a child to signal. The handlers
    // come after the fork on purpose: an ignored SIGINT survives exec, and the program would then
    // be deaf to Ctrl+C.
    g_child = child;
    // Ctrl+C reaches the child from the terminal; a TERM for the harness is passed on.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, forwardToChild);
    signal(SIGHUP, forwardToChild);
    int status = 0;
    // A forwarded signal can interrupt the wait while the child is still running. EINTR therefore
    // means wait again; giving up there would lose the exit status.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    // A child ended by SIGTERM (15) gives 143, as in a shell.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

// Sets up the bus, plugs in the boards asked for, tells what is there and then stays in runChild()
// until the program ends. The objects made in the try block must live that long, because the
// program talks to them the whole time.
int main(int argc, char** argv)
{
    Options options;
    // Negative is help, which counts as success; a positive value is the exit status itself.
    if (const int rc = parse(argc, argv, options))
        return rc < 0 ? 0 : rc;
    // The program starts over from the top with the same arguments under umockdev, so what stands
    // above this line runs twice and should have no lasting effect. Coming back from the call at
    // all is taken as failure.
    if (!kivo::sim::umockdevActive()) {
        const std::string error = kivo::sim::reexecUnderUmockdev(argv);
        std::fprintf(stderr, "kivo-sim-harness: %s\n", error.c_str());
        return 1;
    }
    // Finer timer wake-ups make every emulated request quicker.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    try {
        // Has to come first: BoardMaker is handed options.config on construction, and must get it
        // with the timing filled in.
        const auto clock = applyTiming(options);
        kivo::sim::UmockdevBus bus;
        kivo::tool::BoardMaker boards(options.config, clock);
        // "--boards 4" gives 4, no option gives 1, and --no-dfu-device gives 0, which skips the
        // loop and leaves port 1 empty.
        const int boardCount = options.boards.value_or(options.dfuDevice ? 1 : 0);
        for (int port = 1; port <= boardCount; ++port) {
            // The one main device keeps the model's own serial.
            bus.plug(options.boards ? boards.next() : boards.model(), static_cast<std::uint8_t>(port));
        }
        // Port 2 is free here, since parse() refuses this option together with --boards.
        if (options.secondDfuDevice)
            bus.plug(std::make_shared<kivo::sim::SimDevice>(options.config, clock), 2);
        // Port 3 unless the boards reach that far: 2 boards still give 3, 5 boards give 6, and the
        // most, 64, give 65.
        const std::uint8_t runtimePort = static_cast<std::uint8_t>(std::max(3, boardCount + 1));
        // Built from a fresh configuration, not from options.config, so --name, --layout,
        // --attributes and --mode do not touch this device. It does share the clock.
        if (options.runtimeDevice) {
            kivo::sim::SimConfig application;
            application.dfuMode = false;
            application.product = "KIVO headset";
            application.productId = 0x0002;
            bus.plug(std::make_shared<kivo::sim::SimDevice>(application, clock), runtimePort);
        }
        // Told on standard error, which leaves standard output to the program alone.
        if (options.boards)
            std::fprintf(stderr,
                         "kivo-sim-harness: %d simulated boards \"%s\" on the emulated bus at ports 1 to %d, %s "
                         "mode, %s timing%s\n",
                         boardCount, options.config.name.c_str(), boardCount,
                         options.config.dfuMode ? "DFU" : "run-time", options.realistic ? "realistic" : "instant",
                         options.config.plain ? ", plain DFU 1.1" : "");
        else if (options.dfuDevice)
            std::fprintf(stderr,
                         "kivo-sim-harness: simulated device \"%s\" on the emulated bus, %s mode, %s timing%s\n",
                         options.config.name.c_str(), options.config.dfuMode ? "DFU" : "run-time",
                         options.realistic ? "realistic" : "instant", options.config.plain ? ", plain DFU 1.1" : "");
        if (options.secondDfuDevice)
            std::fprintf(stderr, "kivo-sim-harness: a second DFU-mode device at port 2\n");
        if (options.runtimeDevice)
            std::fprintf(stderr, "kivo-sim-harness: a device with only a run-time interface at port %u\n",
                         unsigned(runtimePort));
        // Made after the first boards are plugged in, so no command can get ahead of them, and
        // before the program starts, so it finds the FIFO in place. Declared last because it holds
        // references to the bus and the maker: it is destroyed first, and its reader has stopped
        // before they go.
        std::optional<kivo::tool::BoardControl> control;
        if (!options.control.empty())
            control.emplace(options.control, bus, boards);
        // The status is fixed before the locals are destroyed, so the FIFO and the bus outlast the
        // program.
        return runChild(options.command);
    } catch (const std::exception& e) {
        // Also reached when the FIFO cannot be made or opened; the boards already plugged in are
        // gone by then.
        std::fprintf(stderr, "kivo-sim-harness: %s\n", e.what());
        return 1;
    }
}

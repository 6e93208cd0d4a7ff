// kivo-dfu's device commands over the in-process simulated transport, on
// its virtual clock: what takes seconds or a day on a bench (a device that
// comes back late, --wait) runs at once here, and the times the commands
// name are the clock's. Also the file check that comes before any device
// and how --wait is read.
#include "command_table.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "drive/files.h"
#include "sim/sim_transport.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace tool = dfutool;

constexpr std::uint32_t kFlashBase = 0x08000000;
const std::vector<std::uint8_t> kData = drive::pseudoRandomBytes(6000, 17);

// The in-process bus, where a board may be plugged in only once the clock
// reaches its time (a device that arrives while a command waits).
class LaterBus : public usb::Transport {
public:
    explicit LaterBus(std::shared_ptr<usb::VirtualClock> clock) : m_clock(clock), m_bus(clock) {}

    void plugAt(std::shared_ptr<sim::SimDevice> device, usb::Micros at) { m_later.push_back({std::move(device), at}); }

    std::vector<usb::DfuInterfaceInfo> enumerateDfuInterfaces() override
    {
        plugThoseDue();
        return m_bus.enumerateDfuInterfaces();
    }
    usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> open(const std::string& path) override
    {
        plugThoseDue();
        return m_bus.open(path);
    }
    void setHotplugHandler(std::function<void(const usb::HotplugEvent&)> handler) override
    {
        m_bus.setHotplugHandler(std::move(handler));
    }
    usb::Clock& clock() override { return *m_clock; }

private:
    void plugThoseDue()
    {
        for (auto it = m_later.begin(); it != m_later.end();) {
            if (it->at > m_clock->now()) {
                ++it;
                continue;
            }
            m_bus.attach(it->device);
            it = m_later.erase(it);
        }
    }

    struct Later {
        std::shared_ptr<sim::SimDevice> device;
        usb::Micros at;
    };
    std::shared_ptr<usb::VirtualClock> m_clock;
    sim::SimTransport m_bus;
    std::vector<Later> m_later;
};

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
    usb::Micros took{0}; // on the clock
};

class OnTheClock : public ::testing::Test {
public:
    void SetUp() override
    {
        dfu::DfuFileModel model;
        model.targets = {{0, "", {{kFlashBase, kData}}}};
        file = drive::writeDfuFile(folder.file("fw.dfu"), model);
    }

    // A device that is never busy, so the clock moves only where a command waits.
    std::shared_ptr<sim::SimDevice> device(const std::function<void(sim::SimConfig&)>& configure = {})
    {
        sim::SimConfig config;
        config.timing = sim::SimTiming{};
        config.timing.reportedWritePoll = config.timing.realWriteBusy = config.timing.reportedErasePoll =
            usb::Micros(0);
        config.timing.eraseBusy.clear();
        if (configure)
            configure(config);
        auto made = std::make_shared<sim::SimDevice>(config, clock);
        made->fillMemory(0x00);
        return made;
    }

    Outcome run(const std::string& command, const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        tool::CommandIo io{out, err, terminal, stop};
        Outcome result;
        const usb::Micros start = clock->now();
        std::vector<std::string> commandLine{command};
        commandLine.insert(commandLine.end(), args.begin(), args.end());
        result.exit = tool::runCommandLine(commandLine, io, [this](std::string*) { return bus; });
        result.took = clock->now() - start;
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    drive::TempFolder folder{"kivo-dfu-clock"};
    std::string file;
    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    std::shared_ptr<LaterBus> bus = std::make_shared<LaterBus>(clock);
    dfu::Context context;
    dfu::ContextScope contextScope{context};
    dfu::ScopedTransport transportInstalled{bus};
    std::atomic<bool> stop{false};
    bool terminal = false;
};

// ---- flash --leave: "left" only when the bus shows it ----

// After the update the device is told to start its firmware. It has left
// DFU mode when it comes back at its place in run-time mode, or when no
// DFU-mode interface is there for the whole come-back time (wDetachTimeOut,
// 5 s at least) after it went. A bootloader that refuses the new firmware
// and comes back in DFU mode, even seconds later, has not left.
struct LeaveCase {
    const char* name;
    std::function<void(sim::SimConfig&)> configure;
    int exit;
    bool left;
    const char* piece; // in the line on standard error ("" for none)
};

class LeavingDfuMode : public OnTheClock, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingDfuMode, IsToldAsTheBusShowsIt)
{
    const LeaveCase& c = GetParam();
    auto board = device(c.configure);
    bus->plugAt(board, usb::Micros(0));

    const Outcome r = run("flash", {file, "--leave", "--json"});

    EXPECT_EQ(r.exit, c.exit) << r.err;
    const json result = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(result["left"], c.left);
    EXPECT_EQ(result["verified"], true);
    EXPECT_NE(r.err.find(c.piece), std::string::npos) << r.err;
    EXPECT_EQ(board->readMemory(kFlashBase, static_cast<std::uint32_t>(kData.size())), kData);
}

void backInDfuModeAfter(sim::SimConfig& config, std::chrono::milliseconds after)
{
    config.leavesBus = sim::LeavesBus::ComesBackInDfuMode;
    config.detach.comesBackAfter = after;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavingDfuMode,
    ::testing::Values(
        LeaveCase{"RunsTheNewFirmware", {}, 0, true, ""},
        LeaveCase{"BackInDfuModeAfterOneAndAHalfSeconds",
                  [](sim::SimConfig& config) { backInDfuModeAfter(config, 1500ms); }, 1, false,
                  "the update is done and verified, but the device did not leave DFU mode: it came back in DFU "
                  "mode after 1.5 s, so the new firmware was not started"},
        LeaveCase{"BackInDfuModeAfterFourSeconds", [](sim::SimConfig& config) { backInDfuModeAfter(config, 4s); }, 1,
                  false, "it came back in DFU mode after 4 s"},
        // Its wDetachTimeOut gives it longer than the 5 s.
        LeaveCase{"BackInDfuModeWithinItsLongerDetachTimeOut",
                  [](sim::SimConfig& config) {
                      backInDfuModeAfter(config, 7s);
                      config.detachTimeoutMs = 8000;
                  },
                  1, false, "it came back in DFU mode after 7 s"},
        LeaveCase{"GoneForGood",
                  [](sim::SimConfig& config) {
                      backInDfuModeAfter(config, 1s);
                      config.detach.comesBack = false;
                  },
                  0, true, ""},
        // Later than the whole come-back time: nothing more is watched.
        LeaveCase{"BackInDfuModeAfterTheComeBackTime", [](sim::SimConfig& config) { backInDfuModeAfter(config, 6s); },
                  0, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Gone from the bus is taken for left only after the whole come-back time.
TEST_F(OnTheClock, AGoneDeviceIsTakenForLeftOnlyAfterTheWholeComeBackTime)
{
    bus->plugAt(device([](sim::SimConfig& config) {
                    backInDfuModeAfter(config, 1s);
                    config.detach.comesBack = false;
                    config.detachTimeoutMs = 9000;
                }),
                usb::Micros(0));
    const Outcome r = run("flash", {file, "--leave"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("; the device left DFU mode and runs the new firmware\n"), std::string::npos) << r.out;
    EXPECT_GE(r.took, 9s);
}

// A stop signal while the bus is watched: the update stands, whether the
// device left is not known.
TEST_F(OnTheClock, AStopWhileWatchingTheDeviceLeaveIsNoClaimThatItLeft)
{
    auto board = device([](sim::SimConfig& config) {
        backInDfuModeAfter(config, 1s);
        config.detach.comesBack = false;
    });
    bus->plugAt(board, usb::Micros(0));
    board->setRequestHook([this](const usb::ControlSetup& setup, std::uint64_t) {
        if (setup.request == usb::dfu::kDnload && setup.length == 0)
            stop.store(true); // the request that makes it leave
    });
    const Outcome r = run("flash", {file, "--leave", "--json"});
    board->setRequestHook(nullptr);
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("kivo-dfu: ")),
              "kivo-dfu: stopped while waiting for the device to leave DFU mode: the update is done and verified; "
              "whether the device left DFU mode is not known\n");
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "stopped");
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["left"], false);
    EXPECT_LT(r.took, 5s);
}

// ---- --wait: fractions, a day, a line while it waits ----

struct WaitCase {
    const char* name;
    std::vector<std::string> args;          // after "flash FILE"
    std::optional<std::chrono::hours> plug; // the device arrives then; none: never
    bool terminal;
    int exit;
    std::string err; // standard error starts with this
};

class Wait : public OnTheClock, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Wait, TakesTheDeviceThatArrivesOrNamesTheWait)
{
    const WaitCase& c = GetParam();
    terminal = c.terminal;
    if (c.plug)
        bus->plugAt(device(), *c.plug);
    std::vector<std::string> args{file, "--no-verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const Outcome r = run("flash", args);

    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.exit == 0) {
        EXPECT_NE(r.out.find("ok: 6000 bytes programmed"), std::string::npos) << r.out;
    }
}

const std::string kWaitingLine = "waiting up to 2.5 s for a DFU-mode device...";

INSTANTIATE_TEST_SUITE_P(
    Cases, Wait,
    ::testing::Values(
        WaitCase{"ADeviceArrivingAfterTwentyHours", {"--wait", "86400"}, 20h, false, 0, ""},
        WaitCase{"NoneWithinAFraction",
                 {"--wait", "2.5"},
                 std::nullopt,
                 false,
                 3,
                 "kivo-dfu: no DFU-mode device attached within 2.5 s\n"},
        WaitCase{"NoneWithASerialWithinAFraction",
                 {"--wait=2.5", "--serial", "S-9"},
                 std::nullopt,
                 false,
                 3,
                 "kivo-dfu: no DFU-mode device with serial number \"S-9\" attached within 2.5 s (see kivo-dfu list)\n"},
        // On a terminal one line says it waits; it is cleared before what follows.
        WaitCase{"OnATerminalNone",
                 {"--wait", "2.5"},
                 std::nullopt,
                 true,
                 3,
                 kWaitingLine + "\r" + std::string(kWaitingLine.size(), ' ') +
                     "\rkivo-dfu: no DFU-mode device attached within 2.5 s\n"},
        WaitCase{"OnATerminalOneArrives", {"--wait", "2.5"}, 0h, true, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait on a terminal is only told when there is something to wait for.
TEST_F(OnTheClock, AWaitOnATerminalIsToldWhileItWaitsAndClearedWhenTheDeviceArrives)
{
    terminal = true;
    bus->plugAt(device(), 1h);
    const Outcome r = run("flash", {file, "--no-verify", "--wait", "7200"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string line = "waiting up to 7200 s for a DFU-mode device...";
    EXPECT_EQ(r.err.substr(0, line.size() + 1 + line.size() + 1), line + "\r" + std::string(line.size(), ' ') + "\r");
    EXPECT_GE(r.took, 1h);
}

// --wait SECONDS as the parser reads it.
struct SecondsCase {
    const char* text;
    std::optional<std::chrono::milliseconds> wait; // none: a usage error
    const char* error;
};

TEST(WaitOption, TakesFractionsAndLongWaits)
{
    const SecondsCase cases[] = {
        {"2.5", 2500ms, ""},
        {"0.25", 250ms, ""},
        {".5", 500ms, ""},
        {"10.", 10s, ""},
        {"1.0005", 1000ms, ""},
        {"86400", 86400s, ""},
        {"604800", 604800s, ""},
        {"0x10", 16s, ""},
        {"604800.001", std::nullopt, "--wait takes at most 604800 seconds (7 days)"},
        {"4294967295", std::nullopt, "--wait takes at most 604800 seconds (7 days)"},
        {"1e3", std::nullopt, "--wait needs a number of seconds (such as 2.5 or 86400)"},
        {"1.2.3", std::nullopt, "--wait needs a number of seconds"},
        {".", std::nullopt, "--wait needs a number of seconds"},
        {"-1", std::nullopt, "--wait needs a number of seconds"},
        {"", std::nullopt, "--wait needs a number of seconds"},
    };
    for (const SecondsCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = tool::commands::flash.parseCommandLine({"x.dfu", "--wait", c.text});
        const auto* options = std::get_if<tool::FlashOptions>(&parsed);
        const auto* mistake = std::get_if<tool::CommandLineError>(&parsed);
        ASSERT_EQ(options != nullptr, c.wait.has_value()) << (mistake ? mistake->line : "");
        if (options)
            EXPECT_EQ(options->wait, c.wait);
        else
            EXPECT_NE(mistake->line.find(c.error), std::string::npos) << mistake->line;
    }
}

// ---- the file before the device ----

const std::string kHexTextLines = ":020000040800F2\n:0400000001020304F2\n:00000001FF\n";
const std::vector<std::uint8_t> kHexText(kHexTextLines.begin(), kHexTextLines.end());

// A .dfu file whose CRC does not match.
std::vector<std::uint8_t> brokenDfu()
{
    dfu::DfuFileModel model;
    model.targets = {{0, "", {{kFlashBase, kData}}}};
    std::vector<std::uint8_t> bytes = dfu::writeDfu(model);
    bytes[20] ^= 1;
    return bytes;
}

// flash checks its file before it waits for or touches any device: a file
// it cannot use ends the command at once with the file's own error, which
// names the file once (and then in the commands that make a .dfu file of it).
struct FileFirstCase {
    const char* name;
    const char* file;                                 // in the test's folder
    std::optional<std::vector<std::uint8_t>> content; // none: no such file
    std::string line;                                 // its start; FOLDER stands for the folder
};

class FileFirst : public OnTheClock, public ::testing::WithParamInterface<FileFirstCase> {};

TEST_P(FileFirst, EndsAtOnceWithTheFilesOwnError)
{
    const FileFirstCase& c = GetParam();
    const std::string path = folder.file(c.file);
    if (c.content)
        drive::writeBytes(path, *c.content);
    auto board = device();
    bus->plugAt(board, 1s); // would arrive while flash waits

    const Outcome r = run("flash", {path, "--wait", "60", "--json"});

    EXPECT_EQ(r.exit, 4) << r.err;
    std::string line = c.line;
    for (std::size_t at = line.find("FOLDER"); at != std::string::npos; at = line.find("FOLDER", at))
        line.replace(at, 6, folder.path());
    EXPECT_EQ(r.err.substr(0, 10 + line.size()), "kivo-dfu: " + line) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    const std::string subject = r.err.substr(0, r.err.find('`'));
    EXPECT_EQ(subject.find(path), subject.rfind(path)) << "the file named once: " << r.err;
    EXPECT_EQ(json::parse(r.out)["device"], nullptr);
    EXPECT_EQ(r.took, usb::Micros(0)) << "nothing was waited for";
    EXPECT_EQ(board->controlRequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileFirst,
    ::testing::Values(
        FileFirstCase{"Missing", "missing.dfu", std::nullopt, "FOLDER/missing.dfu: No such file or directory"},
        FileFirstCase{"RawBinaryNamedDfu", "raw.dfu", kData,
                      "FOLDER/raw.dfu is no .dfu file; make one with `kivo-dfu make OUT.dfu --alt 0 "
                      "FOLDER/raw.dfu@0xADDRESS` (for a plain DFU 1.1 device: `kivo-dfu make --plain "
                      "OUT.dfu FOLDER/raw.dfu`) and flash that\n"},
        FileFirstCase{"IntelHexNamedDfu", "hex.dfu", kHexText,
                      "FOLDER/hex.dfu is no .dfu file; make one with `kivo-dfu make OUT.dfu --alt 0 "
                      "FOLDER/hex.dfu` (for a plain DFU 1.1 device: `kivo-dfu make --plain OUT.dfu "
                      "FOLDER/hex.dfu`) and flash that\n"},
        FileFirstCase{"BrokenDfu", "broken.dfu", brokenDfu(), "FOLDER/broken.dfu: not a valid .dfu file ("}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

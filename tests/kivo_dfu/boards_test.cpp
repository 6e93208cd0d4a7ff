// kivo-dfu flash --all and station over the in-process simulated bus: many
// boards at once, each worked by threads of its own on one virtual clock
// (sim::ParallelVirtualClock), so the boards' busy times overlap as on a
// hub and a station's seconds pass at once. The station runs on a thread
// of its own while the test plugs and pulls boards; the test follows it
// through the production log (one line per board that ended) and through
// how often it has looked at the bus, never through timing.
#include "command_table.h"
#include "place_arming.h"
#include "sha256.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "drive/files.h"
#include "sim/parallel_clock.h"
#include "sim/sim_transport.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace tool = dfutool;

constexpr std::uint32_t kFlashBase = 0x08000000;
const std::vector<std::uint8_t> kData = drive::pseudoRandomBytes(40000, 23);

std::string serialAt(std::uint8_t port)
{
    return "00000000000" + std::to_string(port);
}

// The simulated bus, counting how often the interfaces were listed: a
// station looks at the bus every few milliseconds, so two more listings
// mean it has seen what the bus shows now.
class CountingBus : public usb::Transport {
public:
    explicit CountingBus(std::shared_ptr<usb::Clock> clock) : m_bus(std::move(clock)) {}

    sim::SimTransport& sim() { return m_bus; }
    std::uint64_t listings() const { return m_listings.load(); }

    std::vector<usb::DfuInterfaceInfo> enumerateDfuInterfaces() override
    {
        ++m_listings;
        return m_bus.enumerateDfuInterfaces();
    }
    usb::UsbResult<std::unique_ptr<usb::DeviceConnection>> open(const std::string& path) override
    {
        return m_bus.open(path);
    }
    void setHotplugHandler(std::function<void(const usb::HotplugEvent&)> handler) override
    {
        m_bus.setHotplugHandler(std::move(handler));
    }
    usb::Clock& clock() override { return m_bus.clock(); }

private:
    sim::SimTransport m_bus;
    std::atomic<std::uint64_t> m_listings{0};
};

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class ManyBoards : public ::testing::Test {
public:
    void SetUp() override
    {
        dfu::DfuFileModel model;
        model.vendor = 0x1209;
        model.product = 0x0001;
        model.targets = {{0, "", {{kFlashBase, kData}}}};
        file = drive::writeDfuFile(folder.file("fw.dfu"), model);
    }

    // A board at `port` of the bus, holding the old firmware (0x00).
    std::shared_ptr<sim::SimDevice> board(std::uint8_t port, const std::function<void(sim::SimConfig&)>& configure = {},
                                          bool plugIn = true)
    {
        sim::SimConfig config;
        config.serial = serialAt(port);
        if (configure)
            configure(config);
        auto made = std::make_shared<sim::SimDevice>(config, clock);
        made->fillMemory(0x00);
        if (plugIn)
            plug(made, port);
        return made;
    }

    void plug(const std::shared_ptr<sim::SimDevice>& device, std::uint8_t port)
    {
        bus->sim().attach(device, {1, {port}, 1, 0, true});
    }

    bool holdsTheFirmware(const sim::SimDevice& device) const
    {
        return device.readMemory(kFlashBase, static_cast<std::uint32_t>(kData.size())) == kData;
    }

    Outcome run(const std::vector<std::string>& commandLine)
    {
        std::ostringstream out, err;
        tool::CommandIo io{out, err, false, stop};
        Outcome result;
        result.exit = tool::runCommandLine(commandLine, io, [this](std::string*) { return bus; });
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // The JSON lines of standard output or of the log, by the board's serial.
    static std::map<std::string, json> bySerial(const std::string& lines)
    {
        std::map<std::string, json> boards;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            const json result = json::parse(line);
            const std::string serial = result["device"]["serial"];
            EXPECT_EQ(boards.count(serial), 0u) << "two lines for " << serial;
            boards[serial] = result;
        }
        return boards;
    }

    std::string logText() const
    {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::size_t logLines() const
    {
        const std::string text = logText();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The station (`args` after the file) on a thread of its own, logging to `log`.
    void startStation(std::vector<std::string> args)
    {
        std::vector<std::string> commandLine{"station", file, "--log", log, "--station", "line1"};
        commandLine.insert(commandLine.end(), args.begin(), args.end());
        station = std::thread([this, commandLine] {
            dfu::ContextScope scope{context};
            stationOutcome = run(commandLine);
        });
    }

    // Waits (bounded) until `done` holds, and fails the test otherwise.
    static void waitFor(const std::function<bool()>& done, const char* what)
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(done()) << "waited in vain for " << what;
    }

    // Until the station has looked at the bus twice more: it saw it as it is now.
    void waitForTwoLooks()
    {
        const std::uint64_t seen = bus->listings();
        waitFor([&] { return bus->listings() >= seen + 2; }, "the station to look at the bus");
    }

    Outcome stopStation()
    {
        stop = true;
        if (station.joinable())
            station.join();
        return stationOutcome;
    }

    void TearDown() override { stopStation(); }

    drive::TempFolder folder{"kivo-dfu-boards"};
    std::string file;
    std::string log = folder.file("line.jsonl");
    std::shared_ptr<sim::ParallelVirtualClock> clock = std::make_shared<sim::ParallelVirtualClock>();
    std::shared_ptr<CountingBus> bus = std::make_shared<CountingBus>(clock);
    dfu::Context context;
    dfu::ContextScope contextScope{context};
    dfu::ScopedTransport transportInstalled{bus};
    std::atomic<bool> stop{false};
    std::thread station;
    Outcome stationOutcome;
};

// ---- flash --all ----

// Three boards flashed at once; what one board meets (a write error, an
// unplug, a file made for another product) is its own result, and the
// others end verified all the same.
struct AllCase {
    const char* name;
    std::vector<std::string> options;
    std::function<void(sim::SimConfig&)> second; // the board at port 2
    std::optional<sim::SimFault> secondFault;
    int exit;
    const char* secondResult;
    const char* secondPiece; // in its message ("" for none)
    bool secondProgrammed;
};

class FlashAll : public ManyBoards, public ::testing::WithParamInterface<AllCase> {};

TEST_P(FlashAll, GivesEachBoardItsOwnResult)
{
    const AllCase& c = GetParam();
    const auto first = board(1), second = board(2, c.second), third = board(3);
    if (c.secondFault)
        second->addFault(*c.secondFault);
    std::vector<std::string> commandLine{"flash", file, "--all", "--json"};
    commandLine.insert(commandLine.end(), c.options.begin(), c.options.end());

    const Outcome r = run(commandLine);

    EXPECT_EQ(r.exit, c.exit) << r.err;
    const std::map<std::string, json> results = bySerial(r.out);
    ASSERT_EQ(results.size(), 3u) << r.out;
    for (const auto& [serial, result] : results) {
        SCOPED_TRACE(serial);
        if (serial == serialAt(2)) {
            EXPECT_EQ(result["result"], c.secondResult);
            if (*c.secondPiece) {
                EXPECT_NE(result["message"].get<std::string>().find(c.secondPiece), std::string::npos)
                    << result["message"];
            }
        } else {
            EXPECT_EQ(result["result"], "ok");
            EXPECT_EQ(result["verified"], true);
            EXPECT_EQ(result["bytes"], kData.size());
        }
    }
    EXPECT_TRUE(holdsTheFirmware(*first));
    EXPECT_TRUE(holdsTheFirmware(*third));
    EXPECT_EQ(holdsTheFirmware(*second), c.secondProgrammed);
    const bool allOk = c.exit == 0;
    EXPECT_NE(r.err.find(allOk ? "3 boards: 3 ok, 0 failed\n" : "3 boards: 2 ok, 1 failed\n"), std::string::npos)
        << r.err;
}

// A fault in the first sector: it ends the erase that comes first.
constexpr std::uint32_t kFaultAt = kFlashBase + 8 * 1024;

INSTANTIATE_TEST_SUITE_P(Cases, FlashAll,
                         ::testing::Values(AllCase{"AllOk", {}, {}, std::nullopt, 0, "ok", "", true},
                                           AllCase{"OneWithAWriteError",
                                                   {},
                                                   {},
                                                   sim::SimFault{sim::SimFault::Kind::StatusAtAddress, 0, kFaultAt,
                                                                 usb::dfu::kErrWrite},
                                                   1,
                                                   "failed",
                                                   "errWRITE",
                                                   false},
                                           AllCase{"OneUnpluggedMidway",
                                                   {},
                                                   {},
                                                   sim::SimFault{sim::SimFault::Kind::UnplugAtAddress, 0, kFaultAt},
                                                   1,
                                                   "failed",
                                                   "the device went away",
                                                   false},
                                           AllCase{"OneForAnotherProduct",
                                                   {},
                                                   [](sim::SimConfig& config) { config.productId = 0x0002; },
                                                   std::nullopt,
                                                   1,
                                                   "refused",
                                                   "is made for device 1209:0001, not this 1209:0002",
                                                   false},
                                           AllCase{"OneForAnotherProductForced",
                                                   {"--force"},
                                                   [](sim::SimConfig& config) { config.productId = 0x0002; },
                                                   std::nullopt,
                                                   0,
                                                   "ok",
                                                   "",
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each board's result, once more, in the log: complete lines, one per
// board, with when it ended, where, the file as given and its SHA-256.
TEST_F(ManyBoards, TheLogHoldsOneCompleteLinePerBoard)
{
    board(1), board(2), board(3);
    const Outcome r = run({"flash", file, "--all", "--json", "--log", log, "--station", "line1"});
    ASSERT_EQ(r.exit, 0) << r.err;

    const std::optional<dfu::SharedBytes> bytes = dfu::readWholeFile(file);
    ASSERT_TRUE(bytes);
    const std::map<std::string, json> printed = bySerial(r.out), logged = bySerial(logText());
    ASSERT_EQ(logged.size(), 3u);
    for (const auto& [serial, line] : logged) {
        SCOPED_TRACE(serial);
        json result = line;
        for (const char* added : {"time", "station", "file", "fileSha256"})
            result.erase(added);
        EXPECT_EQ(result, printed.at(serial)) << "the result object as --json printed it";
        EXPECT_EQ(line["station"], "line1");
        EXPECT_EQ(line["file"], file);
        EXPECT_EQ(line["fileSha256"], tool::sha256Hex(bytes->span()));
        const std::string time = line["time"];
        EXPECT_EQ(time.size(), 24u) << time; // 2026-12-18T10:13:04.123Z
        EXPECT_EQ(time.back(), 'Z');
    }
}

// The file and the log come before any board: neither a broken file nor a
// log that cannot be opened for appending touches one.
TEST_F(ManyBoards, NothingIsTouchedWhenTheFileOrTheLogCannotBeHad)
{
    const auto only = board(1);
    const std::uint64_t requestsBefore = bus->sim().controlTransferCount();
    drive::writeBytes(folder.file("broken.dfu"), {1, 2, 3});
    const struct {
        std::vector<std::string> commandLine;
        int exit;
        const char* reason;
    } cases[] = {
        {{"flash", folder.file("broken.dfu"), "--all", "--json"}, 4, "not-a-dfu-file"},
        {{"flash", file, "--all", "--json", "--log", folder.path()}, 4, "output-not-writable"},
        {{"flash", file, "--all", "--json", "--log", folder.file("no/such/folder.jsonl")}, 4, "output-not-writable"},
        {{"station", file, "--json", "--log", folder.path()}, 4, "output-not-writable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine.back());
        const Outcome r = run(c.commandLine);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        const json result = json::parse(r.out);
        EXPECT_EQ(result["reason"], c.reason);
        EXPECT_EQ(result["device"], nullptr);
    }
    EXPECT_EQ(bus->sim().controlTransferCount(), requestsBefore);
    EXPECT_FALSE(holdsTheFirmware(*only));
}

TEST_F(ManyBoards, NoBoardAttachedIsExitThree)
{
    const Outcome r = run({"flash", file, "--all", "--json"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(json::parse(r.out)["reason"], "no-device");
}

// A stop while the boards are programming: each stops after its block in
// flight and is left in dfuIDLE, each result says "stopped", and the log
// holds every board's line. Each board's first data block waits until every
// board has reached its own, and the last one sets the stop: a slow machine
// may run one board well ahead of the others, and none may end first.
TEST_F(ManyBoards, AStopEndsEveryBoardCleanly)
{
    std::vector<std::shared_ptr<sim::SimDevice>> boards{board(1), board(2), board(3)};
    std::mutex lock;
    std::condition_variable allProgramming;
    std::size_t boardsProgramming = 0;
    for (const auto& device : boards) {
        auto programmed = std::make_shared<bool>(false);
        device->setRequestHook([&, programmed](const usb::ControlSetup& setup, std::uint64_t) {
            if (setup.request != usb::dfu::kDnload || setup.value < 2 || *programmed)
                return;
            *programmed = true;
            clock->stepAside(); // waits for the other boards, not on the simulated time
            std::unique_lock<std::mutex> held(lock);
            if (++boardsProgramming == boards.size()) {
                stop = true;
                allProgramming.notify_all();
            }
            allProgramming.wait_for(held, 60s, [&] { return boardsProgramming == boards.size(); });
        });
    }

    const Outcome r = run({"flash", file, "--all", "--json", "--log", log});

    EXPECT_EQ(r.exit, tool::kExitStopped) << r.err;
    const std::map<std::string, json> results = bySerial(r.out);
    ASSERT_EQ(results.size(), 3u) << r.out;
    for (const auto& [serial, result] : results)
        EXPECT_EQ(result["result"], "stopped") << serial;
    for (const auto& device : boards)
        EXPECT_EQ(device->state(), usb::dfu::kDfuIdle);
    EXPECT_EQ(bySerial(logText()).size(), 3u);
    EXPECT_NE(r.err.find("3 boards: 0 ok, 0 failed, 3 stopped\n"), std::string::npos) << r.err;
}

// A log line that cannot be written (a full disk) does not hide the
// board's result, but the command does not end as if all was recorded, and
// a station takes no more boards.
TEST_F(ManyBoards, ALogLineThatCannotBeWrittenIsNoSuccess)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    const auto only = board(1);
    const struct {
        std::vector<std::string> commandLine;
        const char* said;
    } cases[] = {
        {{"flash", file, "--log", "/dev/full"}, "this board's line may be missing or incomplete"},
        {{"flash", file, "--all", "--log", "/dev/full"}, "this board's line may be missing or incomplete"},
        {{"station", file, "--log", "/dev/full"}, "the station takes no more boards: its log cannot be written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine[0] + " " + c.commandLine[2]);
        const Outcome r = run(c.commandLine);
        EXPECT_EQ(r.exit, tool::kExitFileRefused) << r.err;
        EXPECT_NE(r.out.find("ok: 40000 bytes programmed and verified"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(holdsTheFirmware(*only));
    }
}

// ---- station ----

// Boards that arrive one after another are each flashed as they come; the
// station ends by itself once --count boards have ended.
TEST_F(ManyBoards, AStationFlashesBoardsAsTheyArrive)
{
    startStation({"--count", "3", "--json"});
    std::vector<std::shared_ptr<sim::SimDevice>> boards;
    for (std::uint8_t port = 1; port <= 3; ++port) {
        boards.push_back(board(port));
        waitFor([&] { return logLines() == port; }, "the board's line in the log");
    }
    station.join();
    EXPECT_EQ(stationOutcome.exit, 0) << stationOutcome.err;
    EXPECT_EQ(bySerial(stationOutcome.out).size(), 3u);
    for (const auto& device : boards)
        EXPECT_TRUE(holdsTheFirmware(*device));
    EXPECT_NE(stationOutcome.err.find("3 boards: 3 ok, 0 failed in "), std::string::npos) << stationOutcome.err;
}

// Once per plug-in: a board that stays is never flashed again, nor is one
// that is back at its place within 2 s (a board re-enumerating), while one
// put in after the place stood empty for 2 s is a new board.
struct PlugInCase {
    const char* name;
    std::function<void(ManyBoards&, const std::shared_ptr<sim::SimDevice>&)> meanwhile;
    std::size_t lines; // in the log at the end
};

class OncePerPlugIn : public ManyBoards, public ::testing::WithParamInterface<PlugInCase> {};

TEST_P(OncePerPlugIn, IsTheStationsRule)
{
    const auto first = board(1);
    startStation({"--json"});
    waitFor([&] { return logLines() == 1; }, "the first line in the log");

    GetParam().meanwhile(*this, first);
    waitForTwoLooks();
    clock->advance(10s);
    waitForTwoLooks();

    const Outcome r = stopStation();
    EXPECT_EQ(r.exit, tool::kExitStopped) << r.err;
    EXPECT_EQ(logLines(), GetParam().lines) << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OncePerPlugIn,
    ::testing::Values(PlugInCase{"StaysAttached", [](ManyBoards&, const std::shared_ptr<sim::SimDevice>&) {}, 1},
                      PlugInCase{"BackWithinTwoSeconds",
                                 [](ManyBoards& t, const std::shared_ptr<sim::SimDevice>& first) {
                                     t.bus->sim().detach(first);
                                     t.waitForTwoLooks();
                                     t.clock->advance(1500ms);
                                     t.waitForTwoLooks();
                                     t.plug(first, 1);
                                 },
                                 1},
                      PlugInCase{"ReplacedAfterTheSpotStoodEmpty",
                                 [](ManyBoards& t, const std::shared_ptr<sim::SimDevice>& first) {
                                     t.bus->sim().detach(first);
                                     t.waitForTwoLooks();
                                     t.clock->advance(2s);
                                     t.waitForTwoLooks();
                                     t.board(1, [](sim::SimConfig& config) { config.serial = "NEW"; });
                                     t.waitFor([&] { return t.logLines() == 2; }, "the new board's line");
                                 },
                                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --detach: a board that arrives in run-time mode is switched to DFU mode
// and flashed; the run-time board it becomes again after --leave is the
// same board, not switched again.
TEST_F(ManyBoards, AStationSwitchesARunTimeBoardAndFlashesItOnce)
{
    // Attached before the station started: it did not arrive, nothing is sent to it.
    const auto there = board(3, [](sim::SimConfig& config) { config.dfuMode = false; });
    const std::uint64_t requestsBefore = bus->sim().controlTransferCount();
    startStation({"--detach", "--leave", "--json"});
    waitForTwoLooks();
    EXPECT_EQ(bus->sim().controlTransferCount(), requestsBefore);
    const auto runTime = board(2, [](sim::SimConfig& config) {
        config.dfuMode = false;
        config.leavesBus = sim::LeavesBus::AfterStatusAnswer;
    });
    waitFor([&] { return logLines() == 1; }, "the board's line");
    waitForTwoLooks();
    clock->advance(10s);
    waitForTwoLooks();

    const Outcome r = stopStation();
    EXPECT_EQ(r.exit, tool::kExitStopped) << r.err;
    ASSERT_EQ(logLines(), 1u) << logText();
    const json line = json::parse(logText());
    EXPECT_EQ(line["result"], "ok") << line;
    EXPECT_EQ(line["left"], true);
    EXPECT_NE(r.err.find("switching to DFU mode"), std::string::npos) << r.err;
    EXPECT_TRUE(holdsTheFirmware(*runTime));
    EXPECT_FALSE(holdsTheFirmware(*there));
}

// ---- on a terminal ----

// What a terminal shows of `written`: lines, with the cursor moved by
// carriage return, line feed, "ESC [ N A" (up N lines) and "ESC [ J" (clear
// from the cursor to the end), as the progress lines are drawn.
std::vector<std::string> screen(const std::string& written)
{
    std::vector<std::string> lines{""};
    std::size_t row = 0, column = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        if (c == '\x1b') {
            const std::size_t end = written.find_first_of("AJ", i);
            if (written[end] == 'A')
                row -= std::min(row, static_cast<std::size_t>(std::stoul(written.substr(i + 2, end - i - 2))));
            else
                lines.resize(row + 1), lines[row].resize(column);
            i = end;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == lines.size())
                lines.emplace_back();
            column = 0;
        } else {
            lines[row].resize(std::max(lines[row].size(), column + 1));
            lines[row][column++] = c;
        }
    }
    if (lines.back().empty())
        lines.pop_back();
    return lines;
}

// The progress lines are drawn one per board and taken away again: at the
// end the terminal shows each board's result line and the summary, nothing
// half drawn between them.
TEST_F(ManyBoards, OnATerminalTheProgressLinesGiveWayToTheResults)
{
    board(1), board(2, [](sim::SimConfig& config) { config.productId = 0x0002; }), board(3);
    std::ostringstream err;
    tool::CommandIo io{err, err, true, stop, 100, true}; // one terminal for both streams
    const int exit = tool::runCommandLine({"flash", file, "--all"}, io, [this](std::string*) { return bus; });

    EXPECT_EQ(exit, 1);
    std::vector<std::string> shown = screen(err.str());
    EXPECT_NE(err.str().find("\x1b["), std::string::npos) << "progress lines were drawn";
    ASSERT_EQ(shown.size(), 4u) << err.str();
    EXPECT_EQ(shown.back(), "3 boards: 2 ok, 1 failed");
    shown.pop_back();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown[0].rfind("kivo-dfu: usb-1-2 000000000002: ", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1].rfind("usb-1-1 000000000001: ok: 40000 bytes programmed and verified", 0), 0u) << shown[1];
    EXPECT_EQ(shown[2].rfind("usb-1-3 000000000003: ok: 40000 bytes programmed and verified", 0), 0u) << shown[2];
}

// ---- the place rule alone ----

TEST(PlaceArming, ArmsAPlaceAgainOnlyAfterItStoodEmptyForTwoSeconds)
{
    using std::chrono::microseconds;
    const std::string place = "usb-1-2";
    struct Look {
        std::int64_t atMs;
        bool occupied;
        bool armedAfter;
    };
    const struct {
        const char* name;
        std::vector<Look> looks; // after the board there ended at 0 ms
    } cases[] = {
        {"StaysAttached", {{1000, true, false}, {5000, true, false}}},
        {"EmptyTwoSeconds", {{100, false, false}, {1999, false, false}, {2000, false, true}}},
        {"BackWithin", {{500, false, false}, {1500, true, false}, {3000, false, false}, {3500, false, true}}},
        {"NoLookBetween", {{4000, true, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool::PlaceArming arming;
        EXPECT_TRUE(arming.armed(place));
        arming.taken(place);
        arming.seen({}, microseconds(0));
        EXPECT_FALSE(arming.armed(place)) << "a place in work is not armed";
        arming.ended(place, microseconds(0));
        for (const Look& look : c.looks) {
            arming.seen(look.occupied ? std::set<std::string>{place} : std::set<std::string>{},
                        std::chrono::milliseconds(look.atMs));
            EXPECT_EQ(arming.armed(place), look.armedAfter) << "at " << look.atMs << " ms";
        }
    }
}

} // namespace
} // namespace kivo::test

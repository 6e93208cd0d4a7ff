// The libusb transport through real libusb calls, against the simulated
// device put behind emulated usbfs nodes by umockdev (UmockdevBus). The
// device runs on a virtual clock; the waits below are only bounds that keep
// a broken build from hanging, never measurements.
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "dfulib/plain_protocol.h"
#include "drive/files.h"
#include "sim/umockdev/umockdev_bus.h"
#include "usb/dfu_class.h"
#include "usb/libusb_list_polling.h"
#include "usb/libusb_transport.h"

#include "file_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using usb::ControlSetup;
using usb::UsbStatus;

// Long enough for a loaded machine; reached only when something is broken.
constexpr auto kBound = 10s;

namespace ud = usb::dfu;
constexpr std::uint8_t kDfuIdle = ud::kDfuIdle;
// The reply is six bytes, the size of the status buffers below: byte 0 holds the status code and
// byte 4 the state, the two the tests read.
const ControlSetup kGetStatus{ud::kRequestIn, ud::kGetStatus, 0, 0, ud::kStatusLength};
const ControlSetup kGetState{ud::kRequestIn, ud::kGetState, 0, 0, 1};
const ControlSetup kClrStatus{ud::kRequestOut, ud::kClrStatus, 0, 0, 0};

// Hotplug notices as they arrive on the transport's thread.
class EventLog {
public:
    // Called from the transport's thread while the test thread reads the log, so the push and the
    // wake-up happen under the mutex.
    void add(const usb::HotplugEvent& event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    // Looks once and does not wait: false only says that no such notice has been logged so far.
    bool seen(bool arrived)
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_events.begin(), m_events.end(), [&](const auto& e) { return e.arrived == arrived; });
    }
    // Waits (bounded) for the first notice of the given kind and returns it.
    std::optional<usb::HotplugEvent> waitFor(bool arrived)
    {
        std::unique_lock lock(m_mutex);
        std::optional<usb::HotplugEvent> found;
        // The predicate is tested before the first sleep, so a notice logged before the call is
        // found at once. When the bound runs out, the optional stays empty and the caller's
        // assertion fails.
        m_changed.wait_for(lock, kBound, [&] {
            for (const auto& e : m_events)
                if (e.arrived == arrived)
                    found = e;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Never cleared: after a re-plug a wait can be met by a notice from earlier in the same test.
    // Each test gets a fixture, and so a log, of its own.
    std::vector<usb::HotplugEvent> m_events;
};

// Each test runs against a fresh bus and a fresh transport. Tests plug devices only after SetUp
// has put the hotplug handler in place, so no arrival comes before somebody listens. What follows
// a plug or unplug is asynchronous: go through listWhenItHolds or events.waitFor, never straight
// to the list.
class LibusbOverUmockdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<sim::UmockdevBus>();
        std::string error;
        transport = makeTransport(&error);
        // A failure here ends SetUp with a null transport, and TearDown still runs; that is why it
        // tests the pointer.
        ASSERT_TRUE(transport) << error;
        transport->setHotplugHandler([this](const usb::HotplugEvent& e) { events.add(e); });
    }

    // Called from SetUp and not from a constructor, so that an override in a derived fixture takes
    // effect.
    virtual std::shared_ptr<usb::Transport> makeTransport(std::string* error)
    {
        return usb::makeLibusbTransport(error);
    }

    // Undoes SetUp in reverse. The handler captures this fixture, so it is taken off first; then
    // the transport lets go of the bus, and only then is the bus destroyed.
    void TearDown() override
    {
        if (transport)
            transport->setHotplugHandler({});
        transport.reset();
        bus.reset();
    }

    // Puts a device on the given port and returns it, so that a test can look inside it or inject
    // faults. Any timing in the caller's config is overwritten. Returning does not mean the
    // transport has seen the device yet.
    std::shared_ptr<sim::SimDevice> plug(sim::SimConfig config = {}, std::uint8_t port = 1)
    {
        // Never busy and polls of 0 ms: the host waits on the real clock of
        // the libusb transport, the device lives on a virtual one.
        config.timing = sim::SimTiming{};
        config.timing.reportedWritePoll = usb::Micros(0);
        config.timing.realWriteBusy = usb::Micros(0);
        config.timing.reportedErasePoll = usb::Micros(0);
        config.timing.eraseBusy.clear();
        // All devices of a test share the fixture's one virtual clock.
        auto device = std::make_shared<sim::SimDevice>(std::move(config), clock);
        bus->plug(device, port);
        return device;
    }

    // The list once it holds `count` interfaces (libusb learns of a device
    // from its uevent, on a thread of its own).
    std::vector<usb::DfuInterfaceInfo> listWhenItHolds(std::size_t count)
    {
        // Waits for exactly `count`, so 0 waits for an empty list. When time runs out the last
        // list is returned as it is: callers check its size before they index it.
        const auto giveUp = std::chrono::steady_clock::now() + kBound;
        auto list = transport->enumerateDfuInterfaces();
        while (list.size() != count && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(5ms);
            list = transport->enumerateDfuInterfaces();
        }
        return list;
    }

    // Opens the single device on the bus. Anything but exactly one interface, or a failed open,
    // gives null, which callers must assert on.
    std::unique_ptr<usb::DeviceConnection> openOnly()
    {
        const auto list = listWhenItHolds(1);
        if (list.size() != 1)
            return nullptr;
        auto opened = transport->open(list[0].path);
        // Not an ASSERT: those return without a value and cannot be used in a function that
        // returns one.
        EXPECT_EQ(opened.status(), usb::UsbStatus::Ok);
        return std::move(opened).valueOr(nullptr);
    }

    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    std::unique_ptr<sim::UmockdevBus> bus;
    std::shared_ptr<usb::Transport> transport;
    // Declared last, so destroyed first: the transport must have lost its handler by then, which
    // TearDown sees to.
    EventLog events;
};

struct PlaceCase {
    const char* what;
    bool dfuMode;
    std::uint8_t port;
    const char* path;
};

// GoogleTest finds this by the argument's type, so it has to stay in the type's namespace. Without
// it a failing case is shown as raw bytes instead of by its name.
void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.what;
}

class Enumeration : public LibusbOverUmockdev, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Enumeration, ListsTheInterfaceAtItsPlaceWithItsClassGuid)
{
    const PlaceCase& c = GetParam();
    sim::SimConfig config;
    config.dfuMode = c.dfuMode;
    // The two escaped bytes are U+00E9 in UTF-8. USB strings travel as UTF-16, so the description
    // compares equal only if the conversion works beyond ASCII.
    config.product = "Bench unit \xC3\xA9";
    auto device = plug(config, c.port);

    const auto list = listWhenItHolds(1);
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list[0].path, c.path);
    EXPECT_EQ(list[0].dfuMode, c.dfuMode);
    EXPECT_EQ(list[0].description, config.product);
    EXPECT_NE(list[0].attachId, 0u);

    // The dialog lists three times a second: a known device costs no traffic.
    const auto requests = device->controlRequestCount();
    const auto again = transport->enumerateDfuInterfaces();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].attachId, list[0].attachId);
    EXPECT_EQ(device->controlRequestCount(), requests);
}

// The path reads bus, port, then configuration and interface: port 3 gives usb-1-3:1.0. The GUID
// at the end tells DFU mode from the run-time interface.
const PlaceCase kPlaces[] = {
    {"DFU mode", true, 1, "usb-1-1:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}"},
    {"run-time interface", false, 3, "usb-1-3:1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}"},
};
INSTANTIATE_TEST_SUITE_P(Places, Enumeration, ::testing::ValuesIn(kPlaces));

TEST_F(LibusbOverUmockdev, ListIsSortedAndAReattachedDeviceIsNew)
{
    // The higher port goes in first, so a list in order of arrival would fail the comparison of
    // paths.
    plug({}, 2);
    plug({}, 1);
    const auto two = listWhenItHolds(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_LT(two[0].path, two[1].path);
    EXPECT_NE(two[0].attachId, two[1].attachId);

    const auto before = two[0].attachId;
    bus->unplug(1);
    // The list must be seen to shrink before the next plug. Otherwise the wait for two entries
    // could be met by the old list, with the old attach id in it.
    ASSERT_EQ(listWhenItHolds(1).size(), 1u);
    plug({}, 1);
    const auto after = listWhenItHolds(2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].path, two[0].path);
    EXPECT_NE(after[0].attachId, before) << "a re-attached device must not pass for the old one";
}

// Boards of one model side by side, each known by its serial at its own
// place; one replaced at its place through the bus is a new board there.
TEST_F(LibusbOverUmockdev, SeveralBoardsAreListedAtTheirPlacesWithTheirSerials)
{
    // Opens every listed board and reads string 3, its serial. A failure becomes text in the
    // result ("?" or "not opened"), so the comparison shows which board it was.
    const auto serialsListed = [&](std::size_t count) {
        std::vector<std::pair<std::string, std::string>> found; // path, serial
        for (const auto& listed : listWhenItHolds(count)) {
            auto connection = transport->open(listed.path).valueOr(nullptr);
            found.emplace_back(listed.path, connection ? connection->stringDescriptor(3).valueOr("?") : "not opened");
        }
        return found;
    };
    const auto path = [](int port) {
        return "usb-1-" + std::to_string(port) + ":1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
    };
    for (std::uint8_t port : {1, 2, 3}) {
        sim::SimConfig config;
        config.serial = "00000000000" + std::to_string(port);
        plug(config, port);
    }
    EXPECT_EQ(serialsListed(3), (std::vector<std::pair<std::string, std::string>>{
                                    {path(1), "000000000001"}, {path(2), "000000000002"}, {path(3), "000000000003"}}));
    // The list is sorted by path, so index 1 is the board on port 2, the one replaced below.
    const std::uint64_t before = listWhenItHolds(3)[1].attachId;

    sim::SimConfig replacement;
    replacement.serial = "000000000004";
    // Goes to the inner bus directly, onto a port that is still taken, with no unplug before it.
    // This bypasses the fixture's plug and its timing, which matters little as this board is only
    // listed and asked for its serial.
    bus->bus().plug(std::make_shared<sim::SimDevice>(replacement, clock), sim::BusPlace{1, {2}});
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    auto list = listWhenItHolds(3);
    // Three boards are listed before and after the exchange, so the count alone proves nothing;
    // only a new attach id on port 2 does. The size is tested first because list[1] needs it.
    while ((list.size() != 3 || list[1].attachId == before) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
        list = listWhenItHolds(3);
    }
    EXPECT_EQ(serialsListed(3), (std::vector<std::pair<std::string, std::string>>{
                                    {path(1), "000000000001"}, {path(2), "000000000004"}, {path(3), "000000000003"}}));
    EXPECT_TRUE(events.waitFor(false)) << "the board replaced was seen leaving";
}

// Each board answers on a thread of its own: while one holds a request
// (here a hook that waits), another program reaches the other board. (Within
// one process umockdev's preload library takes one ioctl at a time.)
TEST_F(LibusbOverUmockdev, ABoardHoldingARequestHoldsUpNoOtherBoard)
{
    auto first = plug({}, 1);
    sim::SimConfig second;
    second.serial = "000000000002";
    plug(second, 2);
    const auto list = listWhenItHolds(2);
    ASSERT_EQ(list.size(), 2u);
    auto held = transport->open(list[0].path).valueOr(nullptr);
    ASSERT_TRUE(held);

    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are shared between the hook, the requesting thread's test and this one, and are
    // touched only under the mutex.
    bool letGo = false, holding = false;
    // Keeps the request open until letGo is set, or for kBound at most, so a failing test still
    // ends. It refers to locals of this test and must be taken off before they go.
    first->setRequestHook([&](const ControlSetup&, std::uint64_t) {
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, kBound, [&] { return letGo; });
    });
    // The blocked request needs a thread of its own. Its 30 s timeout is longer than the hook's 10
    // s bound, so the host does not give up while the hook still holds the request.
    std::thread waiting([&] {
        std::uint8_t status[6] = {};
        (void)held->control(kGetStatus, status, 30s);
    });
    bool isHolding = false;
    {
        std::unique_lock lock(mutex);
        // Only noted here and checked at the end: an ASSERT returning now would destroy a joinable
        // std::thread, which terminates the program.
        isHolding = changed.wait_for(lock, kBound, [&] { return holding; });
    }

    // The other program, on the second board only.
    const std::string output = ::testing::TempDir() + "probe_" + std::to_string(getpid()) + ".txt";
    posix_spawn_file_actions_t toFile;
    posix_spawn_file_actions_init(&toFile);
    // Descriptor 1 is the child's standard output; what it prints is read back from this file once
    // it has ended.
    posix_spawn_file_actions_addopen(&toFile, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Kept in std::string objects because the argument array wants pointers to modifiable
    // characters.
    std::string program = KIVO_HARNESS_PROBE, path = list[1].path;
    char* const arguments[] = {program.data(), path.data(), nullptr};
    pid_t probe = 0;
    // Returns the error number itself and does not report through errno. environ passes this
    // process's environment on to the child.
    const int spawned = posix_spawn(&probe, program.c_str(), &toFile, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&toFile);
    int status = 0;
    // A failed spawn counts as finished, so the loop never calls waitpid with a pid of 0, which
    // would mean any child in the process group.
    bool finished = spawned != 0;
    for (const auto giveUp = std::chrono::steady_clock::now() + kBound;
         !finished && std::chrono::steady_clock::now() < giveUp;) {
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, so
        // the test can give up in time while the first board is still held.
        finished = waitpid(probe, &status, WNOHANG) == probe;
        if (!finished)
            std::this_thread::sleep_for(5ms);
    }
    {
        // Reached whether or not the probe finished. Without it the hook would hold the request
        // until its own bound.
        std::lock_guard lock(mutex);
        letGo = true;
        changed.notify_all();
    }
    // From here on no other thread uses the locals, and returning early is possible again.
    waiting.join();
    // A probe that was too slow is reaped now that the first board has been released. `finished`
    // stays false, so the test still fails for the delay.
    if (!finished && spawned == 0)
        waitpid(probe, &status, 0);
    first->setRequestHook(nullptr);
    std::ifstream printed(output);
    const std::string line((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    std::remove(output.c_str());

    // All checks come last, after the thread, the child, the hook and the output file have been
    // dealt with, so a failed assertion leaves nothing behind.
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    EXPECT_TRUE(isHolding) << "the first board never got the request";
    EXPECT_TRUE(finished) << "the other program was held up by the first board";
    // A probe killed by a signal fails here too, since its status then holds no exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    EXPECT_NE(line.find("serial=000000000002"), std::string::npos) << line;
}

struct NoticeCase {
    const char* what;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    std::shared_ptr<usb::Transport> (*make)(std::string*);
};

void PrintTo(const NoticeCase& c, std::ostream* os)
{
    *os << c.what;
}

// Runs the same test over both ways of noticing devices, so both must give the same notices.
class HotplugNotices : public LibusbOverUmockdev, public ::testing::WithParamInterface<NoticeCase> {
protected:
    std::shared_ptr<usb::Transport> makeTransport(std::string* error) override { return GetParam().make(error); }
};

TEST_P(HotplugNotices, ReportArrivalWithDfuInterfaceAndRemoval)
{
    plug();
    const auto arrival = events.waitFor(true);
    ASSERT_TRUE(arrival);
    EXPECT_TRUE(arrival->hasDfuInterface);
    // Checked after the arrival is in, since before that an empty log would say nothing.
    EXPECT_FALSE(events.seen(false)) << "nothing was removed yet";

    bus->unplug();
    ASSERT_TRUE(events.waitFor(false));
    EXPECT_TRUE(listWhenItHolds(0).empty());
}

const NoticeCase kNotices[] = {
    {"libusb hotplug", [](std::string* e) { return usb::makeLibusbTransport(e); }},
    {"device list polling", [](std::string* e) { return usb::makeLibusbTransportWithListPolling(e); }},
};
INSTANTIATE_TEST_SUITE_P(Sources, HotplugNotices, ::testing::ValuesIn(kNotices));

TEST_F(LibusbOverUmockdev, DescriptorsAndStringsAreTheDevicesOwn)
{
    sim::SimConfig config;
    config.name = "KIVO100";
    config.layouts = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e"};
    auto device = plug(config);
    auto connection = openOnly();
    ASSERT_TRUE(connection);

    EXPECT_EQ(connection->deviceDescriptor(), device->deviceDescriptor());
    // Rebuilt from libusb's parsed copy: must be byte for byte what the
    // device sent, the DFU functional descriptor included.
    EXPECT_EQ(connection->configDescriptor(), device->configDescriptor());

    EXPECT_EQ(connection->stringDescriptor(4), "KIVO100");
    // iInterface of each alternate setting names its memory.
    const auto config_ = device->configDescriptor();
    std::vector<std::uint8_t> interfaceStrings;
    // Each descriptor starts with its length and its type, so adding the length leads to the next
    // one. Type 4 is an interface and its byte 8 is iInterface: after the 9-byte configuration
    // header the first one is at 9 + 8 = 17. A length of 0 ends the walk, which would otherwise
    // never advance.
    for (std::size_t at = 0; at + 1 < config_.size() && config_[at] != 0; at += config_[at])
        if (config_[at + 1] == 4 && at + 8 < config_.size())
            interfaceStrings.push_back(config_[at + 8]);
    // One alternate setting per layout: the two layouts above must give two string indexes, in the
    // same order.
    ASSERT_EQ(interfaceStrings.size(), config.layouts.size());
    for (std::size_t i = 0; i < interfaceStrings.size(); ++i)
        EXPECT_EQ(connection->stringDescriptor(interfaceStrings[i]), config.layouts[i]);
    EXPECT_EQ(connection->stringDescriptor(0).status(), UsbStatus::NotFound) << "index 0 is the language list";
    EXPECT_FALSE(connection->stringDescriptor(200).ok());
}

TEST_F(LibusbOverUmockdev, ClaimsSelectsAlternatesAndTransfersBothWays)
{
    sim::SimConfig config;
    config.layouts = {"@Internal Flash  /0x08000000/04*016Kg", "@Option Bytes  /0x1FFFC000/01*016 e"};
    plug(config);
    auto connection = openOnly();
    ASSERT_TRUE(connection);
    // An interface has to be claimed before its alternate setting can be changed.
    ASSERT_TRUE(connection->claimInterface(0));
    EXPECT_TRUE(connection->setAlternateSetting(0, 1));
    EXPECT_FALSE(connection->setAlternateSetting(0, 7)) << "no such alternate setting";
    // Back to the internal flash after the refused 7, which also shows that a refusal does not
    // spoil the next selection.
    EXPECT_TRUE(connection->setAlternateSetting(0, 0));

    std::uint8_t status[6] = {};
    auto moved = connection->control(kGetStatus, status, 1000ms);
    ASSERT_EQ(moved.status(), UsbStatus::Ok);
    EXPECT_EQ(*moved, 6u);
    EXPECT_EQ(status[4], kDfuIdle);

    // OUT with data: set the address pointer, then the status shows it ran.
    const std::uint8_t setAddress[] = {ud::kCmdSetAddress, 0x00, 0x00, 0x00, 0x08};
    std::uint8_t command[sizeof setAddress];
    std::memcpy(command, setAddress, sizeof command);
    // Block number 0 marks the payload as a command and not as data to be programmed.
    moved = connection->control({ud::kRequestOut, ud::kDnload, 0, 0, sizeof command}, command, 1000ms);
    ASSERT_EQ(moved.status(), UsbStatus::Ok);
    EXPECT_EQ(*moved, sizeof command);
    ASSERT_EQ(connection->control(kGetStatus, status, 1000ms).status(), UsbStatus::Ok);
    EXPECT_EQ(status[0], 0) << "errOK";
}

struct FaultCase {
    const char* what;
    sim::SimFault::Kind kind;
    // The result of the first request after the fault is set, not of those that follow.
    UsbStatus expected;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.what;
}

class TransferFaults : public LibusbOverUmockdev, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransferFaults, MapToTheirStatusAndLeaveTheDeviceUsableOrGone)
{
    const FaultCase& c = GetParam();
    auto device = plug();
    auto connection = openOnly();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->claimInterface(0));
    sim::SimFault fault;
    fault.kind = c.kind;
    // The fault strikes once, so the requests after it show whether the transport recovered.
    fault.count = 1;
    device->addFault(fault);

    std::uint8_t status[6] = {};
    // The shortest timeout there is: it must still come back (libusb takes 0 as "forever").
    const auto timeout = c.kind == sim::SimFault::Kind::TimeoutRequest ? usb::Micros(0) : usb::Micros(1000ms);
    const auto first = connection->control(kGetStatus, status, timeout);
    EXPECT_EQ(first.status(), c.expected) << c.what;
    if (c.kind == sim::SimFault::Kind::UnplugAfterRequests) {
        // A request after the fault finds the device gone; the bus loses it.
        (void)connection->control(kGetStatus, status, 1000ms);
        // The request before this one may end either way and is not checked; by now the loss must
        // be reported as NoDevice and not as a timeout or a stall.
        EXPECT_EQ(connection->control(kGetStatus, status, 1000ms).status(), UsbStatus::NoDevice);
        EXPECT_TRUE(events.waitFor(false));
        EXPECT_TRUE(listWhenItHolds(0).empty());
        return;
    }
    EXPECT_FALSE(first) << "a failed transfer reports no bytes moved";
    // The next requests are answered again, each with its own reply (a
    // stale reply left in the queue would shift them).
    auto moved = connection->control(kGetStatus, status, 1000ms);
    ASSERT_EQ(moved.status(), UsbStatus::Ok);
    EXPECT_EQ(*moved, 6u);
    // A fault can leave the device in another state than idle. Clearing the status brings it back,
    // so the final check holds for both cases.
    if (status[4] != kDfuIdle) {
        EXPECT_EQ(connection->control(kClrStatus, nullptr, 1000ms).status(), UsbStatus::Ok);
    }
    std::uint8_t state = 0;
    moved = connection->control(kGetState, &state, 1000ms);
    ASSERT_EQ(moved.status(), UsbStatus::Ok);
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(state, kDfuIdle);
}

const FaultCase kFaults[] = {
    {"stalled request", sim::SimFault::Kind::StallRequest, UsbStatus::Stall},
    {"unanswered request", sim::SimFault::Kind::TimeoutRequest, UsbStatus::Timeout},
    {"device unplugged", sim::SimFault::Kind::UnplugAfterRequests, UsbStatus::Ok},
};
INSTANTIATE_TEST_SUITE_P(Faults, TransferFaults, ::testing::ValuesIn(kFaults));

TEST_F(LibusbOverUmockdev, DeviceWithoutAccessIsReportedAsPermission)
{
    plug();
    const auto list = listWhenItHolds(1);
    ASSERT_EQ(list.size(), 1u);
    const std::string node = bus->deviceNodeFile();
    ASSERT_FALSE(node.empty());
    // Mode 0 takes all access from the device node after it was listed, so the listing works and
    // only the open can fail.
    ASSERT_EQ(chmod(node.c_str(), 0), 0) << std::strerror(errno);

    usb::UsbStatus error = usb::UsbStatus::Ok;
    bool opened = false;
    // Root may open a file whatever its mode, so that override has to go first. It is dropped on a
    // short-lived thread so that the rest of the process keeps its rights.
    std::thread([&] {
        if (geteuid() == 0 && !dropFileAccessOverrideOnThisThread())
            return;
        const auto result = transport->open(list[0].path);
        opened = result.ok();
        error = result.status();
    }).join();
    // Also covers a thread that returned early because it could not drop the override: `error` is
    // then still Ok.
    if (opened || error == usb::UsbStatus::Ok)
        GTEST_SKIP() << "this environment opens a node without permissions";
    EXPECT_EQ(error, usb::UsbStatus::Access);
}

TEST_F(LibusbOverUmockdev, OpenRefusesPathsThatNameNoDfuInterfaceHere)
{
    plug();
    ASSERT_EQ(listWhenItHolds(1).size(), 1u);
    // Each path differs from the valid one in a single part, so every part must be compared, not
    // just the port.
    const char* const paths[] = {
        "usb-1-2:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}", // empty port
        "usb-1-1:1.1#{3fe809ab-fb91-4cb5-a643-69670d52366e}", // no such interface
        "usb-1-1:1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}", // it is not in run-time mode
        "not a path",
    };
    for (const char* path : paths) {
        EXPECT_EQ(transport->open(path).status(), usb::UsbStatus::NotFound) << path;
    }
    // Upper case, as the dialog keeps it, opens.
    const auto upper = transport->open("USB-1-1:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}");
    EXPECT_EQ(upper.status(), usb::UsbStatus::Ok);
    EXPECT_TRUE(upper.ok() && *upper != nullptr);
}

// Erase, program and read back through the operation library with libusb
// underneath: what the simulated flash holds afterwards is the image.
// A plain DFU 1.1 device through libusb: the image it takes reads back
// equal from a manifestation-tolerant one; one that is not waits for its
// reset and then comes back in run-time mode, running the new firmware.
TEST_F(LibusbOverUmockdev, PlainDeviceFlashedThenReadBackOrRestarted)
{
    // Bit 2 of the attributes says manifestation tolerant: 0x07 has it, 0x03 does not. Both have
    // the download and upload bits.
    for (const std::uint8_t attributes : {std::uint8_t{0x07}, std::uint8_t{0x03}}) {
        const bool tolerant = attributes & 0x04;
        SCOPED_TRACE(tolerant ? "manifestation tolerant" : "waits for its reset");
        sim::SimConfig config = sim::plainDfuConfig(32 * 1024, attributes);
        // The device's clock stands still here: nothing of it may take time.
        config.plain->firstBlockBusy = usb::Micros(0);
        config.plain->manifestBusy = usb::Micros(0);
        config.plain->reportedManifestPoll = usb::Micros(0);
        auto device = plug(config);
        auto connection = openOnly();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->claimInterface(0));

        std::vector<std::uint8_t> image(9000);
        // Runs 5, 18, 31 and so on, modulo 256, so neighbouring bytes differ and a shifted read
        // does not pass for the right one.
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 13 + 5);
        std::atomic<bool> stop{false};
        dfu::PlainDfuEngine engine(*connection, transport->clock(), 0, config.transferSize, tolerant, stop);
        dfu::AfterManifest after{};
        ASSERT_EQ(engine.download(
                      image, [](std::uint64_t) {}, &after),
                  std::nullopt);
        EXPECT_EQ(device->readMemory(0, 9000), image);
        if (tolerant) {
            EXPECT_EQ(after, dfu::AfterManifest::InDfuIdle);
            std::vector<std::uint8_t> read;
            // The limit is the whole 32 KiB, yet exactly the 9000 bytes of the image must come
            // back.
            ASSERT_EQ(engine.upload(32 * 1024, &read, [](std::uint64_t) {}), std::nullopt);
            EXPECT_EQ(read, image);
        } else {
            EXPECT_EQ(after, dfu::AfterManifest::WaitsForReset);
            EXPECT_EQ(engine.leave(), std::nullopt);
            const auto giveUp = std::chrono::steady_clock::now() + kBound;
            auto list = transport->enumerateDfuInterfaces();
            // One interface is listed before the restart and after it, so the wait looks at the
            // mode as well as the count.
            while ((list.size() != 1 || list[0].dfuMode) && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(5ms);
                list = transport->enumerateDfuInterfaces();
            }
            ASSERT_EQ(list.size(), 1u);
            EXPECT_FALSE(list[0].dfuMode);
            EXPECT_EQ(device->firmwareStartedAt(), 0u);
        }
        // The connection is closed before its device goes, and the list must be seen empty: in the
        // next round openOnly accepts exactly one interface.
        connection.reset();
        bus->unplug(1);
        listWhenItHolds(0);
    }
}

TEST_F(LibusbOverUmockdev, FullUpdateThroughTheOperationLibrary)
{
    auto device = plug();
    // Zeros differ from the FF of erased flash, so the memory does not look erased before the
    // erase has run.
    device->fillMemory(0x00);
    const auto list = listWhenItHolds(1);
    ASSERT_EQ(list.size(), 1u);
    // The DFUOPS functions take a path but no transport; this makes them use the one of this test
    // for as long as the object lives.
    const kivo::dfu::ScopedTransport transportInstalled(transport);

    struct Element {
        std::uint32_t address;
        std::vector<std::uint8_t> data;
    };
    // The elements leave a gap: 5000 bytes end at 0x08001388, while the second starts at
    // 0x08004100 and, with 9000 bytes, ends at 0x08006428.
    std::vector<Element> elements = {{0x08000000, {}}, {0x08004100, {}}};
    std::uint32_t seed = 7;
    for (auto [element, length] : {std::pair{&elements[0], 5000u}, std::pair{&elements[1], 9000u}}) {
        element->data.resize(length);
        // A fixed seed makes the bytes the same in every run: the first is 0x6C. The seed carries
        // on into the second element, so data written to the wrong element shows.
        for (auto& b : element->data)
            b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    }
    dfu::DfuFileModel model;
    dfu::DfuTarget target;
    target.name = "test";
    for (const Element& e : elements)
        target.elements.push_back({e.address, e.data});
    model.targets.push_back(target);
    const std::string file = ::testing::TempDir() + "usb_libusb_" + std::to_string(getpid()) + ".dfu";
    drive::writeDfuFile(file, model);

    MappingHandle mapping = 0;
    std::uint32_t alternates = 0;
    ASSERT_EQ(DFUOPS_CreateMappingFromDevice(list[0].path.c_str(), &mapping, &alternates), DFU_SUCCESS);
    DfuFileHandle handle = 0;
    std::uint32_t targets = 0;
    ASSERT_EQ(DFUFILE_OpenExistingDFUFile(file.c_str(), &handle, nullptr, nullptr, nullptr, &targets), DFU_SUCCESS);
    // The handle is used on after the name is gone. Removing the file here leaves none behind when
    // an assertion below ends the test.
    std::remove(file.c_str());

    // The order matters: erase before programming, and programming before there is anything to
    // read back.
    for (std::int32_t operation : {DFU_OP_ERASE, DFU_OP_DOWNLOAD, DFU_OP_UPLOAD}) {
        // Loaded anew for every round, because the filter below adapts the image to one operation.
        ImageHandle image = 0;
        ASSERT_EQ(DFUFILE_ReadImageFromDFUFile(handle, 0, &image), DFU_SUCCESS);
        ASSERT_EQ(DFUFILE_FilterImageForOperation(image, mapping, operation, 0), DFU_SUCCESS);
        OperationContext record{};
        record.dfuGuid = DfuInterfaceGuid;
        record.appGuid = AppModeGuid;
        record.operation = operation;
        record.image = image;
        // The record was zeroed, so copying at most one byte less than the field holds keeps the
        // path terminated.
        std::strncpy(record.devicePath, list[0].path.c_str(), sizeof record.devicePath - 1);
        OperationHandle running = 0;
        ASSERT_EQ(DFUOPS_LaunchOperation(&record, &running), DFU_SUCCESS);
        OperationContext status = record;
        const auto giveUp = std::chrono::steady_clock::now() + kBound;
        // The first look comes after a short sleep; the loop ends at 100 percent, on an error or
        // at the bound. The checks after the stop tell these apart.
        do {
            std::this_thread::sleep_for(2ms);
            DFUOPS_GetOperationStatus(running, &status);
        } while (status.percent < 100 && status.errorCode == DFU_SUCCESS && std::chrono::steady_clock::now() < giveUp);
        ASSERT_EQ(DFUOPS_StopOperation(running, &status), DFU_SUCCESS);
        EXPECT_EQ(+status.errorCode, DFU_SUCCESS) << "operation " << operation;
        EXPECT_EQ(status.percent, 100) << "operation " << operation;
        if (operation == DFU_OP_UPLOAD) {
            // The read-back image holds what the device holds.
            for (std::uint32_t i = 0; i < elements.size(); ++i) {
                ImageElement element{};
                // Asked twice: with a null data pointer the call gives the length, and with a
                // buffer of that length it fills in the bytes.
                ASSERT_EQ(DFUFILE_GetImageElement(image, i, &element), DFU_SUCCESS);
                std::vector<std::uint8_t> data(element.dataLength);
                element.data = data.data();
                ASSERT_EQ(DFUFILE_GetImageElement(image, i, &element), DFU_SUCCESS);
                EXPECT_EQ(data, elements[i].data) << "read back element " << i;
            }
        }
        DFUFILE_DestroyImage(&image);
    }
    DFUFILE_CloseDFUFile(handle);
    // Compares the device's own memory, independently of the upload, so an error made alike in
    // both directions cannot hide.
    for (const Element& e : elements)
        EXPECT_EQ(device->readMemory(e.address, std::uint32_t(e.data.size())), e.data) << std::hex << e.address;
}

} // namespace
} // namespace kivo::test

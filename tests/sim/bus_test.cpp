// The simulated bus: boards at places, what the listeners are told, a board
// replaced at its place, boards coming back after a re-enumeration, and the
// bus time boards share when they work at once.
#include "sim_host.h"

#include "sim/parallel_clock.h"
#include "sim/sim_bus.h"
#include "sim/sim_transport.h"
#include "start_together.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace ud = usb::dfu;
using EventKind = sim::BusEvent::Kind;

struct Told {
    EventKind kind;
    sim::BusPlace place;
    std::uint64_t attachId;
    const sim::SimDevice* board;
    bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Told& t)
{
    os << (t.kind == EventKind::Arrived ? "arrived" : "left") << " at " << int(t.place.bus) << "-";
    for (const auto port : t.place.ports)
        os << int(port) << ".";
    return os << " #" << t.attachId;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.listen([this](const sim::BusEvent& e) {
            told.push_back({e.kind, e.attachment->place(), e.attachment->attachId(), e.attachment->board().get()});
        });
    }

    std::shared_ptr<sim::SimDevice> board(const std::string& serial, bool dfuMode = true)
    {
        sim::SimConfig config;
        config.serial = serial;
        config.dfuMode = dfuMode;
        return std::make_shared<sim::SimDevice>(config, clock);
    }

    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    sim::SimBus bus{clock};
    std::vector<Told> told;
};

TEST_F(BusTest, PlugPullOutAndReplaceAreToldInOrderWithANewAttachmentEachTime)
{
    const sim::BusPlace hubPort{2, {1, 4}}, rootPort{1, {3}};
    const auto a = board("A"), b = board("B"), c = board("C");
    const auto atHub = bus.plug(a, hubPort);
    const auto atRoot = bus.plug(b, rootPort);
    ASSERT_EQ(bus.attached().size(), 2u);
    EXPECT_EQ(bus.attached()[0]->place(), rootPort) << "in place order";
    EXPECT_NE(atHub->attachId(), atRoot->attachId());
    EXPECT_EQ(bus.at(hubPort)->board(), a);

    // Replaced at its place: the old board leaves first, the new one is a new attachment.
    const auto replaced = bus.plug(c, hubPort);
    EXPECT_FALSE(atHub->present());
    EXPECT_TRUE(replaced->present());
    // The same board moved to another place leaves the first.
    const auto moved = bus.plug(b, sim::BusPlace{1, {5}});
    EXPECT_FALSE(atRoot->present());
    // Back at its old place: a new attachment again.
    const auto back = bus.plug(b, rootPort);
    EXPECT_TRUE(bus.unplug(*c));
    EXPECT_TRUE(bus.unplug(rootPort));
    EXPECT_FALSE(bus.unplug(rootPort)) << "nothing there any more";

    const std::vector<Told> expected = {
        {EventKind::Arrived, hubPort, atHub->attachId(), a.get()},
        {EventKind::Arrived, rootPort, atRoot->attachId(), b.get()},
        {EventKind::Left, hubPort, atHub->attachId(), a.get()},
        {EventKind::Arrived, hubPort, replaced->attachId(), c.get()},
        {EventKind::Left, rootPort, atRoot->attachId(), b.get()},
        {EventKind::Arrived, sim::BusPlace{1, {5}}, moved->attachId(), b.get()},
        {EventKind::Left, sim::BusPlace{1, {5}}, moved->attachId(), b.get()},
        {EventKind::Arrived, rootPort, back->attachId(), b.get()},
        {EventKind::Left, hubPort, replaced->attachId(), c.get()},
        {EventKind::Left, rootPort, back->attachId(), b.get()},
    };
    EXPECT_EQ(told, expected);
    EXPECT_NE(back->attachId(), atRoot->attachId());
    EXPECT_TRUE(bus.attached().empty());
}

TEST_F(BusTest, AnUnplugFaultTakesTheBoardOffTheBusAndAListenerMayCallTheBus)
{
    const auto a = board("A");
    const auto place = bus.plug(a, {})->place();
    // A listener that plugs the board back in as soon as it has gone.
    bus.listen([&](const sim::BusEvent& e) {
        if (e.kind == EventKind::Left && e.attachment->board() == a) {
            a->clearFaults();
            a->plugBackIn();
            bus.plug(a, place);
        }
    });
    a->addFault({sim::SimFault::Kind::UnplugAfterRequests, 0});
    Host host{*a};
    EXPECT_EQ(host.out(ud::kAbort, 0), usb::UsbStatus::NoDevice);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[1].kind, EventKind::Left);
    EXPECT_EQ(told[2].kind, EventKind::Arrived) << "told after the removal that caused it";
    EXPECT_EQ(bus.at(place)->board(), a);
    EXPECT_EQ(host.out(ud::kAbort, 0), usb::UsbStatus::Ok);
}

// A board that re-enumerates in DFU mode late comes back to its place once
// its time has come on the bus's clock, unless it was pulled out meanwhile
// or another board took its place.
struct PlaceWaitingCase {
    const char* name;
    enum class Meanwhile { Nothing, PulledOut, PlaceTaken } meanwhile;
    const char* boardThereAfter; // serial; "" none
};

class ComingBack : public BusTest, public ::testing::WithParamInterface<PlaceWaitingCase> {};

TEST_P(ComingBack, OnlyToAPlaceStillWaitingForIt)
{
    const PlaceWaitingCase& c = GetParam();
    sim::SimConfig config;
    config.serial = "RUN";
    config.dfuMode = false;
    config.detach.comesBackAfter = 500ms;
    const auto headset = std::make_shared<sim::SimDevice>(config, clock);
    const sim::BusPlace place{1, {2}};
    bus.plug(headset, place);
    Host host{*headset};
    ASSERT_EQ(host.out(ud::kDetach, 1000), usb::UsbStatus::Ok); // will detach: leaves at once
    EXPECT_EQ(bus.at(place), nullptr);
    EXPECT_EQ(bus.nextComeBack(), clock->now() + 500ms);

    if (c.meanwhile == PlaceWaitingCase::Meanwhile::PulledOut) {
        EXPECT_TRUE(bus.unplug(place));
    } else if (c.meanwhile == PlaceWaitingCase::Meanwhile::PlaceTaken) {
        bus.plug(board("OTHER"), place);
    }
    clock->advance(499ms);
    bus.plugThoseDue();
    if (c.meanwhile == PlaceWaitingCase::Meanwhile::Nothing) {
        EXPECT_EQ(bus.at(place), nullptr) << "not before its time";
    }
    clock->advance(1ms);
    bus.plugThoseDue();

    const auto there = bus.at(place);
    EXPECT_EQ(there ? there->board()->config().serial : std::string(), c.boardThereAfter);
    if (c.meanwhile == PlaceWaitingCase::Meanwhile::Nothing) {
        ASSERT_TRUE(there);
        EXPECT_TRUE(there->dfuMode());
    }
    EXPECT_EQ(bus.nextComeBack(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComingBack,
    ::testing::Values(PlaceWaitingCase{"NothingMeanwhile", PlaceWaitingCase::Meanwhile::Nothing, "RUN"},
                      PlaceWaitingCase{"PulledOutMeanwhile", PlaceWaitingCase::Meanwhile::PulledOut, ""},
                      PlaceWaitingCase{"PlaceTakenMeanwhile", PlaceWaitingCase::Meanwhile::PlaceTaken, "OTHER"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two boards, each worked by a thread of its own at the same moment: a data
// block, the GETSTATUS that starts its job, a wait for the reported poll
// time and the GETSTATUS that sees it done. With shared bus time the
// transfers take turns on the bus while the jobs overlap; without it each
// board is timed as if alone.
struct SharedBusCase {
    const char* name;
    bool sharedBusTime;
    std::vector<usb::Micros> doneAt; // the two boards, earlier first
};

class TwoBoardsAtOnce : public ::testing::TestWithParam<SharedBusCase> {};

TEST_P(TwoBoardsAtOnce, TakeTurnsOnASharedBus)
{
    const SharedBusCase& c = GetParam();
    auto clock = std::make_shared<sim::ParallelVirtualClock>();
    sim::SimTransport transport(clock, {c.sharedBusTime});
    sim::SimConfig config;
    config.timing.transferFixed = 1ms;
    config.timing.transferPerByte = 2us;
    config.timing.reportedWritePoll = config.timing.realWriteBusy = 8ms;
    config.layouts = {"@Flash /0x00000000/01*004Kg"}; // the first data block goes to 0
    std::vector<std::shared_ptr<sim::SimDevice>> boards;
    for (std::uint8_t port : {1, 2}) {
        boards.push_back(std::make_shared<sim::SimDevice>(config, clock));
        transport.attach(boards.back(), {1, {port}, 1, 0, true});
    }

    std::vector<usb::Micros> doneAt(2);
    std::vector<std::uint8_t> states(2);
    StartTogether bothEnlisted(2);
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < 2; ++i)
        hosts.emplace_back([&, i] {
            auto connection = transport.open(transport.enumerateDfuInterfaces()[i].path).valueOr(nullptr);
            clock->enlist();
            bothEnlisted.arriveAndWait();
            std::vector<std::uint8_t> block(2048, 0x5A), status(6);
            const usb::ControlSetup dnload{ud::kRequestOut, ud::kDnload, ud::kFirstDataBlock, 0, 2048};
            const usb::ControlSetup getStatus{ud::kRequestIn, ud::kGetStatus, 0, 0, 6};
            if (!connection || !connection->control(dnload, block.data(), 1s) ||
                !connection->control(getStatus, status.data(), 1s))
                return;
            clock->sleepFor(std::chrono::milliseconds(status[1] | status[2] << 8 | status[3] << 16));
            if (connection->control(getStatus, status.data(), 1s))
                states[i] = status[4];
            doneAt[i] = clock->now();
            clock->leave();
        });
    for (auto& host : hosts)
        host.join();

    EXPECT_EQ(states, (std::vector<std::uint8_t>{ud::kDnloadIdle, ud::kDnloadIdle}));
    std::sort(doneAt.begin(), doneAt.end());
    EXPECT_EQ(doneAt, c.doneAt);
    for (const auto& board : boards)
        EXPECT_EQ(board->readMemory(0, 2048), std::vector<std::uint8_t>(2048, 0x5A));
}

// Per board alone: 5.096 ms for the block (1 ms and 2 us a byte), 1.012 ms
// for each GETSTATUS, 8 ms waiting: 15.120 ms. Sharing the bus, one board's
// transfers wait for the other's: the second block goes down after the
// first, each first GETSTATUS waits for the bus, and the second board's last
// GETSTATUS for the first board's.
INSTANTIATE_TEST_SUITE_P(Cases, TwoBoardsAtOnce,
                         ::testing::Values(SharedBusCase{"EachAsIfAlone", false, {15120us, 15120us}},
                                           SharedBusCase{"SharingTheBusTime", true, {20216us, 21228us}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test

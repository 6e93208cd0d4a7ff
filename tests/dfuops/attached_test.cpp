// The interfaces attached, as the front-ends choose among them and watch
// them: places on the bus, choosing by place, serial and mode (and why none
// is chosen), waiting, and a run-time device detached through a session and
// found again in DFU mode at its place.
#include "ops_fixture.h"

#include "dfulib/attached.h"
#include "dfulib/session.h"

#include <atomic>
#include <chrono>
#include <ostream>

namespace kivo::test {
namespace {

using dfu::NotChosen;
using namespace std::chrono_literals;

// One row for atPlace: the text a user might give, and whether it names the fixed path that the
// test below holds.
struct PlaceCase {
    const char* wanted;
    bool matches;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing parameter
// through it, instead of as raw bytes. The quotes keep the empty row visible.
void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << '"' << c.wanted << '"';
}

class AtPlace : public ::testing::TestWithParam<PlaceCase> {};

// A place must match in full, with or without the usb- prefix and the interface suffix: 1-3 is no
// match for 1-3.2, and neither is 1-3.20. A whole path matches whatever its letter case, but not
// with another GUID at its end.
TEST_P(AtPlace, NamesAPlaceOrAWholePath)
{
    const std::string path = "usb-1-3.2:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
    EXPECT_EQ(dfu::atPlace(GetParam().wanted, path), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtPlace,
                         ::testing::Values(PlaceCase{"1-3.2", true}, PlaceCase{"usb-1-3.2", true},
                                           PlaceCase{"1-3.2:1.0", true}, PlaceCase{"1-3.2:1.1", false},
                                           PlaceCase{"1-3", false}, PlaceCase{"1-3.20", false}, PlaceCase{"", false},
                                           PlaceCase{"USB-1-3.2:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}", true},
                                           PlaceCase{"usb-1-3.2:1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}", false}));

// Adds further boards beside the fixture's own device, which sits at port 1, so that a choice can
// meet several candidates.
class Attached : public OpsFixture {
public:
    // Another board, at port `port` of bus 1.
    std::shared_ptr<sim::SimDevice> plug(std::uint8_t port, bool dfuMode, const std::string& serial)
    {
        // Starts from the fixture's default configuration, so the boards differ only in mode and
        // serial.
        sim::SimConfig config = defaultConfig();
        config.dfuMode = dfuMode;
        config.serial = serial;
        auto board = std::make_shared<sim::SimDevice>(config, clock);
        transport->attach(board, {1, {port}, 1, 0, dfuMode});
        boards.push_back(board);
        return board;
    }

    // In the order plugged, so back() is the latest board, which a test can hand to detach.
    std::vector<std::shared_ptr<sim::SimDevice>> boards;
};

TEST_F(Attached, ChoosingSaysWhyNoneWasChosen)
{
    // The fixture's board in DFU mode at port 1; a run-time one at port 2.
    plug(2, false, "RT-2");
    // Gives the reason, or -1 when an interface was chosen after all. The comparison then fails as
    // an ordinary expectation, where std::get alone would throw.
    const auto why = [](const std::variant<dfu::AttachedInterface, NotChosen>& chosen) {
        return std::holds_alternative<NotChosen>(chosen) ? std::get<NotChosen>(chosen).why
                                                         : static_cast<NotChosen::Why>(-1);
    };
    // The three fields are the place, the serial and whether DFU mode is wanted. Port 9 is empty,
    // while port 2 holds a board in the other mode, so the two places give different reasons.
    EXPECT_EQ(why(dfu::chooseInterface({"1-9", std::nullopt, true})), NotChosen::Why::NothingAtPlace);
    EXPECT_EQ(why(dfu::chooseInterface({"1-2", std::nullopt, true})), NotChosen::Why::WrongMode);
    EXPECT_EQ(why(dfu::chooseInterface({std::nullopt, std::string("nope"), true})), NotChosen::Why::NoSuchSerial);

    // Two boards are attached, but only the one at port 1 is in DFU mode, so the choice is unique
    // without a place or serial.
    const auto dfuMode = dfu::chooseInterface({std::nullopt, std::nullopt, true});
    ASSERT_TRUE(std::holds_alternative<dfu::AttachedInterface>(dfuMode));
    // Refers into the variant above, so dfuMode has to stay alive and unchanged while chosen is
    // used.
    const dfu::AttachedInterface& chosen = std::get<dfu::AttachedInterface>(dfuMode);
    EXPECT_EQ(chosen.path, path);
    ASSERT_TRUE(chosen.info) << "the one chosen is read";
    EXPECT_EQ(chosen.serial(), "000000000001");
    EXPECT_EQ(chosen.check().protocol, dfu::DfuProtocol::Extended);

    const auto runTime = dfu::chooseInterface({std::nullopt, std::string("RT-2"), false});
    ASSERT_TRUE(std::holds_alternative<dfu::AttachedInterface>(runTime));
    EXPECT_FALSE(std::get<dfu::AttachedInterface>(runTime).dfuMode);

    // A second board in DFU mode makes the same open request ambiguous. The count is 2 although
    // three boards are attached, because RT-2 is in the wrong mode. Giving the serial settles it.
    plug(3, true, "DFU-3");
    const auto several = dfu::chooseInterface({std::nullopt, std::nullopt, true});
    ASSERT_EQ(why(several), NotChosen::Why::SeveralDevices);
    EXPECT_EQ(std::get<NotChosen>(several).count, 2u);
    const auto bySerial = dfu::chooseInterface({std::nullopt, std::string("DFU-3"), true});
    ASSERT_TRUE(std::holds_alternative<dfu::AttachedInterface>(bySerial));
    EXPECT_TRUE(dfu::atPlace("1-3", std::get<dfu::AttachedInterface>(bySerial).path));

    // Both boards in DFU mode go: the fixture's and DFU-3, the last one plugged. RT-2 stays, so
    // the answer is NoDevice with runTimePresent set, not the WrongMode that naming its place
    // gave.
    transport->detach(device);
    transport->detach(boards.back());
    const auto none = dfu::chooseInterface({std::nullopt, std::nullopt, true});
    ASSERT_EQ(why(none), NotChosen::Why::NoDevice);
    EXPECT_TRUE(std::get<NotChosen>(none).runTimePresent);
}

TEST_F(Attached, AnInterfaceThatCannotBeReadIsNamedWithItsPath)
{
    // The device stays on the bus and only opening it fails, so it is still found but its
    // descriptors cannot be read.
    transport->setOpenError(device, usb::UsbStatus::Access);
    const auto chosen = dfu::chooseInterface({std::nullopt, std::nullopt, true});
    ASSERT_TRUE(std::holds_alternative<NotChosen>(chosen));
    EXPECT_EQ(std::get<NotChosen>(chosen).why, NotChosen::Why::NoAccess);
    EXPECT_EQ(std::get<NotChosen>(chosen).path, path);
    // The list keeps the unreadable interface, with a null info and the problem in its place, so a
    // caller must test info before using it.
    const std::vector<dfu::AttachedInterface> listed = dfu::attachedInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].info, nullptr);
    EXPECT_EQ(listed[0].problem, dfu::RefusalReason::NoAccess);
}

TEST_F(Attached, WaitingEndsWithTheDeviceOrTheStop)
{
    transport->detach(device);
    // Set before the call, so the wait ends with StoppedWaiting rather than running its ten
    // seconds and reporting NoDevice.
    std::atomic<bool> stop{true};
    const auto stopped = dfu::waitForInterface({std::nullopt, std::nullopt, true}, 10s, stop);
    ASSERT_TRUE(std::holds_alternative<NotChosen>(stopped));
    EXPECT_EQ(std::get<NotChosen>(stopped).why, NotChosen::Why::StoppedWaiting);

    // Must be cleared first, or the second wait would also end as stopped and never reach its
    // timeout.
    stop.store(false);
    const usb::Micros before = clock->now();
    const auto timedOut = dfu::waitForInterface({std::nullopt, std::nullopt, true}, 2s, stop);
    ASSERT_TRUE(std::holds_alternative<NotChosen>(timedOut));
    EXPECT_EQ(std::get<NotChosen>(timedOut).why, NotChosen::Why::NoDevice);
    EXPECT_GE(clock->now() - before, usb::Micros(2s)) << "it waits on the transport's clock";
}

// DETACH through a detach session, and the reset a device that does not
// detach by itself needs: found again in DFU mode at its place, judged by
// the bus alone (the DETACH of the second is stalled, and it switches all
// the same on the reset).
TEST_F(Attached, ADetachedDeviceIsFoundAgainInDfuModeAtItsPlace)
{
    // detachAnswer is what the simulated device replies to DETACH; unanswered is what the session
    // is then expected to report, empty when the request was accepted.
    struct Case {
        const char* name;
        std::uint8_t attributes;
        usb::UsbStatus detachAnswer;
        std::optional<std::string> unanswered;
    };
    // The attributes differ in bit 3, will-detach: 0x0B is binary 1011 and has it, 0x03 is binary
    // 0011 and does not, so the second device needs the bus reset.
    const Case cases[] = {
        {"detaches by itself", 0x0B, usb::UsbStatus::Ok, std::nullopt},
        {"needs the reset, DETACH stalled", 0x03, usb::UsbStatus::Stall, std::string("stall")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimConfig config = defaultConfig();
        config.dfuMode = false;
        config.attributes = c.attributes;
        config.detach.detachAnswer = c.detachAnswer;
        attachDevice(config);
        // The path before the switch is the reference for everything below: it is opened, watched
        // and compared with the path found.
        const std::string runTimePath = path;
        // Left empty, so the watch has only the place to go by.
        std::optional<std::string> serial;
        {
            // The inner block ends the session, and with it the session's hold on the device,
            // before the watch begins.
            auto opened = dfu::Session::open({runTimePath, dfu::DeviceUse::Detach});
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dfu::Session>>(opened));
            dfu::Session& session = *std::get<std::unique_ptr<dfu::Session>>(opened);
            const dfu::DetachSent sent = session.detach();
            // A stalled DETACH is reported but is no failure here: the test goes on to expect the
            // device in DFU mode in both cases.
            EXPECT_EQ(sent.unanswered, c.unanswered);
            EXPECT_EQ(sent.resetFailed, std::nullopt);
        }
        const std::atomic<bool> stop{false};
        const std::optional<std::string> back = dfu::watchForDfuMode(runTimePath, serial, 1s, stop);
        ASSERT_TRUE(back);
        // The place is the same but the path is not, so a caller must go on with the path returned
        // here and compare places with samePlace, not by string equality.
        EXPECT_TRUE(dfu::samePlace(*back, runTimePath));
        EXPECT_NE(*back, runTimePath);
        EXPECT_TRUE(device->config().dfuMode);
    }
}

} // namespace
} // namespace kivo::test

// The requests that begin each update phase, and faults that join the
// simulated device only when their phase begins.

#include "drive/device.h"
#include "usb/dfu_class.h"

#include <gtest/gtest.h>

#include <memory>

namespace kivo::drive {
namespace {

namespace dfu_class = usb::dfu;

// Index and length stay zero. The GETSTATUS in nextRequestStalls is written out in full instead,
// because it asks for a whole status answer.
usb::ControlSetup setupOf(std::uint8_t type, std::uint8_t request, std::uint16_t value)
{
    return {type, request, value, 0, 0};
}

const usb::ControlSetup kCommand = setupOf(dfu_class::kRequestOut, dfu_class::kDnload, dfu_class::kCommandBlock);
// A block past the first data block, so Program has to be recognised for later blocks too, not
// just for kFirstDataBlock.
const usb::ControlSetup kDataDown = setupOf(dfu_class::kRequestOut, dfu_class::kDnload, dfu_class::kFirstDataBlock + 3);
const usb::ControlSetup kDataUp = setupOf(dfu_class::kRequestIn, dfu_class::kUpload, dfu_class::kFirstDataBlock);
const usb::ControlSetup kCommandsUp = setupOf(dfu_class::kRequestIn, dfu_class::kUpload, dfu_class::kCommandBlock);
const usb::ControlSetup kStatus = setupOf(dfu_class::kRequestIn, dfu_class::kGetStatus, 0);

TEST(BeginsPhaseTest, EachPhaseIsBegunOnlyByARequestOfItsOwn)
{
    struct Row {
        const char* name;
        usb::ControlSetup setup;
        bool erase, program, readBack;
    };
    // Every request is put to all three phases, so one that began two of them would fail. The
    // command list shares its block number with the erase command and its direction with
    // read-back, yet begins neither: direction and block number both count.
    const Row rows[] = {
        {"command block down", kCommand, true, false, false},
        {"data block down", kDataDown, false, true, false},
        {"data block up", kDataUp, false, false, true},
        {"command list up", kCommandsUp, false, false, false},
        {"status", kStatus, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(beginsPhase(Phase::Erase, row.setup), row.erase);
        EXPECT_EQ(beginsPhase(Phase::Program, row.setup), row.program);
        EXPECT_EQ(beginsPhase(Phase::ReadBack, row.setup), row.readBack);
    }
}

// Whether the device stalls a GETSTATE sent now (and brings it back to dfuIDLE).
bool nextRequestStalls(sim::SimDevice& device)
{
    std::uint8_t state = 0;
    std::size_t actual = 0;
    const auto status = device.control(setupOf(dfu_class::kRequestIn, dfu_class::kGetState, 0), &state, &actual);
    // Any result other than Ok counts as a stall.
    if (status == usb::UsbStatus::Ok)
        return false;
    // A stalled DFU request leaves the device in its error state, and CLRSTATUS is the way back to
    // dfuIDLE. These answers are ignored, since the first transfer has already decided the result.
    std::uint8_t answer[dfu_class::kStatusLength] = {};
    device.control({dfu_class::kRequestIn, dfu_class::kGetStatus, 0, 0, dfu_class::kStatusLength}, answer, &actual);
    device.control(setupOf(dfu_class::kRequestOut, dfu_class::kClrStatus, 0), nullptr, &actual);
    return true;
}

TEST(PhaseFaultsTest, AFaultJoinsAtTheFirstRequestOfItsPhaseAndOnlyOnce)
{
    sim::SimDevice device({}, std::make_shared<usb::VirtualClock>());
    PhaseFaults faults(device);
    sim::SimFault stallNext;
    stallNext.kind = sim::SimFault::Kind::StallRequest;
    stallNext.count = 1;
    faults.addWhen(Phase::Program, stallNext);

    // These begin Erase and ReadBack, so a fault held for Program must stay out of the device.
    faults.observe(kCommand);
    faults.observe(kDataUp);
    EXPECT_FALSE(nextRequestStalls(device)) << "added before its phase began";

    faults.observe(kDataDown);
    EXPECT_TRUE(nextRequestStalls(device)) << "not added when its phase began";

    // With leftover faults removed, a stall below could only come from the fault being added
    // again.
    device.clearFaults();
    faults.observe(kDataDown);
    EXPECT_FALSE(nextRequestStalls(device)) << "added a second time";
}

} // namespace
} // namespace kivo::drive

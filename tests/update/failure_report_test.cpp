// What the program tells about a failed operation (box and log line) and a
// refused device, and that the log gets one line per event, not per tick.

#include "dialog_rig.h"

#include "update/failure_text.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kivo::test {
namespace {

struct FailureCase {
    const char* name;
    sequence::Phase phase;
    dfu::Failure failure;
    std::string box;
    std::string log; // without the device part
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kAdvice = ".\nThe device stays in DFU mode; run Update again.";

class FailureTextTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTextTest, BoxAndLogLineSayWhatHappened)
{
    const FailureCase& c = GetParam();
    update::DeviceIdentity device;
    device.path = "USB-1-1:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
    device.vendorId = 0x1209;
    device.productId = 0x0001;
    device.serial = "SN\n42"; // a device text never breaks the line
    EXPECT_EQ(update::failureBoxText(c.phase, c.failure), c.box);
    EXPECT_EQ(update::failureLogLine(c.phase, c.failure, device),
              c.log + " vendor=1209 product=0001 serial=\"SN?42\" path=\"" + device.path + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureTextTest,
    ::testing::Values(
        FailureCase{"WriteErrorWhileProgramming",
                    sequence::Phase::Program,
                    {DfuFailureKind::DeviceStatus, dfu::DeviceReport{0x03, 10}, 0x08010000},
                    "Update failed during programming:\nthe device reported a write error (errWRITE) at address "
                    "0x08010000" +
                        kAdvice,
                    "operation failed: phase=programming kind=device-status dfuStatus=errWRITE dfuState=dfuERROR "
                    "address=0x08010000"},
        FailureCase{"AddressNotAcceptedWhileErasing",
                    sequence::Phase::Erase,
                    {DfuFailureKind::DeviceStatus, dfu::DeviceReport{0x08, 10}, 0x08004000},
                    "Update failed during erase:\nthe device reported an address not accepted (errADDRESS) at "
                    "address 0x08004000" +
                        kAdvice,
                    "operation failed: phase=erase kind=device-status dfuStatus=errADDRESS dfuState=dfuERROR "
                    "address=0x08004000"},
        FailureCase{"TimeoutWhileReadingBack",
                    sequence::Phase::ReadBack,
                    {DfuFailureKind::Timeout, std::nullopt, 0x08000800},
                    "Update failed during read-back:\nthe device gave no answer in time at address 0x08000800" +
                        kAdvice,
                    // A request that timed out: the device sent no status.
                    "operation failed: phase=read-back kind=timeout dfuStatus=not-sent dfuState=not-sent "
                    "address=0x08000800"},
        // A device still busy past the job's bound did send its status: it
        // is logged as sent, OK included; the box names no status for it.
        FailureCase{"TimeoutOfADeviceThatSaidItWasBusy",
                    sequence::Phase::Program,
                    {DfuFailureKind::Timeout, dfu::DeviceReport{0x00, 4}, 0x08000800},
                    "Update failed during programming:\nthe device gave no answer in time at address 0x08000800" +
                        kAdvice,
                    "operation failed: phase=programming kind=timeout dfuStatus=OK dfuState=dfuDNBUSY "
                    "address=0x08000800"},
        FailureCase{"StallWithTheStatusAfterIt",
                    sequence::Phase::Program,
                    {DfuFailureKind::Stall, dfu::DeviceReport{0x0F, 10}, 0x08000000},
                    "Update failed during programming:\nthe device refused a request (errSTALLEDPKT) at address "
                    "0x08000000" +
                        kAdvice,
                    "operation failed: phase=programming kind=stall dfuStatus=errSTALLEDPKT dfuState=dfuERROR "
                    "address=0x08000000"},
        FailureCase{"ProtocolBreachWithoutAddress",
                    sequence::Phase::Program,
                    {DfuFailureKind::Protocol, dfu::DeviceReport{0x00, 0x42}, 0},
                    "Update failed during programming:\nthe device answered in a state it may not be in" + kAdvice,
                    "operation failed: phase=programming kind=protocol dfuStatus=OK dfuState=state 0x42 "
                    "address=none"},
        // A stall the device said nothing more about: its status not sent.
        FailureCase{"StallWithoutAStatusAfterIt",
                    sequence::Phase::Erase,
                    {DfuFailureKind::Stall, std::nullopt, 0x08004000},
                    "Update failed during erase:\nthe device refused a request at address 0x08004000" + kAdvice,
                    "operation failed: phase=erase kind=stall dfuStatus=not-sent dfuState=not-sent "
                    "address=0x08004000"},
        FailureCase{"UndefinedStatusValue",
                    sequence::Phase::Erase,
                    {DfuFailureKind::DeviceStatus, dfu::DeviceReport{0x80, 10}, 0},
                    "Update failed during erase:\nthe device reported an undefined status (status 0x80)" + kAdvice,
                    "operation failed: phase=erase kind=device-status dfuStatus=status 0x80 dfuState=dfuERROR "
                    "address=none"},
        FailureCase{"RefusedDevice", sequence::Phase::Erase, dfu::Failure{DfuFailureKind::Refused},
                    "Update failed during erase:\nthe device could not be used for it" + kAdvice,
                    "operation failed: phase=erase kind=refused dfuStatus=not-sent dfuState=not-sent address=none"},
        // Another program holding the interface is not a removal.
        FailureCase{"HeldByAnotherProgram", sequence::Phase::Erase, dfu::Failure{DfuFailureKind::InUse},
                    "Update failed during erase:\nanother program is using the device; close that program first" +
                        kAdvice,
                    "operation failed: phase=erase kind=in-use dfuStatus=not-sent dfuState=not-sent address=none"},
        // A device the system does not let this user open is not a removal either.
        FailureCase{"AccessDenied", sequence::Phase::Erase, dfu::Failure{DfuFailureKind::AccessDenied},
                    "Update failed during erase:\nthe system does not let this user open the device; install the "
                    "udev rule shipped with the program (70-kivo-dfu.rules) and re-plug the device" +
                        kAdvice,
                    "operation failed: phase=erase kind=access-denied dfuStatus=not-sent dfuState=not-sent "
                    "address=none"},
        // A device really gone keeps the one old text, and its log line
        // shows no status or state it never sent.
        FailureCase{"Unplugged",
                    sequence::Phase::Program,
                    {DfuFailureKind::Unplugged, std::nullopt, 0x08002000},
                    update_texts::kDeviceDisconnected,
                    "operation failed: phase=programming kind=unplugged dfuStatus=not-sent dfuState=not-sent "
                    "address=none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureLogTest, ARefusedDeviceIsLoggedOnceNotOnEveryTick)
{
    LogCapture log;
    RigOptions options;
    options.config.dfuVersion = 0x0110;
    DialogRig rig(options);
    rig.start();
    for (int i = 0; i < 5; ++i)
        rig.tick();
    const auto lines = log.take("kivo.device");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("device refused: reason=\"Bad DFU protocol version. Should be 1.1A\" vendor=1209 "
                             "product=0001 serial=\"000000000001\" path=\"",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(rig.deviceLabel(), "Bad DFU protocol version. Should be 1.1A");

    // Pulled out and plugged in again: a new refusal, a new line.
    rig.notifyRemoval();
    rig.tick();
    EXPECT_EQ(log.take("kivo.device").size(), 1u);
}

} // namespace
} // namespace kivo::test

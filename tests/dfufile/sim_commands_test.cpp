// kivo-dfu's commands over the in-process simulated device (no umockdev),
// so they run wherever the program runs: on Linux and, under Wine, on
// Windows. What differs between systems is tested here: file names in
// UTF-8, a host whose USB reset does not make a device enumerate again, and
// a FIFO where a file is expected.
#include "command_table.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "drive/device.h"
#include "drive/files.h"
#include "os/files.h"
#include "sim/sim_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace tool = dfutool;

constexpr std::uint32_t kFlashBase = 0x08000000;
// A name no ANSI code page spells whole: the program must take it as UTF-8.
const std::string kUtf8Name = "Pr\xC3\xBC"
                              "fung_\xC2\xB5_\xE6\xB8\xAC.dfu";

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class SimCommands : public ::testing::Test {
public:
    // A device that is never busy: the commands wait on the virtual clock.
    std::shared_ptr<sim::SimDevice> plug(sim::SimConfig config)
    {
        config.timing.reportedWritePoll = config.timing.realWriteBusy = config.timing.reportedErasePoll =
            usb::Micros(0);
        config.timing.eraseBusy.clear();
        if (config.plain)
            config.plain->firstBlockBusy = config.plain->manifestBusy = config.plain->reportedManifestPoll =
                usb::Micros(0);
        auto device = std::make_shared<sim::SimDevice>(config, clock);
        transport->attach(device);
        return device;
    }

    Outcome run(const std::string& command, const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        tool::CommandIo io{out, err, false, stop};
        Outcome result;
        std::vector<std::string> commandLine{command};
        commandLine.insert(commandLine.end(), args.begin(), args.end());
        result.exit = tool::runCommandLine(commandLine, io, [this](std::string*) { return transport; });
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    dfu::Context context;
    dfu::ContextScope contextScope{context};
    std::shared_ptr<sim::SimTransport> transport = std::make_shared<sim::SimTransport>(clock);
    dfu::ScopedTransport transportInstalled{transport};
    const std::atomic<bool> stop{false};
    drive::TempFolder folder{"kivo-dfu-sim-test"};
};

// make writes the name given, info and flash read it: the bytes of the
// name reach the system unchanged, whatever its code page.
TEST_F(SimCommands, MakeInfoAndFlashTakeAUtf8FileName)
{
    const std::vector<std::uint8_t> firmware = drive::pseudoRandomBytes(20000, 7);
    const std::string bin = folder.file("firmware.bin");
    drive::writeBytes(bin, firmware);
    const std::string dfuFile = folder.file(kUtf8Name);

    const Outcome made = run("make", {dfuFile, "--vid", "0x1209", "--pid", "0x0001", "--alt", "0", "--name",
                                      "Internal Flash", bin + "@0x08000000"});
    ASSERT_EQ(made.exit, 0) << made.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(os::pathOf(folder.path())))
        names.push_back(os::nameOf(entry.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kUtf8Name, "firmware.bin"}));

    const Outcome shown = run("info", {dfuFile, "--json"});
    ASSERT_EQ(shown.exit, 0) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out)["targets"][0]["elements"][0]["size"], firmware.size());

    const std::shared_ptr<sim::SimDevice> device = plug(sim::SimConfig{});
    const Outcome flashed = run("flash", {dfuFile});
    ASSERT_EQ(flashed.exit, 0) << flashed.err;
    EXPECT_EQ(device->readMemory(kFlashBase, static_cast<std::uint32_t>(firmware.size())), firmware);
}

// detach of a device that switches only on a USB reset: where the host's
// reset does not re-enumerate it, the user is told to replug it, at once
// and in the failure; never "done". Where it does, the device comes back.
TEST_F(SimCommands, DetachOnAHostWhoseResetCannotSwitchTheDeviceAsksForAReplug)
{
    sim::SimConfig runTime;
    runTime.dfuMode = false;
    runTime.attributes = 0x03; // no will-detach: it waits for the reset
    plug(runTime);
    transport->setResetsReenumerate(false);

    const Outcome r = run("detach", {"--wait", "0"});
    EXPECT_EQ(r.exit, tool::kExitDeviceFailed);
    EXPECT_EQ(r.out, "");
    // After the line naming the device it switches.
    EXPECT_EQ(r.err.rfind("switching usb-1-1 ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nnote: this system cannot make the USB reset that switches the device to DFU mode: replug "
                         "it (unplug it and plug it in again)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kivo-dfu: this system cannot make the USB reset that switches the device to DFU mode: "
                         "replug it (unplug it and plug it in again); no DFU-mode interface appeared at usb-1-1 "
                         "within 0 s\n"),
              std::string::npos)
        << r.err;

    transport->setResetsReenumerate(true);
    const Outcome back = run("detach", {"--wait", "10"});
    EXPECT_EQ(back.exit, 0) << back.err;
    EXPECT_NE(back.out.find("{3fe809ab-fb91-4cb5-a643-69670d52366e}"), std::string::npos) << back.out;
}

// flash --leave on a plain device starts its firmware by a USB reset; on a
// host whose reset cannot do that, the update is done, the device stays in
// DFU mode and the user is told to replug it; never "ok".
TEST_F(SimCommands, LeaveOnAHostWhoseResetCannotRestartTheDeviceAsksForAReplug)
{
    plug(sim::plainDfuConfig(64 * 1024, 0x07));
    transport->setResetsReenumerate(false);
    dfu::PlainDfuFile plain;
    plain.image = drive::pseudoRandomBytes(3000, 3);
    const std::string file = folder.file("plain.dfu");
    drive::writeBytes(file, dfu::writePlainDfu(plain));

    const Outcome r = run("flash", {file, "--leave", "--json"});
    EXPECT_EQ(r.exit, tool::kExitDeviceFailed) << r.err;
    const nlohmann::json result = nlohmann::json::parse(r.out);
    EXPECT_EQ(result["result"], "failed");
    EXPECT_EQ(result["left"], false);
    EXPECT_TRUE(result["verified"].get<bool>());
    EXPECT_EQ(r.err.substr(r.err.find("kivo-dfu: ")),
              "kivo-dfu: the update is done and verified, but the device did not leave DFU mode: this system cannot "
              "make the USB reset that starts the new firmware; replug the device to start it\n");
}

// A FIFO given to flash (no writer will come) is refused, never waited on:
// every look at the file reads it as an input file is read.
TEST_F(SimCommands, AFifoGivenAsTheFileIsRefusedWithoutWaiting)
{
#ifdef _WIN32
    GTEST_SKIP() << "no FIFOs in the file system on Windows";
#else
    plug(sim::SimConfig{});
    const std::string fifo = folder.file("firmware.dfu");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should flash wait for a writer, one comes after a while and the test
    // fails instead of hanging.
    std::atomic<bool> finished{false};
    std::atomic<bool> unblocked{false};
    std::thread guard([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!finished.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(10ms);
        if (!finished.load()) {
            unblocked = true;
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
    });
    const Outcome r = run("flash", {fifo});
    finished = true;
    guard.join();
    EXPECT_FALSE(unblocked.load()) << "flash waited for a writer of the FIFO";
    EXPECT_EQ(r.exit, tool::kExitFileRefused) << r.err;
#endif
}

} // namespace
} // namespace kivo::test

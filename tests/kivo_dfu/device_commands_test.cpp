// kivo-dfu list, flash, read and detach through the libusb transport against
// simulated devices behind umockdev's emulated usbfs nodes. The commands run
// in this process with their output captured, so a case can arrange faults,
// take the node's permissions away or press "Ctrl+C" at a chosen request.
// The devices run on a virtual clock; waits here are only bounds.
#include "command_table.h"
#include "file_access.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_context.h"
#include "drive/device.h"
#include "drive/files.h"
#include "sim/umockdev/umockdev_bus.h"
#include "usb/dfu_class.h"
#include "usb/libusb_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace tool = dfutool;

// Base address of the extended devices' alternate 0 in these tests. The cases that name a literal
// address count from it, so moving it means changing strings such as 0x08001234 and 0x080FFFFF in
// the tables as well.
constexpr std::uint32_t kFlashBase = 0x08000000;
// Must stay above the size of kData, because plain devices get the whole of it as their image:
// 40000 bytes go into 65536.
constexpr std::uint32_t kPlainArea = 64 * 1024;
constexpr std::uint8_t kDfuIdle = kivo::usb::dfu::kDfuIdle;
// The tail of a DFU-mode interface's path, as in usb-1-1:1.0# followed by this text. It is defined
// ahead of kStatusCases, which joins it into a path while the file's globals are being
// initialised, so it has to stay above that table.
const std::string kDfuGuid = "{3fe809ab-fb91-4cb5-a643-69670d52366e}";

// The one firmware image nearly all cases flash. The seed is fixed, so every run has the same
// bytes. At 2048 bytes a block it takes 20 blocks, the last one holding 1088 bytes, which means a
// normal flash also covers a short last block.
const std::vector<std::uint8_t> kData = drive::pseudoRandomBytes(40000, 99);

struct Outcome {
    // Stays -1 when the command was not run at all, as in run() when the thread cannot give up its
    // file access override; no case expects that value, so such a run fails its check.
    int exit = -1;
    std::string out;
    std::string err;
};

// Fixture that runs the real command code against simulated devices in one process. Its members
// are public because the lambdas in the case tables are free functions that receive it as
// DeviceCommands& and arrange devices, faults and the input file through it. A usual test plugs
// devices, arranges faults or hooks, calls run() and then inspects both the Outcome and the
// device's memory.
class DeviceCommands : public ::testing::Test {
public:
    // Builds the bus first, then the transport, then installs that transport in the test's
    // context. If the transport cannot be made, the ASSERT leaves at once: gtest then skips the
    // test body but still runs TearDown, which copes with the members that were not set.
    void SetUp() override
    {
        bus = std::make_unique<sim::UmockdevBus>();
        std::string error;
        transport = usb::makeLibusbTransport(&error);
        ASSERT_TRUE(transport) << error;
        transportInstalled.emplace(transport);
        folder.emplace("kivo-dfu-test");
        // The default input behind "FILE": one image for alternate 0 with a single element, kData
        // at the flash base. A case that needs another file assigns the member again in its
        // arrange step.
        file = writeDfu("fw.dfu", {{0, "", {{kFlashBase, kData}}}});
    }

    // Undoes SetUp in reverse, with the hooks first: many of them capture counters that live on
    // the stack of the test body, and those are gone by now, so a request that came during the
    // shutdown must not reach them.
    void TearDown() override
    {
        for (const auto& d : devices)
            d->setRequestHook(nullptr);
        transportInstalled.reset();
        transport.reset();
        bus.reset();
        folder.reset();
    }

    // Writes an addressed .dfu file into the test's folder and returns its path. A second call
    // with the same name replaces the file, which the test that changes the file during
    // programming relies on. Targets are passed on as they stand, so two images for one alternate
    // can be written too. With the default vendor the file is accepted by the simulated 1209:0001
    // device without --force; 0x0483 is not.
    std::string writeDfu(const std::string& name, std::vector<dfu::DfuTarget> targets, std::uint16_t vendor = 0xFFFF)
    {
        dfu::DfuFileModel model;
        model.vendor = vendor;
        model.targets = std::move(targets);
        return drive::writeDfuFile(folder->file(name), model);
    }

    // A device on the emulated bus, never busy (the host waits on the real
    // clock, the device lives on a virtual one).
    std::shared_ptr<sim::SimDevice> plug(bool dfuMode = true, std::uint8_t port = 1, std::uint8_t attributes = 0x0B,
                                         const std::string& serial = "000000000001", sim::DetachQuirks detach = {})
    {
        // The attribute bits are those of the DFU functional descriptor: 1 download, 2 upload, 4
        // manifestation tolerant, 8 detaches by itself. The default 0x0B is therefore 8 + 2 + 1, a
        // device that can be flashed and read back and leaves run-time mode without a bus reset.
        sim::SimConfig config;
        config.serial = serial;
        config.detach = std::move(detach);
        config.dfuMode = dfuMode;
        config.attributes = attributes;
        return plugDevice(config, port);
    }

    // A plain DFU 1.1 device with a 64 KiB application area.
    std::shared_ptr<sim::SimDevice> plugPlain(std::uint8_t attributes)
    {
        // The three attribute values used in the tests each switch off one thing: 0x07 can
        // download, upload and tolerate manifestation; 0x05 lacks upload; 0x03 lacks tolerance and
        // waits for a USB reset after the update.
        return plugDevice(sim::plainDfuConfig(kPlainArea, attributes), 1);
    }

    // Gives any configuration to a simulated device, puts it on the bus and returns once the
    // transport sees it. The configuration's timing is replaced here, so a caller cannot choose
    // its own; layouts, quirks and identity are kept.
    std::shared_ptr<sim::SimDevice> plugDevice(sim::SimConfig config, std::uint8_t port)
    {
        config.timing = sim::SimTiming{};
        // Busy and poll times are zeroed because the host would really sleep through them, while
        // the device's virtual clock does not advance along with that sleep.
        config.timing.reportedWritePoll = config.timing.realWriteBusy = config.timing.reportedErasePoll =
            usb::Micros(0);
        config.timing.eraseBusy.clear();
        // Only a configuration for a plain device carries this part; its own busy times have to be
        // zeroed separately, as the general timing above does not cover them.
        if (config.plain)
            config.plain->firstBlockBusy = config.plain->manifestBusy = config.plain->reportedManifestPoll =
                usb::Micros(0);
        auto device = std::make_shared<sim::SimDevice>(config, clock);
        // Fills the memory with a known value before the host can see the device. The tests that
        // claim nothing was erased or written compare against 0x00, so this value and theirs must
        // stay the same.
        device->fillMemory(0x00);
        bus->plug(device, port);
        // Recorded before the wait, because the wait expects as many interfaces as this list has
        // entries. The list keeps plug order, which deviceHolds() and the tests that index it
        // depend on.
        devices.push_back(device);
        // The ASSERT inside only leaves waitForInterfaces(), so a timeout is recorded as a failure
        // of the test but the device is still returned to the caller.
        waitForInterfaces(devices.size());
        return device;
    }

    // A plain .dfu file: the image and the suffix.
    std::string writePlainDfu(const std::string& name, const std::vector<std::uint8_t>& image)
    {
        dfu::PlainDfuFile plainFile;
        plainFile.image = image;
        const std::string path = folder->file(name);
        drive::writeBytes(path, dfu::writePlainDfu(plainFile));
        return path;
    }

    // Counts the DFU class requests each device gets from now on.
    void countClassRequests()
    {
        // Covers only the devices plugged so far; call it after the last plug. The counter is not
        // reset here, so a test takes it as a total from a single call.
        for (const auto& d : devices)
            d->setRequestHook([this](const usb::ControlSetup& setup, std::uint64_t) {
                // Bits 5 and 6 of the request type tell standard, class and vendor requests apart.
                // 0x21 and 0xA1, the two directions of a DFU request, both give 0x20 and count;
                // 0x80, a standard descriptor read, gives 0 and does not. Listing and identifying
                // a device therefore leaves the counter alone.
                if ((setup.requestType & 0x60) == 0x20)
                    ++classRequests;
            });
    }

    // Polls until the transport reports exactly this number of interfaces, run-time ones included.
    // The final check enumerates once more, so a timeout after 10 s prints the number that was
    // seen instead of a bare failure.
    void waitForInterfaces(std::size_t count)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (transport->enumerateDfuInterfaces().size() != count && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(transport->enumerateDfuInterfaces().size(), count);
    }

    // Runs one command as the program would, with the fixture's transport handed over in place of
    // a new one, and returns exit status and both streams. Nothing is reset between two calls in a
    // test: stop stays set once a hook has set it, and terminal, columns and withoutFileAccess
    // keep their values.
    Outcome run(const std::string& command, const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        tool::CommandIo io{out, err, terminal, stop, columns};
        Outcome result;
        std::vector<std::string> commandLine{command};
        commandLine.insert(commandLine.end(), args.begin(), args.end());
        // Kept as one callable so that the same call can run either here or on the thread below,
        // filling the same result and streams.
        const auto call = [&] {
            result.exit = tool::runCommandLine(commandLine, io, [this](std::string*) { return transport; });
        };
        if (withoutFileAccess) {
            // Capabilities are per thread: only this one loses root's override.
            std::thread([&] {
                // The current context belongs to a thread, so the new thread has to enter the
                // test's context itself; the scope held by the fixture counts only for the thread
                // that runs the test.
                const dfu::ContextScope inTestContext(context);
                // A user other than root is already stopped by the node's mode 0. Root is not, and
                // must first drop the override; if that fails, the command is not run and the exit
                // status stays -1.
                if (geteuid() != 0 || dropFileAccessOverrideOnThisThread())
                    call();
            }).join();
        } else {
            call();
        }
        // Read only after the call has returned or its thread was joined, so no other thread is
        // still writing to the streams.
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // Takes the node's permissions away; false when this environment opens
    // it anyway.
    bool takeAccessAway()
    {
        // Needs a plugged device, since the bus has no node file to name otherwise. It acts on
        // that single node, so the test using it plugs one device.
        const std::string node = bus->deviceNodeFile();
        if (node.empty() || chmod(node.c_str(), 0) != 0)
            return false;
        // Sends every later run() of this test through the thread without the override. Without it
        // a root user would still open the node in spite of mode 0.
        withoutFileAccess = true;
        return true;
    }

    // The fault starts at the first data block, so the erase before it
    // (which touches the same sectors) goes through.
    static void armAtFirstDataBlock(const std::shared_ptr<sim::SimDevice>& device, sim::SimFault fault)
    {
        // The hook owns the fault set through the shared pointer, so it lives as long as the hook
        // does. It watches each request and arms the fault when the first one of the programming
        // phase comes by; a fault added straight to the device would already hit the erase of the
        // same address.
        auto faults = std::make_shared<drive::PhaseFaults>(*device);
        faults->addWhen(drive::Phase::Program, fault);
        device->setRequestHook([faults](const usb::ControlSetup& setup, std::uint64_t) { faults->observe(setup); });
    }

    // Reads the first plugged device from the flash base, bypassing USB. Plain devices keep their
    // image at address 0, so their tests call readMemory() themselves.
    std::vector<std::uint8_t> deviceHolds(std::size_t length)
    {
        return devices.front()->readMemory(kFlashBase, static_cast<std::uint32_t>(length));
    }

    // One virtual clock shared by all devices of a test; it has no tie to the real time the host
    // waits in.
    std::shared_ptr<usb::VirtualClock> clock = std::make_shared<usb::VirtualClock>();
    std::unique_ptr<sim::UmockdevBus> bus;
    // Each test is a fresh program run: its own handles, caches, quirks
    // memory, polling rule and transport, current on this thread for the test's life.
    dfu::Context context;
    // Must be declared after context: members are built in this order and destroyed in the reverse
    // one, so the scope ends while the context it refers to still exists.
    dfu::ContextScope contextScope{context};
    std::shared_ptr<usb::Transport> transport;
    // Optional because it can be installed only in SetUp, once the transport exists, and has to be
    // removed in TearDown before the transport is dropped.
    std::optional<dfu::ScopedTransport> transportInstalled;
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    std::optional<drive::TempFolder> folder;
    // Path of the input file. The tables write "FILE" in its place, and the tests look it up after
    // the arrange step, so an arrange lambda can point it elsewhere.
    std::string file;
    // What Ctrl+C would set. run() passes it to the command by reference, so a request hook can
    // raise it in the middle of a transfer.
    std::atomic<bool> stop{false};
    std::atomic<int> classRequests{0};
    bool withoutFileAccess = false;
    bool terminal = false; // standard error as a terminal of `columns`
    unsigned columns = 80;
};

// ---- the exit statuses and their one line ----

struct StatusCase {
    // Becomes the last part of the gtest name, so it has to be unique within the table and made of
    // letters, digits or underscores. The same holds for the name field of the other case tables.
    const char* name;
    std::function<void(DeviceCommands&)> arrange;
    std::string command;
    std::vector<std::string> args; // "FILE" stands for the test's .dfu file, "OUT" for an output file
    int exit;
    // Matched as a piece of the text, not as the whole. An empty string is found in any text, so
    // "" checks nothing by itself; for a successful run the count of messages does that.
    const char* errLine; // expected in standard error ("" for none)
    const char* outLine; // expected in standard output ("" for nothing)
};

class ExitStatus : public DeviceCommands, public ::testing::WithParamInterface<StatusCase> {};

// Plays one row: arrange the devices, put real paths in the arguments, run, then check the status,
// the piece of each stream and that a failure is reported in one message, not several.
TEST_P(ExitStatus, GivesItsOneLine)
{
    const StatusCase& c = GetParam();
    // Has to come before the arguments are filled in, because some rows replace t.file here and
    // "FILE" must then stand for the new path.
    c.arrange(*this);
    std::vector<std::string> args = c.args;
    // Only an argument that is exactly FILE or OUT is replaced, so a placeholder glued to an
    // option, as in --x=FILE, would go to the command as it is.
    for (std::string& a : args) {
        if (a == "FILE")
            a = file;
        else if (a == "OUT")
            a = folder->file("out.bin");
    }
    const Outcome r = run(c.command, args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.errLine), std::string::npos) << r.err;
    // Progress lines may come first; the message is one line of its own.
    std::size_t messages = 0;
    // The colon and space make this the prefix of a message. Hints that quote a command, such as
    // `kivo-dfu detach`, have no colon there and are not counted.
    for (std::size_t at = r.err.find("kivo-dfu: "); at != std::string::npos; at = r.err.find("kivo-dfu: ", at + 1))
        ++messages;
    // Success must print none, and any other status one. A command that reported the same failure
    // at two levels would give 2 here.
    EXPECT_EQ(messages, c.exit == 0 ? 0u : 1u) << r.err;
    // With no line expected, standard output is still checked: a failed run must not print an "ok"
    // line.
    if (*c.outLine)
        EXPECT_NE(r.out.find(c.outLine), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out.find("ok"), std::string::npos) << r.out;
}

// The plain arrange steps shared by many rows. They only run inside a test, when the fixture
// exists, although the table holding them is built at program start.
const auto dfuDevice = [](DeviceCommands& t) { t.plug(); };
// Plain devices given a plain file of the test data.
const auto plainTolerant = [](DeviceCommands& t) {
    t.plugPlain(0x07);
    t.file = t.writePlainDfu("plain.dfu", kData);
};
// Like the one above but without bit 4 of the attributes, so the device answers nothing after
// manifestation until it is reset and a read-back is impossible.
const auto plainNotTolerant = [](DeviceCommands& t) {
    t.plugPlain(0x03);
    t.file = t.writePlainDfu("plain.dfu", kData);
};

// The rows pin down what each exit status means: 0 done, 1 the device failed or could not be used,
// 2 a wrong command line, 3 no device that fits the job, 4 a file, range or output refused, 5 a
// read-back that differs. Scripts can branch on these numbers, so a row whose status changes is a
// change for users. Stopping, status 130, is covered by tests of its own further down.
const StatusCase kStatusCases[] = {
    {"FlashVerified", dfuDevice, "flash", {"FILE"}, 0, "", "ok: 40000 bytes programmed and verified"},
    {"FlashWithoutVerify",
     dfuDevice,
     "flash",
     {"FILE", "--no-verify"},
     0,
     "",
     "ok: 40000 bytes programmed (not verified)"},
    {"CorruptedByte",
     [](DeviceCommands& t) {
         // The device accepts all the blocks and stores one byte wrongly, so only the read-back
         // can find it. Base 0x08000000 plus 0x1234 gives the address the message must name,
         // 0x08001234.
         t.plug()->addFault({sim::SimFault::Kind::CorruptByte, 0, kFlashBase + 0x1234});
     },
     "flash",
     {"FILE"},
     5,
     "verify failed: the device differs from the file at 0x08001234",
     ""},
    {"UnplugMidProgramming",
     [](DeviceCommands& t) {
         // 0x4000 is 16384, a block boundary after eight blocks of 2048 bytes, so part of the
         // image is in the device when it goes away and the message must say so.
         t.armAtFirstDataBlock(t.plug(), {sim::SimFault::Kind::UnplugAtAddress, 0, kFlashBase + 0x4000});
     },
     "flash",
     {"FILE"},
     1,
     "the device went away while programming; the device is partly written",
     ""},
    {"WriteError",
     [](DeviceCommands& t) {
         // The last value is the status the device reports; 0x03 is errWRITE in the DFU standard.
         // 0x4800 starts the tenth block, and the message must name that block's address.
         t.armAtFirstDataBlock(t.plug(), {sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 0x4800, 0x03});
     },
     "flash",
     {"FILE"},
     1,
     "(device-status, errWRITE, dfuERROR) at 0x08004800",
     ""},
    // Nothing reached the device, so nothing of it is written.
    {"HeldByAnotherProgram",
     [](DeviceCommands& t) { t.plug()->setClaimedByAnotherProgram(true); },
     "flash",
     {"FILE"},
     1,
     "kivo-dfu: another program is using the device; close that program first; nothing was written\n",
     ""},
    {"NoDevice", [](DeviceCommands&) {}, "flash", {"FILE"}, 3, "no DFU-mode device attached", ""},
    {"OnlyRunTimeDevice",
     [](DeviceCommands& t) { t.plug(false); },
     "flash",
     {"FILE"},
     3,
     "a device in run-time mode is: `kivo-dfu detach` switches it to DFU mode",
     ""},
    {"SeveralDevices",
     [](DeviceCommands& t) {
         // Both devices have the default serial number, so with neither --device nor --serial
         // given there is nothing to choose by and the command must refuse.
         t.plug(true, 1);
         t.plug(true, 2);
     },
     "read",
     {"OUT", "--address", "0x08000000", "--length", "16"},
     3,
     "2 DFU-mode devices attached; choose one with --device PATH",
     ""},
    {"UnknownPath", dfuDevice, "flash", {"FILE", "--device", "usb-1-9:1.0#" + kDfuGuid}, 3, "no DFU interface at", ""},
    {"InvalidFile",
     [](DeviceCommands& t) {
         t.plug();
         std::ifstream in(t.file, std::ios::binary);
         // Reads the whole valid file first and writes it back with a single bit changed, so the
         // checksum is the only thing that can give it away.
         std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
         bytes[20] ^= 1; // the CRC no longer matches
         drive::writeBytes(t.file, bytes);
     },
     "flash",
     {"FILE"},
     4,
     "not a valid .dfu file",
     ""},
    {"NoImageForAlternate", dfuDevice, "flash", {"FILE", "--alt", "1"}, 4, "holds no image for alternate 1", ""},
    {"OutsideMemory",
     [](DeviceCommands& t) {
         // The image starts at 0x080FFFF0, where 16 bytes of memory remain up to 0x080FFFFF. The
         // start address is valid and the end is not, so a check of the start alone would let it
         // through.
         t.plug();
         t.file = t.writeDfu("far.dfu", {{0, "", {{kFlashBase + 0xFFFF0, kData}}}});
     },
     "flash",
     {"FILE"},
     4,
     "data outside the device's writable memory",
     ""},
    {"AnotherDevicesFile",
     [](DeviceCommands& t) {
         // Only the vendor is set; the product stays open and is shown as ffff in the message. The
         // device is 1209:0001, so the vendor alone makes the file a foreign one.
         t.plug();
         t.file = t.writeDfu("other.dfu", {{0, "", {{kFlashBase, kData}}}}, 0x0483);
     },
     "flash",
     {"FILE"},
     4,
     "is made for device 0483:ffff, not this 1209:0001; --force flashes it anyway",
     ""},
    {"AnotherDevicesFileForced",
     [](DeviceCommands& t) {
         t.plug();
         t.file = t.writeDfu("other.dfu", {{0, "", {{kFlashBase, kData}}}}, 0x0483);
     },
     "flash",
     {"FILE", "--force"},
     0,
     "",
     "ok: 40000 bytes programmed and verified"},
    {"ReadOutsideMemory",
     dfuDevice,
     "read",
     {"OUT", "--address", "0x080FFFF0", "--length", "0x20"},
     4,
     "lies outside the readable memory of alternate 0",
     ""},
    {"UsageNoFile", dfuDevice, "flash", {}, 2, "flash needs FILE.dfu", ""},
    {"UsageBadNumber",
     dfuDevice,
     "read",
     {"OUT", "--address", "0x1G", "--length", "4"},
     2,
     "--address needs a number",
     ""},
    {"UsageMissingLength",
     dfuDevice,
     "read",
     {"OUT", "--address", "0"},
     2,
     "read needs --address ADDR and --length LEN",
     ""},
    {"DetachWithoutRunTimeDevice", dfuDevice, "detach", {}, 3, "no run-time device attached", ""},
    // Every refusal names what to fix.
    {"OutsideMemoryNamesAddressAndRange",
     [](DeviceCommands& t) {
         // The same file as in OutsideMemory; this row checks the second half of the message,
         // which names the first byte that does not fit, 0x08100000, and the range that would.
         t.plug();
         t.file = t.writeDfu("far.dfu", {{0, "", {{kFlashBase + 0xFFFF0, kData}}}});
     },
     "flash",
     {"FILE"},
     4,
     "memory (or not readable for the read-back) at 0x08100000; the memory is 0x08000000..0x080FFFFF",
     ""},
    {"ReadOutsideMemoryNamesAddressAndRange",
     dfuDevice,
     "read",
     {"OUT", "--address", "0x080FFFF0", "--length", "0x20"},
     4,
     "alternate 0 at 0x08100000; the memory is 0x08000000..0x080FFFFF",
     ""},
    {"FlashAlternateTheDeviceLacks",
     [](DeviceCommands& t) {
         // The file does hold an image for alternate 2, so the check of the file passes and the
         // refusal must come from comparing with the device, which has alternate 0 only.
         t.plug();
         t.file = t.writeDfu("alt2.dfu", {{2, "", {{kFlashBase, kData}}}});
     },
     "flash",
     {"FILE", "--alt", "2"},
     4,
     "the device has no alternate setting 2; it has 0..0",
     ""},
    {"PlainFlashAlternateTheDeviceLacks",
     plainTolerant,
     "flash",
     {"FILE", "--alt", "1"},
     4,
     "the device has no alternate setting 1; it has 0..0",
     ""},
    // A range running past 4 GiB leaves the memory at the end of the address space.
    {"ReadPastTheEndOfTheAddressSpace",
     [](DeviceCommands& t) {
         // One sector of 4 KiB at the top of the 32-bit space. 0xFFFFFFF0 + 0x20 is 0x100000010;
         // summed in 32 bits it would wrap to 0x10 and look like a small valid range. The expected
         // address 0x100000000 shows that the sum must be made in a wider type.
         sim::SimConfig config;
         config.layouts = {"@Top Flash  /0xFFFFF000/01*004Kg"};
         t.plugDevice(config, 1);
     },
     "read",
     {"OUT", "--address", "0xFFFFFFF0", "--length", "0x20"},
     4,
     "0xFFFFFFF0 + 32 bytes lies outside the readable memory of alternate 0 at 0x100000000; the memory is "
     "0xFFFFF000..0xFFFFFFFF",
     ""},
    {"ReadAlternateTheDeviceLacks",
     dfuDevice,
     "read",
     {"OUT", "--address", "0x08000000", "--length", "16", "--alt", "2"},
     4,
     "the device has no alternate setting 2; it has 0..0",
     ""},
    {"ReadIntoAMissingFolder",
     dfuDevice,
     "read",
     {"/nonexistent-kivo/dir/x.bin", "--address", "0x08000000", "--length", "16"},
     4,
     "/nonexistent-kivo/dir/x.bin: cannot be created (No such file or directory); nothing was read",
     ""},
    {"FlashABinFile",
     [](DeviceCommands& t) {
         // Raw firmware bytes with neither prefix nor suffix. The refusal has to include the make
         // command that turns them into a file this device takes.
         t.plug();
         t.file = t.folder->file("app.bin");
         drive::writeBytes(t.file, kData);
     },
     "flash",
     {"FILE"},
     4,
     "app.bin is no .dfu file; make one with `kivo-dfu make OUT.dfu --alt 0 ",
     ""},
    {"FlashASuffixOnlyFile",
     [](DeviceCommands& t) {
         // A proper DFU file, but one for a plain device: it has the suffix and no addresses, so
         // an extended device could not be told where the data goes.
         t.plug();
         t.file = t.writePlainDfu("plain.dfu", kData);
     },
     "flash",
     {"FILE"},
     4,
     "is a DFU file with a suffix only, without the memory addresses this tool needs; make one",
     ""},
    // The usual conventions of a command line.
    {"commandHelp", [](DeviceCommands&) {}, "flash", {"--help"}, 0, "", "kivo-dfu flash FILE.dfu [--device PATH]"},
    {"OptionsWithEquals",
     dfuDevice,
     "read",
     {"OUT", "--address=0x08000000", "--length=16"},
     0,
     "",
     "ok: 16 bytes read"},
    {"OperandsAfterDoubleDash", dfuDevice, "flash", {"--no-verify", "--", "FILE"}, 0, "", "ok: 40000 bytes programmed"},
    {"FlagGivenAValue", dfuDevice, "flash", {"FILE", "--force=yes"}, 2, "--force takes no value", ""},
    {"UnknownShortOption", dfuDevice, "flash", {"FILE", "-v"}, 2, "unknown option -v", ""},
    {"StandardOutputWithJson",
     dfuDevice,
     "read",
     {"-", "--address", "0x08000000", "--length", "16", "--json"},
     2,
     "read - writes the data to standard output, where --json would print its result too",
     ""},
    {"WaitTooLong",
     dfuDevice,
     "flash",
     {"FILE", "--wait", "604801"},
     2,
     "--wait takes at most 604800 seconds (7 days)",
     ""},
    {"WaitForNoDevice", [](DeviceCommands&) {}, "flash", {"FILE", "--wait", "1"}, 3, "no DFU-mode device attached", ""},
    {"ReadWithoutAddressOnAnExtendedDevice",
     dfuDevice,
     "read",
     {"OUT", "--length", "16"},
     2,
     "read needs --address ADDR and --length LEN",
     ""},
    // Plain DFU 1.1 devices: verify needs a manifestation tolerant device that can upload.
    {"PlainFlashVerified", plainTolerant, "flash", {"FILE"}, 0, "", "ok: 40000 bytes programmed and verified"},
    {"PlainFlashNotTolerant",
     plainNotTolerant,
     "flash",
     {"FILE"},
     3,
     "the device is not manifestation tolerant: after the update it waits for a USB reset and answers nothing more, "
     "so it cannot be verified; --no-verify flashes it without the read-back",
     ""},
    {"PlainFlashWithoutUpload",
     [](DeviceCommands& t) {
         // 0x05 is download plus manifestation tolerance. As the device is tolerant, the missing
         // upload is the only reason left for refusing to verify, and the message must name that
         // one.
         t.plugPlain(0x05);
         t.file = t.writePlainDfu("plain.dfu", kData);
     },
     "flash",
     {"FILE"},
     3,
     "the device cannot upload, so it cannot be verified; --no-verify flashes it without the read-back",
     ""},
    {"PlainFlashNotTolerantWithoutVerify",
     plainNotTolerant,
     "flash",
     {"FILE", "--no-verify"},
     0,
     "note: the device waits for a USB reset to start the new firmware: replug it, or flash with --leave",
     "ok: 40000 bytes programmed (not verified)"},
    {"PlainReadFromTheStart", plainTolerant, "read", {"OUT", "--length", "1000"}, 0, "", "ok: 1000 bytes read"},
    {"PlainReadWithAnAddress",
     plainTolerant,
     "read",
     {"OUT", "--address", "0", "--length", "4"},
     2,
     "--address is not for a plain DFU 1.1 device, which reads from the start: give --length LEN alone",
     ""},
    {"PlainReadWithoutUpload",
     [](DeviceCommands& t) { t.plugPlain(0x05); },
     "read",
     {"OUT", "--length", "4"},
     3,
     "the device does not allow uploads",
     ""},
    {"PlainFlashOfABinFile",
     [](DeviceCommands& t) {
         // The same raw file as for the extended device, but here the hint must offer make
         // --plain, since this device knows no addresses.
         t.plugPlain(0x07);
         t.file = t.folder->file("app.bin");
         drive::writeBytes(t.file, kData);
     },
     "flash",
     {"FILE"},
     4,
     "(for a plain DFU 1.1 device: `kivo-dfu make --plain OUT.dfu ",
     ""},
};
// The name generator puts the row's name in the test's name in place of an index, so one row can
// be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the commands do ----

TEST_F(DeviceCommands, FlashLeavesTheFileInTheDeviceByteForByte)
{
    // The complete successful run: the memory is compared directly in the simulated device, so a
    // read-back that wrongly reported success would not hide a bad write.
    plug();
    const Outcome r = run("flash", {file, "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(deviceHolds(kData.size()), kData);
    const json result = json::parse(r.out);
    // The JSON type used here keeps the order of the keys as written, so this list checks the
    // order as well as the set. Programs that read the result may depend on it, so a new field
    // belongs at the end.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items())
        keys.push_back(key);
    // The first form's fields in their order, then those added behind them.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "phase", "bytes", "seconds", "verified", "device", "failure",
                                              "reason", "message", "mismatchAddress", "left"}));
    EXPECT_EQ(result["left"], false);
    EXPECT_EQ(result["result"], "ok");
    // The phase is the last one that ran; with --no-verify it would be "program".
    EXPECT_EQ(result["phase"], "verify");
    EXPECT_EQ(result["bytes"], kData.size());
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["device"]["path"], "usb-1-1:1.0#" + kDfuGuid);
    EXPECT_TRUE(result["failure"].is_null());
    EXPECT_TRUE(result["reason"].is_null());
    EXPECT_TRUE(result["message"].is_null());
    // Without a terminal: one line per finished phase.
    EXPECT_NE(r.err.find("erase: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("program: 40000 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("verify: 40000 bytes"), std::string::npos) << r.err;
}

TEST_F(DeviceCommands, FailureInJsonNamesKindStatusStateAndAddress)
{
    // The address is 0x08004800, where the tenth block starts. The JSON must carry the device's
    // own status and state together with that address, and it goes to standard output even though
    // the command fails.
    armAtFirstDataBlock(plug(), {sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 0x4800, 0x03});
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 1);
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "failed");
    EXPECT_EQ(result["phase"], "program");
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["failure"], (json{{"kind", "device-status"},
                                       {"status", "errWRITE"},
                                       {"state", "dfuERROR"},
                                       {"address", kFlashBase + 0x4800}}));
}

TEST_F(DeviceCommands, JsonHasItsObjectAlsoWithoutADevice)
{
    // No device is plugged. A program that parses the output must still find an object: fields
    // that cannot be known yet are null, not missing.
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 3);
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "refused");
    EXPECT_TRUE(result["device"].is_null());
    EXPECT_TRUE(result["phase"].is_null());
}

TEST_F(DeviceCommands, CtrlCStopsCleanlyAndSaysTheDeviceIsPartlyWritten)
{
    auto device = plug();
    int dataBlocks = 0;
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        // Counts the requests that start a data block and sets the stop flag while the fifth is
        // being sent, so the command learns of it with a block under way.
        if (drive::beginsPhase(drive::Phase::Program, setup) && ++dataBlocks == 5)
            stop.store(true);
    });
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 130);
    EXPECT_NE(r.err.find("stopped while programming: the device is partly written and stays in DFU mode"),
              std::string::npos)
        << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "stopped");
    // The device must be back in dfuIDLE, not left in the middle of a download, so that a new
    // flash can begin without replugging it.
    EXPECT_EQ(device->state(), kDfuIdle);
    // Guards the premise: if the stop had come too late, the whole image would be there and the
    // checks below would prove nothing about a partial write.
    EXPECT_NE(deviceHolds(kData.size()), kData);
    // bytes is what the device confirmed: exactly the blocks it finished,
    // and they hold the image.
    const std::size_t confirmed = result["bytes"].get<std::size_t>();
    EXPECT_GT(confirmed, 0u);
    EXPECT_LT(confirmed, kData.size());
    EXPECT_EQ(deviceHolds(confirmed), std::vector<std::uint8_t>(kData.begin(), kData.begin() + confirmed));
    // The other side of the previous check: one byte more must differ, so the number is not too
    // small either. Together the two pin the reported count to the exact end of the written data.
    EXPECT_NE(deviceHolds(confirmed + 1), std::vector<std::uint8_t>(kData.begin(), kData.begin() + confirmed + 1));
}

TEST_F(DeviceCommands, ReadWritesWhatTheDeviceHolds)
{
    auto device = plug();
    // Written without verify because this test reads the data back itself through the command
    // under test.
    ASSERT_EQ(run("flash", {file, "--no-verify"}).exit, 0);
    const std::string out = folder->file("read.bin");
    // The start is 256 bytes into the image and the length is no multiple of the block size: 30000
    // is 14 blocks of 2048 and 1328 bytes more. An error in the first address or in the short last
    // block would shift or cut the file.
    const Outcome r = run("read", {out, "--address", "0x08000100", "--length", "30000", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(kData.begin() + 0x100, kData.begin() + 0x100 + 30000));
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "ok");
    EXPECT_EQ(result["phase"], "read");
    EXPECT_EQ(result["bytes"], 30000);
}

TEST_F(DeviceCommands, FailedReadLeavesNoFile)
{
    // The device goes away 0x2000 bytes into a read of 0x4000, so half of the data has already
    // arrived when the read fails and could have been left behind in a file.
    plug()->addFault({sim::SimFault::Kind::UnplugAtAddress, 0, kFlashBase + 0x2000});
    const std::string out = folder->file("read.bin");
    const Outcome r = run("read", {out, "--address", "0x08000000", "--length", "0x4000"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    // The folder held fw.dfu alone before the run, so a count of 1 covers both the output and any
    // temporary file, whatever name that might have.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder->path()), std::filesystem::directory_iterator()),
              1)
        << "only the .dfu file: no temporary file is left";
}

// An interrupted or failing read leaves the folder as it was: no new file,
// and an output that was there keeps its bytes. Stopping at the last block
// may also come after the read, while the file is written.
struct ReadEndCase {
    const char* name;
    // Left empty for a row that ends by a fault instead. A row sets one of this and the next
    // field.
    std::optional<int> stopAtBlock; // Ctrl+C at this data block coming up
    std::optional<sim::SimFault> fault;
    int exit;
};

class ReadEnd : public DeviceCommands, public ::testing::WithParamInterface<ReadEndCase> {};

// The output exists beforehand with bytes of its own, so the test also catches a command that
// empties or removes it first and fails later.
TEST_P(ReadEnd, LeavesTheFolderAsItWas)
{
    const ReadEndCase& c = GetParam();
    auto device = plug();
    if (c.fault)
        device->addFault(*c.fault);
    int blocks = 0;
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        // An empty optional compares unequal to any number, so rows without a stop block leave the
        // flag alone and need no branch of their own.
        if (drive::beginsPhase(drive::Phase::ReadBack, setup) && ++blocks == c.stopAtBlock)
            stop.store(true);
    });
    const std::string out = folder->file("read.bin");
    // Three bytes that the device's memory, filled with 0x00, cannot produce, so old and new
    // content are easy to tell apart.
    const std::vector<std::uint8_t> before{'o', 'l', 'd'};
    drive::writeBytes(out, before);

    const Outcome r = run("read", {out, "--address", "0x08000000", "--length", "0x4000"});

    EXPECT_EQ(r.exit, c.exit) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder->path()))
        names.push_back(entry.path().filename().string());
    // Directory entries come in no fixed order, so they are sorted before being compared with the
    // list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fw.dfu", "read.bin"}));
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
}

// A read of 0x4000 bytes takes eight blocks of 2048. Block 2 therefore stops in the middle, block
// 8 stops at the last request, and the unplug at 0x2000 hits the fifth block. If the length in the
// test changes, the 8 must change with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEnd,
    ::testing::Values(ReadEndCase{"StoppedMidRead", 2, std::nullopt, 130},
                      ReadEndCase{"StoppedAtTheLastBlock", 8, std::nullopt, 130},
                      ReadEndCase{"DeviceGoneMidRead", std::nullopt,
                                  sim::SimFault{sim::SimFault::Kind::UnplugAtAddress, 0, kFlashBase + 0x2000}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// flash reads its file once: rewritten while programming runs (here with
// only its first element), the file does not become what the read-back is
// checked against, so the wrong byte the device stored in the element the
// new file no longer holds is found.
TEST_F(DeviceCommands, FlashVerifiesWhatItProgrammedThoughTheFileChanged)
{
    // The second element is at 0x08020000, well apart from the first. The fault sits 100 bytes
    // into it, and 100 is 0x64, hence the 0x08020064 in the expected message.
    const std::uint32_t secondAddress = kFlashBase + 0x20000;
    const std::vector<std::uint8_t> second = drive::pseudoRandomBytes(3000, 7);
    file = writeDfu("two.dfu", {{0, "", {{kFlashBase, kData}, {secondAddress, second}}}});
    auto device = plug();
    device->addFault({sim::SimFault::Kind::CorruptByte, 0, secondAddress + 100});
    bool rewritten = false;
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        // The flag makes this happen once, at the first data block: by then the command has read
        // the file, and programming still has most of its work ahead.
        if (!rewritten && drive::beginsPhase(drive::Phase::Program, setup)) {
            rewritten = true;
            writeDfu("two.dfu", {{0, "", {{kFlashBase, kData}}}});
        }
    });

    const Outcome r = run("flash", {file, "--json"});

    // Without this check the test could pass for the wrong reason, since a file left unchanged
    // would show the same mismatch.
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(r.exit, 5) << r.err;
    // Had the command read the file again for the comparison, the second element would no longer
    // be in it, the bad byte would go unnoticed and the result would be "ok".
    EXPECT_EQ(json::parse(r.out)["result"], "verify-mismatch");
    EXPECT_NE(r.err.find("the device differs from the file at 0x08020064"), std::string::npos) << r.err;
}

// What flash, make and info do with each kind of file: only the first
// image of an alternate ever reaches a device, so a second one is refused
// by flash before anything is erased, never written by make, and warned of
// by info.
struct FileKindCase {
    const char* name;
    // The same number twice means two images for that alternate, which is the case under test.
    std::vector<std::uint8_t> alternates; // one image each, in this order
    int flashExit;
    // Looked up in standard output when flashExit is 0 and in standard error otherwise, so the
    // text of a row must suit the status beside it.
    const char* flashLine; // in standard error, or standard output when it succeeds
    int makeExit;
    const char* makeLine; // in standard error ("" for none)
    bool infoWarns;
};

// Adds a way to start the built program itself. make and info go through it, while flash stays in
// process because it needs the fixture's transport and simulated device.
class FileKinds : public DeviceCommands, public ::testing::WithParamInterface<FileKindCase> {
public:
    // kivo-dfu itself (make and info run no device code), its exit status
    // and both streams.
    Outcome runProgram(const std::vector<std::string>& args)
    {
        // Builds a shell command with each argument in single quotes. Spaces and most special
        // characters pass unchanged, but an argument must not contain a single quote itself.
        std::string command = KIVO_DFU_TOOL;
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        const std::string out = folder->file("program.out"), err = folder->file("program.err");
        const int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
        Outcome result;
        // A program ended by a signal has no exit status; it is turned into -1, which matches no
        // expected status, so a crash shows as a failure.
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readText(out);
        result.err = readText(err);
        // Removed once read, so the two capture files do not stay in the test's folder.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return result;
    }

    static std::string readText(const std::string& path)
    {
        // Read in binary so that the text is compared byte for byte; a file that cannot be opened
        // gives an empty string.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_P(FileKinds, FlashMakeAndInfo)
{
    const FileKindCase& c = GetParam();
    const std::string input = folder->file("firmware.bin");
    drive::writeBytes(input, kData);
    std::vector<std::string> makeArgs{"make", folder->file("made.dfu")};
    std::vector<dfu::DfuTarget> targets;
    for (std::uint8_t alternate : c.alternates) {
        // Raw binaries have no address of their own, so the input is written as PATH@ADDRESS.
        // Every image uses the same file and address; only the alternate differs between them.
        makeArgs.insert(makeArgs.end(), {"--alt", std::to_string(alternate), input + "@0x08000000"});
        // The same images are also collected for writeDfu(), which writes them without checking.
        // That is how flash and info get a file with a doubled alternate, one that make refuses to
        // produce.
        targets.push_back({alternate, "", {{kFlashBase, kData}}});
    }
    const Outcome made = runProgram(makeArgs);
    EXPECT_EQ(made.exit, c.makeExit) << made.err;
    EXPECT_NE(made.err.find(c.makeLine), std::string::npos) << made.err;
    // A refused make must leave no file behind, and a successful one must have written it.
    EXPECT_EQ(std::filesystem::exists(folder->file("made.dfu")), c.makeExit == 0);

    file = writeDfu("kind.dfu", targets);
    const Outcome shown = runProgram({"info", file});
    EXPECT_EQ(shown.exit, 0) << shown.err;
    // Compares two truth values, so a row without a doubled alternate also proves that info gives
    // no such warning there.
    EXPECT_EQ(shown.err.find("warning: " + file + " holds 2 images for alternate 0") != std::string::npos, c.infoWarns)
        << shown.err;

    plug();
    const Outcome flashed = run("flash", {file, "--json"});
    EXPECT_EQ(flashed.exit, c.flashExit) << flashed.err;
    EXPECT_NE((c.flashExit == 0 ? flashed.out : flashed.err).find(c.flashLine), std::string::npos) << flashed.err;
    if (c.flashExit != 0) {
        // Only the first line of the output is parsed, as the result object is printed on a line
        // of its own.
        EXPECT_EQ(json::parse(flashed.out.substr(0, flashed.out.find('\n')))["result"], "refused");
        // 0x00 is what plugDevice() filled the memory with, so equality here means that the
        // refusal came before the first erase and not only before the first write.
        EXPECT_EQ(deviceHolds(kData.size()), std::vector<std::uint8_t>(kData.size(), 0x00)) << "nothing is erased";
    }
}

// The last row holds an image for alternate 1, which the device does not have, and still succeeds:
// without --alt the file's image for alternate 0 is the one flashed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FileKinds,
    ::testing::Values(
        FileKindCase{"OneImage", {0}, 0, "\"result\":\"ok\"", 0, "", false},
        FileKindCase{
            "TwoImagesForAlternateZero", {0, 0}, 4, "holds 2 images for alternate 0", 2, "--alt 0 given twice", true},
        FileKindCase{"ImagesForAlternatesZeroAndOne", {0, 1}, 0, "\"result\":\"ok\"", 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceCommands, ListShowsBothModesAsTextAndJson)
{
    // Port numbers become part of the path: port 1 gives usb-1-1 and port 2 gives usb-1-2. The
    // listing is checked in that order.
    plug(true, 1);
    plug(false, 2);
    const Outcome text = run("list", {});
    ASSERT_EQ(text.exit, 0);
    EXPECT_NE(text.out.find("usb-1-1:1.0#" + kDfuGuid + "  dfu  1209:0001"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("name \"KIVO100\""), std::string::npos) << text.out;
    // A run-time interface has another GUID in its path than one in DFU mode, so a path taken from
    // the list also tells the mode.
    EXPECT_NE(text.out.find("usb-1-2:1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}  runtime"), std::string::npos)
        << text.out;
    // One line for each interface and no heading, so scripts can read the text form line by line.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2);

    const Outcome r = run("list", {"--json"});
    ASSERT_EQ(r.exit, 0);
    const json list = json::parse(r.out);
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[0].items())
        keys.push_back(key);
    // As with the flash result, the order of the keys is part of the check; fields added later
    // belong at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "mode", "vendor", "product", "bcdDevice", "serial", "name",
                                              "dfuVersion", "transferSize", "attributes", "alternates", "access",
                                              "protocol"}));
    EXPECT_EQ(list[0]["mode"], "dfu");
    EXPECT_EQ(list[0]["vendor"], 0x1209);
    EXPECT_EQ(list[0]["name"], "KIVO100");
    // The version is the binary coded number of the DFU descriptor, so 0x011A stands for 1.1a, the
    // one that "protocol" names in words.
    EXPECT_EQ(list[0]["dfuVersion"], 0x011A);
    // The four flags are the bits of 0x0B: 1, 2 and 8 are set, and 4, manifestation tolerance, is
    // not.
    EXPECT_EQ(list[0]["attributes"],
              (json{{"download", true}, {"upload", true}, {"manifestationTolerant", false}, {"willDetach", true}}));
    EXPECT_EQ(list[0]["alternates"][0]["alt"], 0);
    EXPECT_EQ(list[0]["protocol"], "1.1a");
    EXPECT_EQ(list[1]["mode"], "runtime");
    // The run-time interface keeps all its keys: the name is null and the list of alternates is
    // empty, so a reader needs no special case for it.
    EXPECT_TRUE(list[1]["name"].is_null());
    EXPECT_TRUE(list[1]["alternates"].empty());
}

TEST_F(DeviceCommands, DeviceWithoutAccessIsListedAndRefused)
{
    plug();
    // Must follow the plug, which creates the node whose permissions are removed.
    if (!takeAccessAway())
        GTEST_SKIP() << "the node's permissions cannot be taken away here";
    const Outcome listed = run("list", {"--json"});
    const json list = json::parse(listed.out);
    ASSERT_EQ(list.size(), 1u);
    // Some environments open the node whatever its mode says. The listing is asked for the effect,
    // and where access is still possible the test is skipped because its premise does not hold.
    if (list[0]["access"] == true)
        GTEST_SKIP() << "this environment opens a node without permissions";
    // Identity is read by opening the device, so without access it is null while the device itself
    // still appears in the list.
    EXPECT_TRUE(list[0]["vendor"].is_null());
    EXPECT_TRUE(list[0]["name"].is_null());
    const Outcome r = run("flash", {file});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("may not open it; install the udev rule shipped with the program (70-kivo-dfu.rules)"),
              std::string::npos)
        << r.err;
}

// detach judges by what comes back at the device's place on the bus, not by
// what DETACH or the reset returned; the serial number does not have to
// come back.
struct DetachCase {
    const char* name;
    std::uint8_t attributes; // bit 3: the device detaches by itself; else it waits for the reset
    // How the simulated device misbehaves: what it answers to DETACH, whether the reset makes it
    // leave the bus, whether and when it comes back, and with which serial number.
    sim::DetachQuirks quirks;
    std::vector<std::string> args;
    int exit;
    const char* errLine; // the one line on standard error ("" for none)
};

class Detach : public DeviceCommands, public ::testing::WithParamInterface<DetachCase> {};

// One quirk set on the defaults.
sim::DetachQuirks withQuirk(void (*set)(sim::DetachQuirks&))
{
    // Starts from a default set and changes one thing, so each row shows just its deviation. The
    // parameter is a plain function pointer, which a lambda converts to only if it captures
    // nothing.
    sim::DetachQuirks quirks;
    set(quirks);
    return quirks;
}

// The run is judged by three things outside the answer to DETACH: the path printed on standard
// output, the mode the device is in afterwards, and whether it can then be flashed at that path.
TEST_P(Detach, JudgesByWhatComesBackAtTheSamePlace)
{
    const DetachCase& c = GetParam();
    // Starts in run-time mode at port 3, which is why the expected texts all say usb-1-3. The port
    // is the only thing that identifies the device across the switch, as its serial number may
    // change.
    plug(false, 3, c.attributes, "000000000001", c.quirks);
    const Outcome r = run("detach", c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    // The device is named before DETACH is sent.
    const std::string switching =
        "switching usb-1-3 (\"KIVO DFU device\", 1209:0001, serial \"000000000001\") to DFU mode\n";
    if (c.exit != 0) {
        // Compared as a whole, not searched: the announcement and one message make up all of
        // standard error, and standard output stays empty so that a script does not mistake
        // anything for a path.
        EXPECT_EQ(r.err, switching + "kivo-dfu: " + c.errLine + "\n");
        EXPECT_EQ(r.out, "");
        return;
    }
    EXPECT_EQ(r.err, switching);
    EXPECT_EQ(r.out, "usb-1-3:1.0#" + kDfuGuid + "\n");
    EXPECT_TRUE(devices.front()->config().dfuMode);
    // The printed path is used as it is for a second command, which is how scripts chain detach
    // and flash.
    EXPECT_EQ(run("flash", {file, "--device", "usb-1-3:1.0#" + kDfuGuid}).exit, 0);
}

// A stalled, lost or missing answer to DETACH appears in rows that succeed, since the device does
// come back in DFU mode. Only the last two rows fail, because there nothing appears at the port
// within the wait; the stall is then mentioned as a further detail of the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detach,
    ::testing::Values(
        DetachCase{"WillDetach", 0x0B, {}, {"--wait", "10"}, 0, ""},
        DetachCase{"AfterReset", 0x03, {}, {"--wait", "10"}, 0, ""},
        DetachCase{"DetachStalledButDetached",
                   0x0B,
                   withQuirk([](sim::DetachQuirks& q) { q.detachAnswer = usb::UsbStatus::Stall; }),
                   {"--wait", "10"},
                   0,
                   ""},
        DetachCase{"GoneBeforeDetachWasAnswered",
                   0x0B,
                   withQuirk([](sim::DetachQuirks& q) { q.detachAnswer = usb::UsbStatus::NoDevice; }),
                   {"--wait", "10"},
                   0,
                   ""},
        DetachCase{"DetachAnswerLostThenReset",
                   0x03,
                   withQuirk([](sim::DetachQuirks& q) { q.detachAnswer = usb::UsbStatus::Timeout; }),
                   {"--wait", "10"},
                   0,
                   ""},
        DetachCase{"ResetEndsWithTheDeviceGone",
                   0x03,
                   withQuirk([](sim::DetachQuirks& q) { q.resetLeavesBus = true; }),
                   {"--wait", "10"},
                   0,
                   ""},
        DetachCase{"BackWithoutSerial",
                   0x0B,
                   withQuirk([](sim::DetachQuirks& q) { q.dfuModeSerial = ""; }),
                   {"--serial", "000000000001", "--wait", "10"},
                   0,
                   ""},
        DetachCase{"BackWithAnotherSerial",
                   0x03,
                   withQuirk([](sim::DetachQuirks& q) { q.dfuModeSerial = "BOOT-0001"; }),
                   {"--serial", "000000000001", "--wait", "10"},
                   0,
                   ""},
        // Later than wDetachTimeOut (255 ms), within the default margin after it.
        DetachCase{"BackLate", 0x0B, withQuirk([](sim::DetachQuirks& q) { q.comesBackAfter = 1500ms; }), {}, 0, ""},
        DetachCase{"NeverBack",
                   0x0B,
                   withQuirk([](sim::DetachQuirks& q) { q.comesBack = false; }),
                   {"--wait", "1"},
                   1,
                   "no DFU-mode interface appeared at usb-1-3 within 1 s"},
        DetachCase{"RefusesDetach",
                   0x03,
                   withQuirk([](sim::DetachQuirks& q) { q.refusesDetach = true; }),
                   {"--wait", "1"},
                   1,
                   "the device refused DETACH (stall); no DFU-mode interface appeared at usb-1-3 within 1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// detach never guesses: without --device or --serial it switches only the
// one DFU interface attached, and only when that one is in run-time mode;
// otherwise it lists what is attached and sends nothing to any device. A
// device named that is in DFU mode already is its path.
struct DetachChoiceCase {
    const char* name;
    bool board;   // a board in DFU mode at port 1
    bool headset; // a device in run-time mode at port 2 (another product)
    std::vector<std::string> args;
    int exit;
    // Both streams are compared in full here, so an extra line or a different order of the devices
    // listed would be caught.
    std::string err;
    std::string out;
    bool headsetSwitched;
};

class DetachChoice : public DeviceCommands, public ::testing::WithParamInterface<DetachChoiceCase> {};

// Every row checks what was not done as well as what was: requests are counted on all devices, and
// the headset's mode is compared even where the command refuses.
TEST_P(DetachChoice, SwitchesOnlyTheDeviceMeant)
{
    const DetachChoiceCase& c = GetParam();
    if (c.board)
        plug(true, 1, 0x0B, "B-0001");
    std::shared_ptr<sim::SimDevice> headset;
    if (c.headset) {
        // Differs from the board in product name, product number and serial number, so a message
        // that mixed up the two devices would not match the expected text.
        sim::SimConfig config;
        config.dfuMode = false;
        config.product = "Headset";
        config.productId = 0x0002;
        config.serial = "H-0002";
        headset = plugDevice(config, 2);
    }
    std::atomic<int> sent{0};
    for (const auto& d : devices)
        d->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
            // Counts class requests alone, because reading descriptors to identify the devices is
            // allowed and expected.
            if ((setup.requestType & 0x60) == 0x20)
                ++sent;
        });

    const Outcome r = run("detach", c.args);
    // Taken off here because the hooks refer to the local counter. TearDown clears hooks as well,
    // but only after this function and its counter are gone.
    for (const auto& d : devices)
        d->setRequestHook(nullptr);

    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    // The counter sums both devices, so 1 means a single DFU request in the whole run; the mode
    // check below tells that it reached the headset. Asking a device for its state first would
    // already make this 2.
    EXPECT_EQ(sent.load(), c.headsetSwitched ? 1 : 0) << "DETACH only to the device switched";
    if (headset) {
        EXPECT_EQ(headset->config().dfuMode, c.headsetSwitched);
    }
}

// The form in which messages name a device: bus place, then name, vendor and product, and serial
// number. The table joins these with the words about the mode, so a change in that form is made
// here once.
const std::string kBoardLine = "usb-1-1 (\"KIVO100\", 1209:0001, serial \"B-0001\")";
const std::string kHeadsetLine = "usb-1-2 (\"Headset\", 1209:0002, serial \"H-0002\")";

// Without a name, a DFU-mode board beside the headset is enough for a refusal, although just one
// device could be detached. Naming a device that is already in DFU mode is a success that prints
// its path, so a script may call detach without checking the mode first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetachChoice,
    ::testing::Values(
        DetachChoiceCase{"NoneNamedBesideABoardInDfuMode",
                         true,
                         true,
                         {},
                         3,
                         "kivo-dfu: 2 DFU interfaces attached; detach switches one only when --device PATH or "
                         "--serial TEXT names it\n  " +
                             kBoardLine + ", in DFU mode\n  " + kHeadsetLine + ", in run-time mode\n",
                         "",
                         false},
        DetachChoiceCase{"NoneNamedAndOnlyABoardInDfuMode",
                         true,
                         false,
                         {},
                         3,
                         "kivo-dfu: no run-time device attached; the DFU interface attached is in DFU mode "
                         "already\n  " +
                             kBoardLine + ", in DFU mode\n",
                         "",
                         false},
        DetachChoiceCase{"TheBoardNamedByPlace",
                         true,
                         true,
                         {"--device", "1-1"},
                         0,
                         "note: " + kBoardLine + " is already in DFU mode; nothing was sent\n",
                         "usb-1-1:1.0#" + kDfuGuid + "\n",
                         false},
        DetachChoiceCase{"TheBoardNamedBySerial",
                         true,
                         true,
                         {"--serial", "B-0001"},
                         0,
                         "note: " + kBoardLine + " is already in DFU mode; nothing was sent\n",
                         "usb-1-1:1.0#" + kDfuGuid + "\n",
                         false},
        DetachChoiceCase{"TheHeadsetNamed",
                         true,
                         true,
                         {"--serial", "H-0002", "--wait", "10"},
                         0,
                         "switching " + kHeadsetLine + " to DFU mode\n",
                         "usb-1-2:1.0#" + kDfuGuid + "\n",
                         true},
        DetachChoiceCase{"TheHeadsetAlone",
                         false,
                         true,
                         {"--wait", "10"},
                         0,
                         "switching " + kHeadsetLine + " to DFU mode\n",
                         "usb-1-2:1.0#" + kDfuGuid + "\n",
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// read writes where OUT points: "-" is standard output (the "ok" line then
// goes to standard error), a FIFO and a device node are written through and
// stay what they are, a symbolic link stays and its file gets the bytes, a
// folder is refused before the device is touched.
struct ReadOutputCase {
    const char* name;
    // Runs after the device has been flashed and before the folder is counted, so what it creates
    // is part of the expected state and not taken for a leftover.
    std::function<std::string(DeviceCommands&)> arrange; // makes OUT, returns it ("" to skip)
    int exit;
    const char* errPiece;
    const char* holder; // the file in the folder that holds the bytes afterwards ("" for none)
};

class ReadOutput : public DeviceCommands, public ::testing::WithParamInterface<ReadOutputCase> {};

// Uses lstat, so a symbolic link is reported as a link and not as what it points to. Whatever is
// not a link, FIFO or character device counts as "file", a folder included; that is enough for
// comparing before and after.
std::string nodeKind(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "missing";
    return S_ISLNK(info.st_mode) ? "link" : S_ISFIFO(info.st_mode) ? "fifo" : S_ISCHR(info.st_mode) ? "char" : "file";
}

TEST_P(ReadOutput, GoesWhereOutPoints)
{
    const ReadOutputCase& c = GetParam();
    // Makes sure the fixture starts with no device attached: the same command gives 3 here and 0
    // after the plug.
    ASSERT_EQ(run("flash", {file, "--no-verify"}).exit, 3) << "no device yet";
    plug();
    ASSERT_EQ(run("flash", {file, "--no-verify"}).exit, 0);
    const std::string out = c.arrange(*this);
    if (out.empty())
        GTEST_SKIP() << "no device node can be made here";
    const std::string kind = nodeKind(out);
    // A FIFO's reader, as a pipeline has one: another process, since
    // umockdev's preload holds a lock of its own while a path is opened;
    // bounded, since it starts with every signal but SIGKILL blocked.
    const std::string received = ::testing::TempDir() + "kivo-read-through-fifo.bin";
    std::future<int> reader;
    // Opening a FIFO for writing blocks until someone opens it for reading, so the reader has to
    // be started before the command and run beside it.
    if (kind == "fifo")
        reader = std::async(std::launch::async, [&] {
            return std::system(("timeout -s KILL 60 cat '" + out + "' >'" + received + "'").c_str());
        });
    // Counted after OUT was arranged. An output that already exists must be written in place, so
    // the number has to be the same at the end.
    const auto namesBefore =
        std::distance(std::filesystem::directory_iterator(folder->path()), std::filesystem::directory_iterator());

    const Outcome r = run("read", {out, "--address", "0x08000000", "--length", "100"});

    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.errPiece), std::string::npos) << r.err;
    const std::vector<std::uint8_t> expected(kData.begin(), kData.begin() + 100);
    if (out == "-") {
        // Standard output must be the 100 bytes and nothing else, since a pipeline would take any
        // added text for data; that is why the "ok" line is looked for in the other stream.
        EXPECT_EQ(r.out, std::string(expected.begin(), expected.end()));
        EXPECT_NE(r.err.find("ok: 100 bytes read"), std::string::npos) << r.err;
    } else {
        // Catches a command that writes a new file and renames it over OUT, which would turn a
        // link, a FIFO or a device node into a regular file.
        EXPECT_EQ(nodeKind(out), kind) << "the output stays what it was";
    }
    if (reader.valid()) {
        // Waits for the reader, which ends when the command has closed its side. A value other
        // than 0 means that it was killed after 60 s or could not read.
        EXPECT_EQ(reader.get(), 0);
        std::ifstream in(received, std::ios::binary);
        EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  expected);
        in.close();
        std::filesystem::remove(received);
    }
    if (*c.holder) {
        // For a link this opens the file it points to, and so proves that the bytes went through
        // the link instead of replacing it.
        std::ifstream in(folder->file(c.holder), std::ios::binary);
        EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  expected);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder->path()), std::filesystem::directory_iterator()),
              namesBefore)
        << "no temporary file left, no new file";
}

// A character device like the system's null (1,3) or full (1,7) in the
// test's folder; the system's own where this user may not make one.
std::string characterDevice(DeviceCommands& t, const char* name, unsigned minorNumber)
{
    // Making a device node needs privileges, so for an ordinary user this fails and the next line
    // picks the system's own node.
    const std::string node = t.folder->file(name);
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minorNumber)) == 0)
        return node;
    // Root without the right to make nodes gets "" and the case is skipped. It is not given the
    // system's node, which a command that replaced OUT instead of writing through it would destroy
    // when run as root.
    return ::geteuid() != 0 ? (minorNumber == 3 ? "/dev/null" : "/dev/full") : "";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOutput,
    ::testing::Values(ReadOutputCase{"StandardOutput", [](DeviceCommands&) { return std::string("-"); }, 0, "", ""},
                      ReadOutputCase{"Fifo",
                                     [](DeviceCommands& t) {
                                         ::mkfifo(t.folder->file("pipe").c_str(), 0600);
                                         // Returns the same path that mkfifo was given; the test
                                         // then sees its kind and starts the reader.
                                         return t.folder->file("pipe");
                                     },
                                     0, "", ""},
                      ReadOutputCase{"NullDevice", [](DeviceCommands& t) { return characterDevice(t, "null", 3); }, 0,
                                     "", ""},
                      ReadOutputCase{"FullDevice", [](DeviceCommands& t) { return characterDevice(t, "full", 7); }, 1,
                                     ": write failed (No space left on device)", ""},
                      ReadOutputCase{"SymbolicLink",
                                     [](DeviceCommands& t) {
                                         // The old content shows whether the target was really
                                         // rewritten. The link is relative and resolved from its
                                         // own folder, so it works wherever the test's folder
                                         // lies.
                                         drive::writeBytes(t.folder->file("target.bin"), {'o', 'l', 'd'});
                                         std::filesystem::create_symlink("target.bin", t.folder->file("link.bin"));
                                         return t.folder->file("link.bin");
                                     },
                                     0, "", "target.bin"},
                      ReadOutputCase{"Folder",
                                     [](DeviceCommands& t) {
                                         // An existing folder can never receive the data, so the
                                         // command must say so before reading, with status 4 and
                                         // not as a failed write.
                                         std::filesystem::create_directory(t.folder->file("sub"));
                                         return t.folder->file("sub");
                                     },
                                     4, "sub: cannot be put in place (Is a directory); nothing was read", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- plain DFU 1.1 devices, files of the wrong kind, leaving DFU mode ----

// A plain device downloads the image in order and reads it back from its
// start; read then gives the first bytes of that upload.
TEST_F(DeviceCommands, PlainDeviceIsListedFlashedAndReadFromItsStart)
{
    // 0x07 is download, upload and manifestation tolerance, the combination that a verified flash
    // of a plain device needs.
    auto device = plugPlain(0x07);
    const json list = json::parse(run("list", {"--json"}).out);
    ASSERT_EQ(list.size(), 1u);
    // 0x0110 is DFU 1.1, shown as 1.10 in the text form. This is one of the fields by which a
    // plain device differs in the listing from an extended one with 0x011A.
    EXPECT_EQ(list[0]["dfuVersion"], 0x0110);
    EXPECT_EQ(list[0]["protocol"], "plain");
    EXPECT_EQ(list[0]["access"], true);
    EXPECT_NE(run("list", {}).out.find("  DFU 1.10  transfer 2048  download,upload,manifestation-tolerant"),
              std::string::npos);

    file = writePlainDfu("plain.dfu", kData);
    const Outcome flashed = run("flash", {file, "--json"});
    ASSERT_EQ(flashed.exit, 0) << flashed.err;
    const json result = json::parse(flashed.out);
    EXPECT_EQ(result["result"], "ok");
    EXPECT_EQ(result["phase"], "verify");
    EXPECT_EQ(result["bytes"], kData.size());
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["left"], false);
    // A plain device has no addresses on the wire, so its image starts at 0 in the simulated
    // memory and not at the flash base.
    EXPECT_EQ(device->readMemory(0, static_cast<std::uint32_t>(kData.size())), kData);
    // A block sent twice would leave the same bytes and pass the comparison above; this counter of
    // the simulated device is what reveals it.
    EXPECT_EQ(device->bytesProgrammedTwice(), 0u);
    EXPECT_EQ(device->state(), kDfuIdle);

    const std::string out = folder->file("read.bin");
    // No --address is given, because a plain device reads from its start and refuses that option.
    // 30000 again ends inside a block, so the upload has to be cut at the right byte.
    ASSERT_EQ(run("read", {out, "--length", "30000"}).exit, 0);
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              std::vector<std::uint8_t>(kData.begin(), kData.begin() + 30000));
}

// A file for the other kind of device is refused before anything is sent,
// with the command that makes the right one.
struct WrongFileCase {
    const char* name;
    bool plainDevice; // else a 1.1a device, given a plain file
    // The word for programs in the JSON result, as opposed to the sentence for people in the next
    // field. Both are checked, since they can change independently.
    const char* reason;
    const char* line;
};

class WrongKindOfFile : public DeviceCommands, public ::testing::WithParamInterface<WrongFileCase> {};

TEST_P(WrongKindOfFile, IsRefusedWithNothingSent)
{
    const WrongFileCase& c = GetParam();
    // The fixture's default file carries addresses, so it is already the wrong kind for a plain
    // device; the extended device needs a plain file written for it.
    auto device = c.plainDevice ? plugPlain(0x07) : plug();
    if (!c.plainDevice)
        file = writePlainDfu("plain.dfu", kData);
    countClassRequests();
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "refused");
    EXPECT_EQ(result["reason"], c.reason);
    // Not even a status request may go out: the decision rests on the file and the descriptors
    // alone.
    EXPECT_EQ(classRequests.load(), 0);
    // The memory is looked at where each kind of device would store the start of an image, address
    // 0 for the plain one and the flash base for the other.
    EXPECT_EQ(device->readMemory(c.plainDevice ? 0 : kFlashBase, 64), std::vector<std::uint8_t>(64, 0x00));
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, WrongKindOfFile,
    ::testing::Values(WrongFileCase{"AddressedFileForAPlainDevice", true, "not-a-plain-file",
                                    "this device speaks plain DFU 1.1 and takes the image alone: make one from the "
                                    "firmware with `kivo-dfu make --plain OUT.dfu FIRMWARE.bin` and flash that"},
                      WrongFileCase{"PlainFileForAnExtendedDevice", false, "suffix-only-file",
                                    "is a DFU file with a suffix only, without the memory addresses this tool needs; "
                                    "make one from the firmware with `kivo-dfu make OUT.dfu --alt 0 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C during a plain download: the block in flight ends, the device is
// brought back to dfuIDLE and stays in DFU mode; the bytes the device
// confirmed are those of the blocks before.
TEST_F(DeviceCommands, CtrlCStopsAPlainDownloadCleanly)
{
    auto device = plugPlain(0x07);
    file = writePlainDfu("plain.dfu", kData);
    int dataBlocks = 0;
    device->setRequestHook([&](const usb::ControlSetup& setup, std::uint64_t) {
        // A download request of length 0 ends a download and carries no data, so only those with a
        // length count as blocks.
        if (setup.request == usb::dfu::kDnload && setup.length > 0 && ++dataBlocks == 5)
            stop.store(true);
    });
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 130);
    EXPECT_NE(r.err.find("stopped while programming: the device is partly written and stays in DFU mode"),
              std::string::npos)
        << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "stopped");
    EXPECT_EQ(result["phase"], "program");
    // The flag is raised while the fifth block is on its way, and that block is still finished and
    // counted: 5 * 2048 is 10240 bytes.
    EXPECT_EQ(result["bytes"], 5 * 2048);
    EXPECT_EQ(device->state(), kDfuIdle);
    EXPECT_TRUE(device->config().dfuMode);
}

// A refusal of a plain device's capabilities comes before anything is sent.
TEST_F(DeviceCommands, PlainDeviceThatCannotBeVerifiedGetsNothing)
{
    // The device can upload but is not manifestation tolerant, so verification, which is on by
    // default, could not take place after the update.
    auto device = plugPlain(0x03);
    file = writePlainDfu("plain.dfu", kData);
    countClassRequests();
    const Outcome r = run("flash", {file, "--json"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(json::parse(r.out)["reason"], "cannot-verify");
    // If this refusal came only after programming, the user would have a device that is rewritten
    // but not checked, so nothing may have been sent by then.
    EXPECT_EQ(classRequests.load(), 0);
}

// flash --leave: the device leaves DFU mode after its update and runs the
// new firmware (in run-time mode at its place, or gone for a while); the
// result says "left".
struct LeaveCase {
    const char* name;
    std::function<std::shared_ptr<sim::SimDevice>(DeviceCommands&)> arrange;
    std::vector<std::string> args;
    // Where the device reports that the firmware began to run. Plain devices have no start address
    // and report 0.
    std::uint32_t startedAt;
};

class Leave : public DeviceCommands, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(Leave, StartsTheNewFirmware)
{
    const LeaveCase& c = GetParam();
    // Done before the arguments are put together, because the arrange step may replace the member
    // file, which is the first argument.
    auto device = c.arrange(*this);
    std::vector<std::string> args{file, "--leave", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run("flash", args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "ok");
    EXPECT_EQ(result["left"], true);
    EXPECT_EQ(std::prev(result.end()).key(), "left");
    // The phase is the update's last; leaving moves no data and shows no progress.
    const bool verified = std::find(c.args.begin(), c.args.end(), "--no-verify") == c.args.end();
    EXPECT_EQ(result["phase"], verified ? "verify" : "program");
    EXPECT_EQ(r.err.find("leave"), std::string::npos) << r.err;
    // Without --leave a device that is not tolerant gets a note that it waits for a reset. Here
    // the command has taken care of that, so the note would be wrong.
    EXPECT_EQ(r.err.find("waits for a USB reset"), std::string::npos) << r.err;
    EXPECT_FALSE(device->config().dfuMode);
    EXPECT_EQ(device->firmwareStartedAt(), c.startedAt);
    // A second flash must find no DFU-mode device. That proves the change as seen from the host,
    // beside the mode that the simulated device reports.
    const Outcome text = run("flash", {file});
    EXPECT_EQ(text.exit, 3) << "the device is in run-time mode now";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Leave,
    ::testing::Values(LeaveCase{"ExtendedDevice", [](DeviceCommands& t) { return t.plug(); }, {}, kFlashBase},
                      LeaveCase{"ExtendedDeviceGoneDuringTheStatusRequest",
                                [](DeviceCommands& t) {
                                    // The device is gone while its status is being asked for, so
                                    // the request that makes it leave gets no proper answer. This
                                    // must still count as having left.
                                    sim::SimConfig config;
                                    config.leavesBus = sim::LeavesBus::DuringStatusRequest;
                                    return t.plugDevice(config, 1);
                                },
                                {"--no-verify"},
                                kFlashBase},
                      // The start address lies in alternate 0's memory, not in that of alternate 1.
                      LeaveCase{"ExtendedDeviceUpdatedOnAlternateOne",
                                [](DeviceCommands& t) {
                                    // The added layout becomes the second alternate; the default
                                    // one remains as alternate 0. 01*016Kg describes a single
                                    // sector of 16 KiB, enough for the 1024 bytes below.
                                    sim::SimConfig config;
                                    config.layouts.push_back("@Extra Flash  /0x09000000/01*016Kg");
                                    auto device = t.plugDevice(config, 1);
                                    const std::vector<std::uint8_t> small(kData.begin(), kData.begin() + 1024);
                                    // Only alternate 1 is flashed, yet the expected start is
                                    // 0x08000200: it comes from the first element of the file's
                                    // image for alternate 0. The offset 0x200 keeps it apart from
                                    // the mere start of the memory.
                                    t.file = t.writeDfu("two.dfu", {{0, "", {{kFlashBase + 0x200, kData}}},
                                                                    {1, "", {{0x09000000, small}}}});
                                    return device;
                                },
                                {"--alt", "1"},
                                kFlashBase + 0x200},
                      LeaveCase{"PlainTolerantDevice",
                                [](DeviceCommands& t) {
                                    auto device = t.plugPlain(0x07);
                                    t.file = t.writePlainDfu("plain.dfu", kData);
                                    return device;
                                },
                                {},
                                0},
                      LeaveCase{"PlainDeviceWaitingForItsReset",
                                [](DeviceCommands& t) {
                                    // A device that waits for its reset cannot be verified, so
                                    // this row needs --no-verify; the reset is then what starts
                                    // the firmware.
                                    auto device = t.plugPlain(0x03);
                                    t.file = t.writePlainDfu("plain.dfu", kData);
                                    return device;
                                },
                                {"--no-verify"},
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

// A device whose bootloader does not start the new firmware leaves the bus
// for a moment and comes back in DFU mode: it has not left.
TEST_F(DeviceCommands, ADeviceBackInDfuModeAfterLeavingHasNotLeft)
{
    sim::SimConfig config;
    // The device is absent for 300 ms and then returns in DFU mode. A command that took the
    // disappearance alone for success would wrongly report that it had left.
    config.leavesBus = sim::LeavesBus::ComesBackInDfuMode;
    config.detach.comesBackAfter = std::chrono::milliseconds(300);
    auto device = plugDevice(config, 1);
    const Outcome r = run("flash", {file, "--leave", "--json"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("the update is done and verified, but the device did not leave DFU mode"), std::string::npos)
        << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "failed");
    // The status is 1, but the update itself stands. The result keeps the two apart, so a log
    // shows that the data is right and only the start of the firmware failed.
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["left"], false);
    EXPECT_TRUE(device->config().dfuMode);
    EXPECT_EQ(deviceHolds(kData.size()), kData);
}

// A device that refuses to leave (here: the start address, the first element
// of alternate 0's image, lies outside its memory) stays in DFU mode; the
// update of alternate 1 is done and verified, and the command fails saying so.
TEST_F(DeviceCommands, LeaveRefusedAfterADoneUpdateIsAFailure)
{
    sim::SimConfig config;
    config.layouts.push_back("@Extra Flash  /0x09000000/01*016Kg");
    auto device = plugDevice(config, 1);
    const std::vector<std::uint8_t> small(1024, 0x5A);
    // Alternate 1 is a valid update, while the image for alternate 0 starts at 0x20000000, outside
    // the device's memory. That image is not flashed; its address is used only for leaving, so the
    // error shows up after a verified update.
    file = writeDfu("two.dfu", {{0, "", {{0x20000000, small}}}, {1, "", {{0x09000000, small}}}});
    const Outcome r = run("flash", {file, "--alt", "1", "--leave", "--json"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("kivo-dfu: the update is done and verified, but the device did not leave DFU mode: the "
                         "device failed (device-status, errTARGET, dfuERROR) at 0x20000000"),
              std::string::npos)
        << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["result"], "failed");
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["left"], false);
    // The device itself turns the address down and its answer is passed on, so the failure carries
    // the device's status instead of a reason worded by the tool.
    EXPECT_EQ(result["failure"]["status"], "errTARGET");
    EXPECT_TRUE(device->config().dfuMode);
    // The simulated device has not started any firmware, which fits with its being still in DFU
    // mode.
    EXPECT_EQ(device->firmwareStartedAt(), std::nullopt);
}

// A device without a name string (string 4) is read at once by a one-shot
// command: listed with its fields and a null name, and detached.
TEST_F(DeviceCommands, DeviceWithoutANameStringIsListedAndDetached)
{
    sim::SimConfig config;
    config.dfuMode = false;
    // The device does not offer the string its name is read from. The command must take this as
    // "no name" and must not treat the device as one that cannot be read, which the checks of
    // access, vendor and serial number confirm.
    config.hasName = false;
    plugDevice(config, 3);
    const json list = json::parse(run("list", {"--json"}).out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["access"], true);
    EXPECT_EQ(list[0]["vendor"], 0x1209);
    EXPECT_EQ(list[0]["serial"], "000000000001");
    EXPECT_TRUE(list[0]["name"].is_null());

    const Outcome detached = run("detach", {"--wait", "10"});
    ASSERT_EQ(detached.exit, 0) << detached.err;
    EXPECT_EQ(detached.out, "usb-1-3:1.0#" + kDfuGuid + "\n");
    const json inDfuMode = json::parse(run("list", {"--json"}).out);
    // Listed again after the switch, because a missing name must be handled in both modes.
    ASSERT_EQ(inDfuMode.size(), 1u);
    EXPECT_EQ(inDfuMode[0]["access"], true);
    EXPECT_TRUE(inDfuMode[0]["name"].is_null());
    EXPECT_EQ(inDfuMode[0]["mode"], "dfu");
}

// --device (path or bus place) and --serial choose one of two devices;
// what they leave must be exactly one, or nothing is touched.
struct ChooseCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    int flashed; // the device (port - 1) that got the file, -1 for none
    const char* errLine;
};

class Choose : public DeviceCommands, public ::testing::WithParamInterface<ChooseCase> {};

// The two devices differ in port and serial number only, so the options under test are the only
// way to tell them apart.
TEST_P(Choose, FlashesTheDeviceTheOptionsName)
{
    const ChooseCase& c = GetParam();
    plug(true, 1, 0x0B, "A-0001");
    plug(true, 2, 0x0B, "B-0002");
    std::vector<std::string> args{file, "--no-verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run("flash", args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.errLine), std::string::npos) << r.err;
    // Looks at both devices and compares two truth values: the chosen one must hold the image's
    // first 16 bytes and the other must not. With -1 as the expected index neither may hold them.
    for (int d = 0; d < 2; ++d)
        EXPECT_EQ(devices[d]->readMemory(kFlashBase, 16) ==
                      std::vector<std::uint8_t>(kData.begin(), kData.begin() + 16),
                  d == c.flashed)
            << "device " << d;
}

// The options narrow the choice together: the place of one device with the serial number of the
// other leaves none. Paths match regardless of case, as the row with USB in capitals shows, and
// --wait does not settle a choice between two devices.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choose,
    ::testing::Values(ChooseCase{"BySerial", {"--serial", "B-0002"}, 0, 1, ""},
                      ChooseCase{"ByBusPlace", {"--device", "1-2"}, 0, 1, ""},
                      ChooseCase{"ByBusPlaceAndInterface", {"--device=usb-1-1:1.0"}, 0, 0, ""},
                      ChooseCase{"ByFullPath", {"--device", "USB-1-1:1.0#" + kDfuGuid}, 0, 0, ""},
                      ChooseCase{"PlaceAndSerialOfTwoDevices",
                                 {"--device", "1-2", "--serial", "A-0001"},
                                 3,
                                 -1,
                                 "no DFU-mode device with serial number \"A-0001\" attached"},
                      ChooseCase{"UnknownSerial",
                                 {"--serial", "C-0003"},
                                 3,
                                 -1,
                                 "no DFU-mode device with serial number \"C-0003\" attached"},
                      ChooseCase{"UnknownPlace", {"--device", "1-3"}, 3, -1, "no DFU interface at 1-3"},
                      ChooseCase{"SeveralAfterWaiting", {"--wait", "1"}, 3, -1, "2 DFU-mode devices attached"}),
    [](const auto& info) { return std::string(info.param.name); });

// --wait: a device that arrives while flash waits is flashed.
TEST_F(DeviceCommands, WaitTakesADevicePluggedMeanwhile)
{
    // Repeats the preparation of plugDevice() instead of calling it, since that one would put the
    // device on the bus at once and wait for it; here it must arrive while flash is already
    // waiting.
    sim::SimConfig config;
    config.timing = sim::SimTiming{};
    config.timing.reportedWritePoll = config.timing.realWriteBusy = config.timing.reportedErasePoll = usb::Micros(0);
    config.timing.eraseBusy.clear();
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    device->fillMemory(0x00);
    // Entered in the list although it is not plugged yet, so deviceHolds() and the cleanup in
    // TearDown can find it.
    devices.push_back(device);
    std::thread plugger([&] {
        // Gives flash time to start and find nothing. The 20 s in the call below are only an upper
        // limit; the run goes on as soon as the device shows up.
        std::this_thread::sleep_for(300ms);
        bus->plug(device, 1);
    });
    const Outcome r = run("flash", {file, "--wait", "20", "--json"});
    // Joined before anything is checked: the thread uses the bus and a local variable by
    // reference, so it must not outlive this function.
    plugger.join();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(deviceHolds(kData.size()), kData);
}

// detach --serial picks the run-time device, and --device takes the bus
// place it keeps in DFU mode.
TEST_F(DeviceCommands, DetachBySerialThenFlashByBusPlace)
{
    // Both start in run-time mode, so detach without an option would refuse; the serial number
    // makes the choice clear.
    plug(false, 3, 0x0B, "R-0003");
    plug(false, 4, 0x0B, "R-0004");
    const Outcome detached = run("detach", {"--serial", "R-0004", "--wait", "10"});
    ASSERT_EQ(detached.exit, 0) << detached.err;
    EXPECT_EQ(detached.out, "usb-1-4:1.0#" + kDfuGuid + "\n");
    // The device that was not named must be untouched; this would fail if detach switched the
    // first one it found.
    EXPECT_FALSE(devices[0]->config().dfuMode);
    // The short form without the GUID is given on purpose: the place on the bus is the same in
    // both modes, while the GUID changes with the mode.
    EXPECT_EQ(run("flash", {file, "--device", "1-4:1.0"}).exit, 0);
}

// What the JSON result says for a production log: a refusal's word and
// line, the bytes the device confirmed, status and state only as the device
// sent them, the address a read-back differs at.
struct JsonCase {
    const char* name;
    std::function<void(DeviceCommands&)> arrange;
    std::string command;
    std::vector<std::string> args;
    // Only the fields listed are compared, so a row can concentrate on what matters to it. A null
    // stands for a field that must be present without a value, such as the failure of a run that
    // was refused.
    json expected; // these fields with these values
};

class JsonResult : public DeviceCommands, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonResult, CarriesWhatALogNeeds)
{
    const JsonCase& c = GetParam();
    c.arrange(*this);
    std::vector<std::string> args = c.args;
    // The same placeholders as in the exit status table, resolved after the arrange step for the
    // same reason.
    for (std::string& a : args)
        a = a == "FILE" ? file : a == "OUT" ? folder->file("out.bin") : a;
    // Added last, so the arguments of a row must not contain "--", after which it would be read as
    // an operand.
    args.push_back("--json");
    const Outcome r = run(c.command, args);
    const json result = json::parse(r.out);
    for (const auto& [key, value] : c.expected.items())
        EXPECT_EQ(result[key], value) << key << " in " << r.out;
    if (result["result"] != "ok") {
        // Ties the two outputs together: the sentence in the JSON must be, word for word, the line
        // printed for people.
        EXPECT_NE(r.err.find("kivo-dfu: " + result["message"].get<std::string>() + "\n"), std::string::npos)
            << "the message is the line on standard error: " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonResult,
    ::testing::Values(
        JsonCase{"NoDevice",
                 [](DeviceCommands&) {},
                 "flash",
                 {"FILE"},
                 {{"result", "refused"}, {"reason", "no-device"}, {"message", "no DFU-mode device attached"}}},
        JsonCase{"OutsideMemory",
                 [](DeviceCommands& t) {
                     t.plug();
                     t.file = t.writeDfu("far.dfu", {{0, "", {{kFlashBase + 0xFFFF0, kData}}}});
                 },
                 "flash",
                 {"FILE"},
                 {{"result", "refused"}, {"reason", "outside-memory"}, {"failure", nullptr}}},
        JsonCase{"NoSuchAlternate",
                 dfuDevice,
                 "read",
                 {"OUT", "--address", "0x08000000", "--length", "16", "--alt", "3"},
                 {{"result", "refused"}, {"reason", "no-such-alternate"}}},
        JsonCase{"UnplugMidProgramming",
                 [](DeviceCommands& t) {
                     // 0x4000 bytes are eight finished blocks, and the ninth, which begins at that
                     // offset, is the one that fails. Status and state are null because a device
                     // that is gone has sent neither.
                     t.armAtFirstDataBlock(t.plug(), {sim::SimFault::Kind::UnplugAtAddress, 0, kFlashBase + 0x4000});
                 },
                 "flash",
                 {"FILE"},
                 {{"result", "failed"},
                  {"bytes", 0x4000},
                  {"failure",
                   {{"kind", "unplugged"}, {"status", nullptr}, {"state", nullptr}, {"address", kFlashBase + 0x4000}}},
                  {"reason", nullptr}}},
        JsonCase{
            "WriteError",
            [](DeviceCommands& t) {
                // Nine blocks of 2048 bytes are 0x4800. The block that reported the error is not
                // counted, so the number of bytes and the offset of the failure agree.
                t.armAtFirstDataBlock(t.plug(), {sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 0x4800, 0x03});
            },
            "flash",
            {"FILE"},
            {{"bytes", 0x4800},
             {"failure",
              {{"kind", "device-status"},
               {"status", "errWRITE"},
               {"state", "dfuERROR"},
               {"address", kFlashBase + 0x4800}}}}},
        // bytes counts the blocks the device confirmed in the order they
        // went out: the file's first element lies above its second.
        JsonCase{
            "WriteErrorInElementsOutOfAddressOrder",
            [](DeviceCommands& t) {
                // The first element has 0x1000 bytes and lies at 0x08008000; the second has 0x2000
                // and lies below it at the base. They go out in the order of the file. The fault
                // comes 0x1000 bytes into the second, so 0x1000 + 0x1000 = 0x2000 bytes were
                // confirmed. Working the number out from the failing address would give 0x1000
                // instead.
                const std::vector<std::uint8_t> high(kData.begin(), kData.begin() + 0x1000);
                const std::vector<std::uint8_t> low(kData.begin() + 0x1000, kData.begin() + 0x3000);
                t.file = t.writeDfu("order.dfu", {{0, "", {{kFlashBase + 0x8000, high}, {kFlashBase, low}}}});
                t.armAtFirstDataBlock(t.plug(), {sim::SimFault::Kind::StatusAtAddress, 0, kFlashBase + 0x1000, 0x03});
            },
            "flash",
            {"FILE"},
            {{"result", "failed"},
             {"phase", "program"},
             {"bytes", 0x2000},
             {"failure",
              {{"kind", "device-status"},
               {"status", "errWRITE"},
               {"state", "dfuERROR"},
               {"address", kFlashBase + 0x1000}}}}},
        JsonCase{"PlainWriteError",
                 [](DeviceCommands& t) {
                     // Set on the device directly, without waiting for the programming phase:
                     // plain DFU has no erase command that could run into the fault first. The
                     // addresses count from 0.
                     t.plugPlain(0x07)->addFault({sim::SimFault::Kind::StatusAtAddress, 0, 0x4800, 0x03});
                     t.file = t.writePlainDfu("plain.dfu", kData);
                 },
                 "flash",
                 {"FILE"},
                 {{"result", "failed"},
                  {"phase", "program"},
                  {"bytes", 0x4800},
                  {"failure",
                   {{"kind", "device-status"}, {"status", "errWRITE"}, {"state", "dfuERROR"}, {"address", 0x4800}}},
                  {"left", false}}},
        JsonCase{"PlainMismatch",
                 [](DeviceCommands& t) {
                     // The wrong byte is reported by its offset in the image, since a plain device
                     // has no other address for it.
                     t.plugPlain(0x07)->addFault({sim::SimFault::Kind::CorruptByte, 0, 0x1234});
                     t.file = t.writePlainDfu("plain.dfu", kData);
                 },
                 "flash",
                 {"FILE"},
                 {{"result", "verify-mismatch"}, {"verified", false}, {"mismatchAddress", 0x1234}}},
        JsonCase{"Mismatch",
                 [](DeviceCommands& t) {
                     // All 40000 bytes were accepted, so the count is the full size although the
                     // result is a mismatch; bytes tells what was programmed and not what was
                     // found to be right.
                     t.plug()->addFault({sim::SimFault::Kind::CorruptByte, 0, kFlashBase + 0x1234});
                 },
                 "flash",
                 {"FILE"},
                 {{"result", "verify-mismatch"}, {"bytes", kData.size()}, {"mismatchAddress", kFlashBase + 0x1234}}}),
    [](const auto& info) { return std::string(info.param.name); });

// In a narrow terminal every drawing of the bar fits one line, so it is
// redrawn in place rather than wrapped.
TEST_F(DeviceCommands, ProgressBarFitsANarrowTerminal)
{
    plug();
    // Switches the progress display from one line per finished phase to a bar that is redrawn. Set
    // before run(), which copies both values into the command's settings.
    terminal = true;
    columns = 50;
    const Outcome r = run("flash", {file});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::size_t drawings = 0;
    std::size_t start = 0;
    // Runs one step past the end, so a last drawing with no line end after it is measured too. A
    // carriage return and a newline both end a drawing.
    for (std::size_t at = 0; at <= r.err.size(); ++at) {
        if (at == r.err.size() || r.err[at] == '\r' || r.err[at] == '\n') {
            // At most 49 characters in a terminal of 50: a drawing that filled the last column
            // could make the terminal wrap, and the carriage return would then go back to the
            // wrong line.
            EXPECT_LT(at - start, 50u) << r.err.substr(start, at - start);
            // Adds 1 for a drawing that has characters and 0 for an empty piece, as between a
            // carriage return and the newline right after it.
            drawings += at > start;
            start = at + 1;
        }
    }
    EXPECT_GT(drawings, 0u);
    // Shows that a bar was really drawn. Without this the width check would also pass for the
    // short lines printed when there is no terminal.
    EXPECT_NE(r.err.find("program [##"), std::string::npos) << r.err;
}

} // namespace
} // namespace kivo::test

// Runs a full update (erase, program, read back) of a 1 MiB image through the
// operation library on the simulated slow-poll device, on a virtual clock,
// once with early status polling and once honouring every bwPollTimeout.
// Prints simulated time and control transfers per phase and the ratio to the
// physical minimum. Deterministic: the numbers do not depend on the machine.
//
//   bench_ops_polling [image KiB, default 1024]
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "sim/sim_device.h"
#include "sim/sim_transport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kivo;

namespace {

// The firmware is placed at this address, which must match the start of the flash in kLayout.
constexpr std::uint32_t kBase = 0x08000000;
// Four sectors of 16 KiB, one of 64 and seven of 128 make 1024 KiB, the largest image main
// accepts. physicalMinimum repeats these sizes in its own table, so the two must change together.
const char* const kLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

// The defaults describe a phase that never ran: no time, no transfers, not ok.
struct PhaseResult {
    double seconds = 0;
    std::uint64_t transfers = 0;
    bool ok = false;
};

double secondsOf(usb::Micros d)
{
    return static_cast<double>(d.count()) / 1e6;
}

// Runs one operation to its end and charges it with the simulated time and control transfers that
// passed between launch and stop. A refused launch returns the default result, which keeps the
// caller from starting the next phase.
PhaseResult runPhase(usb::VirtualClock& clock, sim::SimTransport& transport, const std::string& path,
                     std::int32_t operation, ImageHandle image)
{
    OperationContext record{};
    record.dfuGuid = DfuInterfaceGuid;
    record.appGuid = AppModeGuid;
    record.operation = operation;
    record.dontSendFF = operation == DFU_OP_ERASE;
    record.image = image;
    // The record starts zeroed and the copy stops one byte short, so the path stays terminated
    // even when it is cut.
    std::strncpy(record.devicePath, path.c_str(), sizeof record.devicePath - 1);
    const auto start = clock.now();
    const auto transfersBefore = transport.controlTransferCount();
    OperationHandle handle = 0;
    PhaseResult result;
    if (DFUOPS_LaunchOperation(&record, &handle) != DFU_SUCCESS)
        return result;
    do {
        // This is a real wait that gives the operation time to advance. It does not move the
        // virtual clock, so its length does not enter the result.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        DFUOPS_GetOperationStatus(handle, &record);
    } while (record.percent != 100 && record.errorCode == DFU_SUCCESS);
    DFUOPS_StopOperation(handle, &record);
    // Judged after the stop call, because the loop also ends on an error before 100 percent.
    result.ok = record.percent == 100 && record.errorCode == DFU_SUCCESS;
    result.seconds = secondsOf(clock.now() - start);
    result.transfers = transport.controlTransferCount() - transfersBefore;
    return result;
}

// The fixed seed gives both runs the same image. Bits 16 to 23 of each state form a byte: the
// first state is 3554416254, which gives 0xDC.
std::vector<std::uint8_t> firmware(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// Phases that were skipped count as zero in the sums, so total() stands for a full update only
// when all three phases ran.
struct UpdateResult {
    PhaseResult erase, download, upload;
    bool verified = false;
    double total() const { return erase.seconds + download.seconds + upload.seconds; }
    std::uint64_t transfers() const { return erase.transfers + download.transfers + upload.transfers; }
};

// Builds a new clock, transport and device for each call, so both polling rules start from the
// same state. The transport and the rule have to be in place before the library calls that follow.
UpdateResult runUpdate(dfu::PollingRule rule, const std::string& dfuPath, const std::vector<std::uint8_t>& data)
{
    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    sim::SimConfig config;
    config.layouts = {kLayout};
    config.transferSize = 2048;
    config.timing = sim::slowPollTiming();
    auto device = std::make_shared<sim::SimDevice>(config, clock);
    device->fillMemory(0x00);
    const std::string path = transport->attach(device);
    DFU_UseTransport(transport);
    dfu::setPollingRule(rule);

    UpdateResult result;
    MappingHandle mapping = 0;
    DfuFileHandle file = 0;
    std::uint32_t count = 0;
    if (DFUOPS_CreateMappingFromDevice(path.c_str(), &mapping, nullptr) != DFU_SUCCESS ||
        DFUFILE_OpenExistingDFUFile(dfuPath.c_str(), &file, nullptr, nullptr, nullptr, &count) != DFU_SUCCESS)
        return result;
    ImageHandle images[3] = {};
    const std::int32_t operations[3] = {DFU_OP_ERASE, DFU_OP_DOWNLOAD, DFU_OP_UPLOAD};
    // Each operation gets its own image, read afresh from the file and filtered against the
    // device's mapping for that operation.
    for (int i = 0; i < 3; ++i) {
        DFUFILE_ReadImageFromDFUFile(file, 0, &images[i]);
        DFUFILE_FilterImageForOperation(images[i], mapping, operations[i], i == 0 ? 1 : 0);
    }
    DFUFILE_CloseDFUFile(file);

    // Everything the device check would read is known before the clock starts.
    result.erase = runPhase(*clock, *transport, path, DFU_OP_ERASE, images[0]);
    // Each phase runs only if the one before it succeeded, so a failure leaves the later results
    // at their defaults and verified false.
    if (result.erase.ok)
        result.download = runPhase(*clock, *transport, path, DFU_OP_DOWNLOAD, images[1]);
    if (result.download.ok)
        result.upload = runPhase(*clock, *transport, path, DFU_OP_UPLOAD, images[2]);
    if (result.upload.ok) {
        // The element points at a buffer as long as the firmware, which receives the bytes the
        // upload phase put into the third image. Comparing them with the source data proves the
        // whole round trip.
        ImageElement element{};
        std::vector<std::uint8_t> readBack(data.size());
        element.data = readBack.data();
        element.dataLength = static_cast<std::uint32_t>(readBack.size());
        result.verified = DFUFILE_GetImageElement(images[2], 0, &element) == DFU_SUCCESS && readBack == data;
    }
    for (ImageHandle& image : images)
        DFUFILE_DestroyImage(&image);
    DFU_UseTransport(nullptr);
    return result;
}

// What no host could beat: the device's real erase and program time plus the
// bus time of the data bytes in both directions.
double physicalMinimum(std::size_t bytes, const sim::SimTiming& timing)
{
    double seconds = 0;
    // The image starts at the flash base and covers whole sectors from there.
    const std::uint32_t sizes[] = {16, 16, 16, 16, 64, 128, 128, 128, 128, 128, 128, 128};
    // Sectors are counted until they cover the image. For 100 KiB these are four of 16 KiB and the
    // one of 64, since 64 is still short of 100 and 128 is not.
    std::size_t covered = 0;
    for (std::uint32_t kib : sizes) {
        if (covered >= bytes)
            break;
        // Takes the first entry large enough for the sector, which is the right one only while
        // eraseBusy runs from small to large.
        for (const auto& e : timing.eraseBusy)
            if (kib * 1024 <= e.sectorSize) {
                seconds += secondsOf(e.busy);
                break;
            }
        covered += kib * 1024;
    }
    // Rounds up to whole blocks of 2048 bytes, the transfer size runUpdate configures, so 1 KiB
    // still costs one block.
    const std::size_t blocks = (bytes + 2047) / 2048;
    seconds += static_cast<double>(blocks) * secondsOf(timing.realWriteBusy);
    // The per-byte time is in nanoseconds, and the factor 2 covers programming and read-back. With
    // the timings main prints, 1 MiB needs 8.55 s of erasing, 4.096 s of programming and 4.194 s
    // on the bus, 16.840 s in all.
    seconds += 2.0 * static_cast<double>(bytes) * static_cast<double>(timing.transferPerByte.count()) / 1e9;
    return seconds;
}

void printRun(const char* name, const UpdateResult& r, double minimum)
{
    std::printf("%-22s erase %7.3f s  program %7.3f s  read back %7.3f s  total %7.3f s  transfers %6llu  "
                "vs minimum %.3f  %s\n",
                name, r.erase.seconds, r.download.seconds, r.upload.seconds, r.total(),
                static_cast<unsigned long long>(r.transfers()), r.total() / minimum,
                r.verified ? "verified" : "FAILED");
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    // Text that is not a number parses as 0 and is refused here too. The upper bound is the size
    // of the simulated flash.
    if (kib == 0 || kib > 1024) {
        std::fprintf(stderr, "image size must be 1..1024 KiB\n");
        return 2;
    }
    const std::vector<std::uint8_t> data = firmware(kib * 1024);
    dfu::DfuFileModel model;
    model.targets.push_back({0, "bench", {{kBase, data}}});
    // The process id keeps benchmarks running at the same time from sharing a file.
    const std::string dfuPath = "/tmp/bench_ops_polling_" + std::to_string(::getpid()) + ".dfu";
    {
        const auto bytes = dfu::writeDfu(model);
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before runUpdate opens it.
        std::ofstream(dfuPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    }
    const sim::SimTiming timing = sim::slowPollTiming();
    const double minimum = physicalMinimum(data.size(), timing);

    std::printf("%zu KiB update with read-back, slow-poll device (2 KiB blocks, reported 104 ms, busy 8 ms;\n"
                "sectors 16/64/128 KiB erase 250/550/1000 ms; bus 1 ms + 2 us/byte per transfer)\n",
                kib);
    std::printf("physical minimum %.3f s (erase + program busy + data bus time both ways)\n", minimum);
    const UpdateResult early = runUpdate(dfu::PollingRule::EarlyWhenAnswered, dfuPath, data);
    const UpdateResult honouring = runUpdate(dfu::PollingRule::HonourTimeouts, dfuPath, data);
    std::remove(dfuPath.c_str());
    printRun("early polling", early, minimum);
    printRun("honouring timeouts", honouring, minimum);
    // Counting the fixed cost of each data transfer as physical too.
    const double withTransfers =
        minimum + 2.0 * static_cast<double>((data.size() + 2047) / 2048) * secondsOf(timing.transferFixed);
    std::printf("ratio early_vs_minimum %.3f\n", early.total() / minimum);
    std::printf("ratio early_vs_minimum_with_transfer_cost %.3f\n", early.total() / withTransfers);
    // Below 1 means early polling was faster.
    std::printf("ratio early_vs_honouring %.3f\n", early.total() / honouring.total());
    // The ratios are printed even after a failed run, so the exit status tells whether they count.
    return early.verified && honouring.verified ? 0 : 1;
}

// kivo-dfu read: a range of one alternate setting's memory (on a plain DFU
// 1.1 device: the first bytes of its upload) into a file written whole or
// not at all.
#include "device_common.h"

#include "file_output.h"

namespace kivo::dfutool {

using namespace device;

namespace {

// How the messages name OUT.bin ("standard output" for "-").
std::string outputName(const std::string& out)
{
    return messages::outputName(printable(out));
}

// The end of a read: the bytes written to `out` when the read succeeded
// (status kExitDone), then the result printed. With the data on standard
// output the "ok" line goes to standard error (--json is refused then).
int finishRead(CommandIo& io, bool json, const std::string& out, const std::vector<std::uint8_t>& data,
               const Json& deviceJson, Result& result, int status, std::string message)
{
    std::string why;
    if (status == kExitDone) {
        switch (writeOutput(out, data, io.out, io.stop, &why)) {
        case WriteResult::Written:
            result.result = "ok";
            result.bytes = data.size();
            message = messages::readDone(result.bytes, result.seconds);
            if (isStandardOutput(out) && !json) {
                io.err << message << '\n';
                return kExitDone;
            }
            break;
        case WriteResult::Stopped:
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhileReading(outputName(out));
            break;
        case WriteResult::Failed:
            status = kExitDeviceFailed;
            message = messages::fileProblem(outputName(out), why);
            break;
        }
    }
    // "read" is the phase name the result gives for this command.
    return finish(io, json, result, deviceJson, status, message, "read");
}

// A read MemoryRead refused to start: nothing was sent. What the device is
// or cannot do is a refusal; a device that could not be had is the failure
// of a read that did not start.
int refusedRead(Problem problem, const sequence::MemoryRead& read, const ReadOptions& options, CommandIo& io,
                const Interface& device, const Json& deviceJson, const std::string& out)
{
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options.json, deviceJson, refusal); };
    const std::optional<dfu::Refusal>& refusal = read.refusal();
    const std::uint32_t address = options.address.value_or(0);
    if (problem == Problem::OutsideMemory && !(refusal && refusal->reason == dfu::RefusalReason::NoSuchAlternate)) {
        const std::optional<sequence::OutsideMemory>& outside = read.outside();
        return refuseWith({kExitFileRefused, "outside-memory",
                           messages::outsideReadableMemory(hex(address, 8), *options.length, options.alternateSetting(),
                                                           addressText(outside ? outside->firstAddress : address),
                                                           outside ? memoryRange(outside->memory) : "none")});
    }
    const RefusalContext context{Work::Read, device.path, options.alternateSetting(), device.info->alternateCount};
    if (refusal)
        if (const std::optional<Refusal> refused = refusalOf(*refusal, context))
            return refuseWith(*refused);
    Result result;
    result.result = "failed";
    std::string message = messages::kReadRefused;
    if (refusal) {
        result.phase = Phase::ReadBack;
        result.failure = dfu::failureOf(*refusal);
        message = messages::failedWhileReading(failureText(*result.failure), outputName(out));
    }
    return finish(io, options.json, result, deviceJson, kExitDeviceFailed, message, "read");
}

} // namespace

int readCommand(const ReadOptions& options, CommandIo& io)
{
    const std::string& out = options.operands.front();

    // Before the device is touched: a folder the file cannot be made in
    // would only be found after the whole read.
    std::string why;
    if (!canWriteOutput(out, &why)) {
        const Refusal unwritable{kExitFileRefused, "output-not-writable",
                                 messages::outputNotWritable(printable(out), why)};
        return refuse(io, options.json, nullptr, unwritable);
    }

    int exit = kExitDone;
    const std::optional<Interface> device = chooseTarget(options, options.json, io, &exit);
    if (!device)
        return exit;
    const Json deviceJson = interfaceJson(*device);
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options.json, deviceJson, refusal); };
    // A plain device reads from the start of its upload; a 1.1a device from
    // an address of an alternate setting's memory.
    MappingHandle mapping = 0;
    if (device->check().protocol == dfu::DfuProtocol::Plain) {
        if (options.address)
            return fail(io, kExitUsage, messages::kAddressOnPlainDevice);
    } else {
        if (!options.address)
            return usageError(io, messages::kReadNeedsRange);
        const std::optional<MappingHandle> mapped = dfu::deviceMapping(*device->info);
        if (!mapped)
            return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(device->path)});
        mapping = *mapped;
    }

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeReading});
    sequence::MemoryRead read;
    const Problem problem = read.start(device->path, mapping, options.alternateSetting(), options.address.value_or(0),
                                       *options.length, &io.stop);
    if (problem != Problem::None)
        return refusedRead(problem, read, options, io, *device, deviceJson, out);

    ProgressReport progress(io, clock, "read");
    Result result;
    result.result = "failed";
    int status = kExitDeviceFailed;
    std::string message;
    drive(read, io, progress, [&](const Event& event) {
        result.phase = Phase::ReadBack;
        if (event.kind == Event::Kind::PhaseFinished) {
            status = kExitDone;
        } else if (event.kind == Event::Kind::Failed) {
            result.failure = event.failure;
            // What arrived before the failure, as the engine counted it.
            result.bytes = event.bytes;
            message = messages::failedWhileReading(failureText(event.failure), outputName(out));
        } else if (event.kind == Event::Kind::Stopped) {
            result.result = "stopped";
            status = kExitStopped;
            message = messages::stoppedWhileReading(outputName(out));
        }
    });
    result.seconds = secondsBetween(start, clock.now());
    return finishRead(io, options.json, out, read.data(), deviceJson, result, status, message);
}

} // namespace kivo::dfutool

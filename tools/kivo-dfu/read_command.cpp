// kivo-dfu read: a range of one alternate setting's memory (on a plain DFU
// 1.1 device: the first bytes of its upload) into a file written whole or
// not at all.
#include "device_common.h"

#include "file_output.h"

#include "dfulib/dfuops.h"
#include "dfulib/plain_protocol.h"

#include <algorithm>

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

// read on a plain DFU 1.1 device: LEN bytes from the start of what the
// device uploads (its application area, as it chooses); a device that ends
// its upload earlier gives fewer.
int readPlain(const ReadOptions& options, CommandIo& io, const Interface& device, const Json& deviceJson,
              const std::string& out)
{
    if (options.address)
        return fail(io, kExitUsage, messages::kAddressOnPlainDevice);
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options.json, deviceJson, refusal); };
    if (options.alternateSetting() >= device.info->alternateCount)
        return refuseWith({kExitFileRefused, "no-such-alternate",
                           messages::noSuchAlternate(options.alternateSetting(), device.info->alternateCount)});
    if (device.check().refusalFor(dfu::DeviceUse::Read, dfu::Spoken::ExtendedAndPlain))
        return refuseWith({kExitNoDevice, "upload-not-allowed", messages::kUploadNotAllowed});

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeReading});
    Result result;
    result.result = "failed";
    result.phase = Phase::ReadBack;
    int status = kExitDeviceFailed;
    std::string message;
    std::vector<std::uint8_t> data;
    dfu::Failure setup;
    if (const std::unique_ptr<usb::DeviceConnection> connection =
            openInterface(device, options.alternateSetting(), &setup)) {
        dfu::PlainDfuEngine engine(*connection, clock, static_cast<std::uint16_t>(device.info->interfaceNumber),
                                   device.functional().transferSize,
                                   device.functional().attributes.manifestationTolerant, io.stop);
        ProgressReport progress(io, clock, "read");
        const dfu::Outcome outcome =
            runPlainPhase(engine, progress, Phase::ReadBack, *options.length,
                          [&](const dfu::ProgressFn& report) { return engine.upload(*options.length, &data, report); });
        if (!outcome) {
            status = kExitDone;
        } else {
            if (outcome->kind == DfuFailureKind::Stopped) {
                result.result = "stopped";
                status = kExitStopped;
                message = messages::stoppedWhileReading(outputName(out));
            } else {
                // Frames come in order: those before the failing one arrived.
                result.bytes = outcome->address;
                result.failure = *outcome;
                message = messages::failedWhileReading(failureText(*result.failure), outputName(out));
            }
        }
    } else {
        result.failure = setup;
        message = messages::failedWhileReading(failureText(setup), outputName(out));
    }
    result.seconds = secondsBetween(start, clock.now());
    return finishRead(io, options.json, out, data, deviceJson, result, status, message);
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
    if (device->plain())
        return readPlain(options, io, *device, deviceJson, out);
    if (!options.address)
        return usageError(io, messages::kReadNeedsRange);
    const auto refuseWith = [&](const Refusal& refusal) { return refuse(io, options.json, deviceJson, refusal); };
    Result result;
    MappingHandle mapping = 0;
    if (DFUOPS_CreateMappingFromDevice(device->listed.path.c_str(), &mapping, nullptr) != DFU_SUCCESS)
        return refuseWith({kExitNoDevice, "layout-unreadable", messages::layoutUnreadable(device->listed.path)});
    std::variant<dfu::Memory, Refusal> memory = memoryOf(mapping, options.alternateSetting());
    if (Refusal* noSuchAlternate = std::get_if<Refusal>(&memory))
        return refuseWith(*noSuchAlternate);

    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros start = clock.now();
    if (io.stop.load())
        return refuseWith({kExitStopped, "stopped", messages::kStoppedBeforeReading});
    sequence::MemoryRead read;
    switch (read.start(device->listed.path, mapping, options.alternateSetting(), *options.address, *options.length)) {
    case Problem::None: break;
    case Problem::OutsideMemory: {
        const dfu::Memory& readable = std::get<dfu::Memory>(memory);
        const std::uint32_t at =
            firstAddressOutside(readable, *options.address, *options.length, dfu::kReadable).value_or(*options.address);
        return refuseWith(
            {kExitFileRefused, "outside-memory",
             messages::outsideReadableMemory(hex(*options.address, 8), *options.length, options.alternateSetting(),
                                             hex(at, 8), memoryRange(readable))});
    }
    case Problem::CannotReadBack: return refuseWith({kExitNoDevice, "upload-not-allowed", messages::kUploadNotAllowed});
    default:
        result.result = "failed";
        return finish(io, options.json, result, deviceJson, kExitDeviceFailed, messages::kReadRefused, "read");
    }

    ProgressReport progress(io, clock, "read");
    int status = kExitDeviceFailed;
    std::string message;
    result.result = "failed";
    drive(read, io, progress, [&](const Event& event) {
        result.phase = Phase::ReadBack;
        if (event.kind == Event::Kind::PhaseFinished) {
            status = kExitDone;
        } else if (event.kind == Event::Kind::Failed) {
            result.failure = event.failure;
            // Blocks are read in address order: those below the failing one arrived.
            if (event.failure.address > *options.address)
                result.bytes = std::min<std::uint64_t>(event.failure.address - *options.address, *options.length);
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

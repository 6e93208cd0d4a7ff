#include "dfulib/dfuops.h"

#include "dfulib/capabilities.h"
#include "dfulib/device_cache.h"
#include "dfulib/device_quirks.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/handle_registry.h"
#include "dfulib/image_registry.h"
#include "dfulib/image_store.h"
#include "dfulib/mapping.h"
#include "dfulib/memory_fit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace kivo::dfu;

namespace {

// What the worker and the status calls share.
struct OperationState {
    OperationContext launch{}; // the caller's fields, as launched
    std::shared_ptr<const Image> image;
    std::shared_ptr<usb::Transport> transport;
    std::shared_ptr<const DeviceInfo> device;
    PollingRule rule = PollingRule::EarlyWhenAnswered;
    std::atomic<bool> stop{false};

    std::mutex mutex; // guards the progress below
    std::uint8_t percent = 0;
    bool running = true;
    Failure failure;
    DfuStatus errorCode = DFU_SUCCESS;
    std::uint64_t confirmedBytes = 0; // of a download, once it has ended

    void setPercent(std::uint8_t value)
    {
        std::lock_guard lock(mutex);
        percent = std::max(percent, value); // never goes back
    }

    // Fills the whole record: the launched fields, then progress and failure.
    void fill(OperationContext* out)
    {
        std::lock_guard lock(mutex);
        *out = launch;
        out->percent = percent;
        writeFailure(failure, out);
        out->errorCode = errorCode;
        setConfirmedDownloadBytes(out, confirmedBytes);
    }
};

// The thread lives here, apart from the state the worker uses, so the
// worker never holds the last reference to its own thread.
struct Operation {
    std::shared_ptr<OperationState> state;
    std::thread worker;

    ~Operation()
    {
        state->stop.store(true);
        if (worker.joinable())
            worker.join();
    }
};

// A context's operations: the handles, and the launched ones whose worker
// may still run, to refuse a second operation on a busy device.
struct Operations {
    HandleRegistry<Operation, OperationHandle> registry;
    std::mutex runningMutex;
    std::vector<std::weak_ptr<OperationState>> running;
};

Operations& contextOperations()
{
    Context& context = currentContext();
    // The workers store read-back data in the image registry: make it before
    // this part, so it is destroyed after the workers are joined.
    imageRegistry();
    return context.part<Operations>();
}

HandleRegistry<Operation, OperationHandle>& operations()
{
    return contextOperations().registry;
}

bool deviceBusy(const usb::InterfacePath& path)
{
    Operations& ops = contextOperations();
    std::lock_guard lock(ops.runningMutex);
    std::erase_if(ops.running, [](const std::weak_ptr<OperationState>& w) { return w.expired(); });
    for (const auto& weak : ops.running) {
        auto op = weak.lock();
        if (!op)
            continue;
        std::lock_guard opLock(op->mutex);
        if (op->running && op->device->path == path)
            return true;
    }
    return false;
}

DfuStatus deviceStatusFor(DfuOpenProblem problem)
{
    return problem == DfuOpenProblem::Permission ? DFU_ERROR_PERMISSION : DFU_ERROR_DEVICE;
}

bool sectorCovers(const Memory& memory, std::uint64_t address, std::uint64_t length, std::uint8_t access)
{
    return !firstAddressOutside(memory, address, length, access);
}

// Does the plan fit the device as it describes itself now?
bool planFitsDevice(const OperationPlan& plan, const DeviceInfo& device)
{
    if (device.functional.transferSize == 0 || plan.transferSize != device.functional.transferSize ||
        plan.alternate >= device.layouts.size())
        return false;
    if (!deviceAllows(device, plan.operation))
        return false;
    std::optional<Memory> memory = parseMemoryLayout(device.layouts[plan.alternate]);
    if (!memory)
        return false;
    switch (plan.operation) {
    case DFU_OP_ERASE:
        return std::all_of(plan.sectors.begin(), plan.sectors.end(),
                           [&](const Sector& s) { return sectorCovers(*memory, s.address, s.size, kErasable); });
    case DFU_OP_DOWNLOAD:
        return std::all_of(plan.blocks.begin(), plan.blocks.end(), [&](const DataBlock& b) {
            return !b.data.empty() && b.data.size() <= device.functional.transferSize &&
                   sectorCovers(*memory, b.address, b.data.size(), kWritable);
        });
    case DFU_OP_UPLOAD:
        return std::all_of(plan.ranges.begin(), plan.ranges.end(), [&](const AddressRange& r) {
            return sectorCovers(*memory, r.address, r.length, kReadable);
        });
    default: return false;
    }
}

// Percent of a phase, held below 100 until the whole operation has succeeded.
std::uint8_t percentOf(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return 0;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(99, done * 100 / total));
}

Outcome runPhase(DfuEngine& engine, OperationState& op, std::vector<std::vector<std::uint8_t>>* readBack)
{
    const OperationPlan& plan = *op.image->plan;
    std::uint64_t total = 0;
    ProgressFn progress = [&](std::uint64_t done) { op.setPercent(percentOf(done, total)); };
    switch (plan.operation) {
    case DFU_OP_ERASE:
        for (const Sector& s : plan.sectors)
            total += s.size;
        return engine.erase(plan.sectors, progress);
    case DFU_OP_DOWNLOAD: {
        for (const DataBlock& b : plan.blocks)
            total += b.data.size();
        // The plan was checked against this layout at launch (planFitsDevice).
        const std::optional<Memory> memory = parseMemoryLayout(op.device->layouts.at(plan.alternate));
        return engine.download(plan.blocks, memory ? memory->sectors : std::vector<Sector>{}, progress);
    }
    default:
        for (const AddressRange& r : plan.ranges)
            total += r.length;
        return engine.upload(plan.ranges, readBack, progress);
    }
}

void runOperation(const std::shared_ptr<OperationState>& op)
{
    const OperationPlan& plan = *op->image->plan;
    Outcome outcome;
    std::vector<std::vector<std::uint8_t>> readBack;
    // A device that once misbehaved on an early poll is honoured from the start.
    const PollingRule rule = op->rule == PollingRule::EarlyWhenAnswered && misbehavesOnEarlyPoll(*op->device)
                                 ? PollingRule::HonourTimeouts
                                 : op->rule;
    bool misbehaved = false;
    std::uint64_t confirmed = 0;
    auto opened = op->transport->open(op->device->path.text());
    std::unique_ptr<usb::DeviceConnection> connection = opened ? std::move(*opened) : nullptr;
    const int interfaceNumber = static_cast<int>(op->device->interfaceNumber);
    usb::UsbResult<void> ready = usb::UsbStatus::Ok;
    if (connection) {
        ready = connection->claimInterface(interfaceNumber);
        if (ready)
            ready = connection->setAlternateSetting(interfaceNumber, plan.alternate);
    }
    // A device that cannot be opened or claimed is named as what it is:
    // gone, not ours to open, or held by another program.
    if (!connection) {
        outcome = Failure{setupFailureKind(opened.status())};
    } else if (!ready) {
        outcome = Failure{setupFailureKind(ready.status())};
    } else {
        DfuEngine engine(*connection, op->transport->clock(), static_cast<std::uint16_t>(interfaceNumber),
                         op->device->functional.transferSize, rule, op->stop);
        outcome = engine.bringToIdle();
        if (!outcome)
            outcome = runPhase(engine, *op, &readBack);
        if (!outcome)
            outcome = engine.bringToIdle(); // leave the device in dfuIDLE
        else if (outcome->kind != DfuFailureKind::Unplugged)
            engine.bringToIdle(); // best effort: the failure stays what it was
        misbehaved = engine.misbehavedOnEarlyPoll();
        if (plan.operation == DFU_OP_DOWNLOAD)
            confirmed = engine.confirmedBytes();
    }
    connection.reset();
    if (misbehaved)
        rememberEarlyPollMisbehaviour(*op->device);
    if (!outcome && plan.operation == DFU_OP_UPLOAD)
        storeReadBack(op->image, std::move(readBack));

    std::lock_guard lock(op->mutex);
    op->running = false;
    op->confirmedBytes = confirmed;
    if (!outcome) {
        op->percent = 100;
        return;
    }
    op->failure = *outcome;
    // A stop is the caller's choice, not a device failure; the record then
    // says so through failureKind and a percent below 100.
    if (outcome->kind != DfuFailureKind::Stopped)
        op->errorCode = outcome->kind == DfuFailureKind::Refused        ? DFU_ERROR_MEMORY
                        : outcome->kind == DfuFailureKind::AccessDenied ? DFU_ERROR_PERMISSION
                                                                        : DFU_ERROR_DEVICE;
}

} // namespace

DfuStatus DFUOPS_CreateMappingFromDevice(const char* path, MappingHandle* mapping, std::uint32_t* alternateCount)
{
    if (!path || !mapping)
        return DFU_ERROR_BAD_ARGUMENT;
    DfuOpenProblem problem = DfuOpenProblem::None;
    std::shared_ptr<const DeviceInfo> device = deviceInfo(path, &problem);
    if (!device)
        return deviceStatusFor(problem);
    // A transfer size of 0 could never move data: such a device is refused.
    if (device->functional.transferSize == 0)
        return DFU_ERROR_DEVICE;
    // Identical layouts give the mapping made before, without allocating.
    DfuStatus status = DFUMAP_CreateMapping(device->layouts, device->functional.transferSize, mapping);
    if (status == DFU_SUCCESS && alternateCount)
        *alternateCount = device->alternateCount;
    return status;
}

DfuStatus DFUOPS_LaunchOperation(const OperationContext* context, OperationHandle* operation)
{
    if (!context || !operation)
        return DFU_ERROR_BAD_ARGUMENT;
    // Copied out of the packed record before they are compared by reference.
    const Guid dfuGuid = context->dfuGuid;
    const Guid appGuid = context->appGuid;
    if (!(dfuGuid == DfuInterfaceGuid) || !(appGuid == AppModeGuid))
        return DFU_ERROR_BAD_ARGUMENT;
    const char* pathEnd = static_cast<const char*>(std::memchr(context->devicePath, 0, sizeof context->devicePath));
    if (!pathEnd || pathEnd == context->devicePath)
        return DFU_ERROR_BAD_ARGUMENT;
    const std::int32_t code = context->operation;
    if (code != DFU_OP_UPLOAD && code != DFU_OP_ERASE && code != DFU_OP_DOWNLOAD)
        return DFU_ERROR_BAD_ARGUMENT;
    std::shared_ptr<const Image> image = imageForOperation(context->image);
    if (!image)
        return DFU_ERROR_BAD_HANDLE;
    if (!image->plan || image->plan->operation != code)
        return DFU_ERROR_BAD_ARGUMENT;

    auto op = std::make_shared<OperationState>();
    op->transport = DFU_Transport();
    if (!op->transport)
        return DFU_ERROR_DEVICE;
    const std::string path(context->devicePath, pathEnd);
    DfuOpenProblem problem = DfuOpenProblem::None;
    op->device = deviceInfo(path, &problem);
    if (!op->device)
        return deviceStatusFor(problem);
    if (!planFitsDevice(*image->plan, *op->device))
        return DFU_ERROR_MEMORY;
    if (deviceBusy(op->device->path))
        return DFU_ERROR_STATE;

    // Only the caller's fields carry over; what a previous operation left in
    // the record (percent, errorCode, the library's bytes) does not.
    OperationContext& launch = op->launch;
    launch.dfuGuid = context->dfuGuid;
    launch.appGuid = context->appGuid;
    launch.operation = code;
    launch.dontSendFF = context->dontSendFF;
    launch.image = context->image;
    std::memcpy(launch.devicePath, context->devicePath, static_cast<std::size_t>(pathEnd - context->devicePath));
    launch.errorCode = DFU_SUCCESS;
    op->image = std::move(image);
    op->rule = pollingRule();

    auto holder = std::make_shared<Operation>();
    holder->state = op;
    Operations& ops = contextOperations();
    {
        std::lock_guard lock(ops.runningMutex);
        ops.running.push_back(op);
    }
    // The worker runs in the context the operation was launched in.
    holder->worker = std::thread([op, context = &currentContext()] {
        ContextScope scope(*context);
        runOperation(op);
    });
    *operation = ops.registry.add(std::move(holder));
    return DFU_SUCCESS;
}

DfuStatus DFUOPS_GetOperationStatus(OperationHandle operation, OperationContext* context)
{
    if (!context)
        return DFU_ERROR_BAD_ARGUMENT;
    std::shared_ptr<Operation> op = operations().find(operation);
    if (!op)
        return DFU_ERROR_BAD_HANDLE;
    op->state->fill(context);
    return DFU_SUCCESS;
}

DfuStatus DFUOPS_StopOperation(OperationHandle operation, OperationContext* context)
{
    std::shared_ptr<Operation> op = operations().find(operation);
    if (!op)
        return DFU_ERROR_BAD_HANDLE;
    // The stop request is visible before the handle goes, so a caller that
    // sees the handle gone knows the worker has been told.
    op->state->stop.store(true);
    if (!operations().remove(operation))
        return DFU_ERROR_BAD_HANDLE; // another stop took it
    if (op->worker.joinable())
        op->worker.join();
    if (context)
        op->state->fill(context);
    return DFU_SUCCESS;
}

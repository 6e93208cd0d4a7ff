#include "dfulib/dfuops.h"

#include "dfulib/device_cache.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "dfulib/handle_registry.h"
#include "dfulib/image_registry.h"
#include "dfulib/image_store.h"
#include "dfulib/mapping.h"
#include "dfulib/operation.h"

#include <cstring>

using namespace kivo;
using namespace kivo::dfu;

// The C-style operation calls: thin adapters over dfu::Operation (record in,
// record out).

namespace {

// A launched operation behind its handle: the caller's record fields, the
// image it keeps alive, and the work.
struct LaunchedOperation {
    OperationContext launch{}; // the caller's fields, as launched
    std::shared_ptr<const Image> image;
    std::unique_ptr<Operation> work;

    // Fills the whole record: the launched fields, then progress and failure.
    void fill(OperationContext* out) const
    {
        const OperationStatus status = work->status();
        *out = launch;
        out->percent = status.percent;
        writeFailure(status.outcome.value_or(Failure{}), out);
        out->errorCode = status.outcome ? errorCodeOf(*status.outcome) : DFU_SUCCESS;
        // Once a download has ended: how much of it the device confirmed.
        setConfirmedDownloadBytes(out,
                                  launch.operation == DFU_OP_DOWNLOAD && !status.running ? status.bytesConfirmed : 0);
    }
};

HandleRegistry<LaunchedOperation, OperationHandle>& operations()
{
    // The workers store read-back data in the image registry: make it before
    // this part, so it is destroyed after the workers are joined.
    imageRegistry();
    return currentContext().part<HandleRegistry<LaunchedOperation, OperationHandle>>();
}

DeviceUse useOf(std::int32_t operation)
{
    return operation == DFU_OP_UPLOAD ? DeviceUse::Read : DeviceUse::Update;
}

} // namespace

DfuStatus DFUOPS_CreateMappingFromDevice(const char* path, MappingHandle* mapping, std::uint32_t* alternateCount)
{
    if (!path || !mapping)
        return DFU_ERROR_BAD_ARGUMENT;
    RefusalReason why = RefusalReason::Gone;
    std::shared_ptr<const DeviceInfo> device = deviceInfo(path, &why);
    if (!device)
        return errorCodeOf(Refusal{why});
    // A transfer size of 0 could never move data: such a device is refused.
    if (device->functional.transferSize == 0)
        return DFU_ERROR_DEVICE;
    // Identical layouts give the mapping made before, without allocating.
    const std::optional<MappingHandle> made = deviceMapping(*device);
    if (!made)
        return DFU_ERROR_BAD_ARGUMENT;
    *mapping = *made;
    if (alternateCount)
        *alternateCount = device->alternateCount;
    return DFU_SUCCESS;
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

    SessionRequest request;
    request.path = std::string(context->devicePath, pathEnd);
    request.use = useOf(code);
    request.alternate = image->plan->alternate;
    Operation::DataSink sink;
    if (code == DFU_OP_UPLOAD)
        sink = [image](std::vector<std::vector<std::uint8_t>>&& data) { storeReadBack(image, std::move(data)); };
    auto started = Operation::start(request, planOf(*image->plan), Operation::SessionAfter::Closed, std::move(sink));
    if (const Refusal* refused = std::get_if<Refusal>(&started))
        return errorCodeOf(*refused);

    auto launched = std::make_shared<LaunchedOperation>();
    // Only the caller's fields carry over; what a previous operation left in
    // the record (percent, errorCode, the library's bytes) does not.
    OperationContext& launch = launched->launch;
    launch.dfuGuid = context->dfuGuid;
    launch.appGuid = context->appGuid;
    launch.operation = code;
    launch.dontSendFF = context->dontSendFF;
    launch.image = context->image;
    std::memcpy(launch.devicePath, context->devicePath, static_cast<std::size_t>(pathEnd - context->devicePath));
    launch.errorCode = DFU_SUCCESS;
    launched->image = std::move(image);
    launched->work = std::move(std::get<std::unique_ptr<Operation>>(started));
    *operation = operations().add(std::move(launched));
    return DFU_SUCCESS;
}

DfuStatus DFUOPS_GetOperationStatus(OperationHandle operation, OperationContext* context)
{
    if (!context)
        return DFU_ERROR_BAD_ARGUMENT;
    std::shared_ptr<LaunchedOperation> op = operations().find(operation);
    if (!op)
        return DFU_ERROR_BAD_HANDLE;
    op->fill(context);
    return DFU_SUCCESS;
}

DfuStatus DFUOPS_StopOperation(OperationHandle operation, OperationContext* context)
{
    std::shared_ptr<LaunchedOperation> op = operations().find(operation);
    if (!op)
        return DFU_ERROR_BAD_HANDLE;
    // The stop request is visible before the handle goes, so a caller that
    // sees the handle gone knows the worker has been told.
    op->work->requestStop();
    if (!operations().remove(operation))
        return DFU_ERROR_BAD_HANDLE; // another stop took it
    op->work->stop();
    if (context)
        op->fill(context);
    return DFU_SUCCESS;
}

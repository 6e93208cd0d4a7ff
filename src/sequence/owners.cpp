/*
 * Binds the handle owners to the library calls that release, copy and stop what they hold. The
 * results of the releasing calls are dropped, since a destructor has nobody to report them to.
 */
#include "sequence/owners.h"

#include "dfulib/dfudev.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"

namespace kivo::sequence {

namespace releasers {

void destroyImage(ImageHandle image)
{
    DFUFILE_DestroyImage(&image);
}

void stopOperation(OperationHandle operation)
{
    OperationContext ignored{};
    DFUOPS_StopOperation(operation, &ignored);
}

void closeFile(DfuFileHandle file)
{
    DFUFILE_CloseDFUFile(file);
}

void closeDevice(DeviceHandle device)
{
    DFUDEV_Close(&device);
}

} // namespace releasers

ImageOwner ImageOwner::duplicate() const
{
    ImageHandle copy = 0;
    if (!*this || DFUFILE_DuplicateImage(get(), &copy) != DFU_SUCCESS)
        return ImageOwner();
    return ImageOwner(copy);
}

void OperationOwner::stop(OperationContext* record)
{
    if (!record)
        return reset();
    // Ownership is given up before the call, so the destructor cannot stop the same operation
    // again.
    if (const OperationHandle handle = release())
        DFUOPS_StopOperation(handle, record);
}

} // namespace kivo::sequence

#include "sequence/owners.h"

#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"

namespace kivo::sequence {

void ImageOwner::reset()
{
    ImageHandle handle = std::exchange(m_handle, {});
    if (handle != 0)
        DFUFILE_DestroyImage(&handle);
}

ImageOwner ImageOwner::duplicate() const
{
    ImageHandle copy = 0;
    if (m_handle == 0 || DFUFILE_DuplicateImage(m_handle, &copy) != DFU_SUCCESS)
        return ImageOwner();
    return ImageOwner(copy);
}

void OperationOwner::stop(OperationContext* record)
{
    const OperationHandle handle = std::exchange(m_handle, {});
    if (handle == 0)
        return;
    OperationContext ignored{};
    DFUOPS_StopOperation(handle, record ? record : &ignored);
}

} // namespace kivo::sequence

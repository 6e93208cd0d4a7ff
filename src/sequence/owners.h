// Owners of the DFU libraries' handles: each releases its handle exactly
// once, when it is destroyed, reset or moved over, unless the handle was
// handed on with release(). Move-only, so a handle never has two owners.
#pragma once

#include "dfulib/dfu_types.h"

#include <utility>

namespace kivo::sequence {

// The one owner shape. Holds a Handle (a DfuHandle; 0 = none) and calls
// Release(handle) exactly once for each handle it holds: when it is
// destroyed, on reset(), or when another owner is move-assigned over it. An
// empty owner releases nothing. Release must not throw.
template <class Handle, auto Release>
class HandleOwner {
public:
    HandleOwner() = default;
    explicit HandleOwner(Handle handle) : m_handle(handle) {}
    ~HandleOwner() { reset(); }
    HandleOwner(HandleOwner&& other) noexcept : m_handle(other.release()) {}
    HandleOwner& operator=(HandleOwner&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = other.release();
        }
        return *this;
    }
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;

    Handle get() const { return m_handle; }
    explicit operator bool() const { return static_cast<bool>(m_handle); }
    // Hands the handle to the caller, who releases it from then on; the
    // owner is empty afterwards.
    Handle release() { return std::exchange(m_handle, Handle{}); }
    // Releases the handle now, if there is one; the owner is empty afterwards.
    void reset()
    {
        if (const Handle handle = release())
            Release(handle);
    }

private:
    Handle m_handle{};
};

// How each kind of handle is released; the owners below call these.
namespace releasers {
void destroyImage(ImageHandle image);          // DFUFILE_DestroyImage
void stopOperation(OperationHandle operation); // DFUOPS_StopOperation, its record not wanted
void closeFile(DfuFileHandle file);            // DFUFILE_CloseDFUFile
void closeDevice(DeviceHandle device);         // DFUDEV_Close
} // namespace releasers

// An image of the file library, destroyed with DFUFILE_DestroyImage.
// Destroying the handle of an image that a running operation uses is safe:
// the operation keeps the image alive.
class ImageOwner : public HandleOwner<ImageHandle, &releasers::destroyImage> {
public:
    using HandleOwner::HandleOwner;
    // An independent copy, as it is now (plans included); empty on failure.
    ImageOwner duplicate() const;
};

// A running operation of the operation library. Destroying or resetting the
// owner stops the operation (DFUOPS_StopOperation: within one request, the
// device left in dfuIDLE where it can) and waits for its worker.
class OperationOwner : public HandleOwner<OperationHandle, &releasers::stopOperation> {
public:
    using HandleOwner::HandleOwner;
    // Stops the operation and fills *record as the stop call does (may be
    // null). Does nothing when there is no operation.
    void stop(OperationContext* record);
};

// An open .dfu file of the file library (DFUFILE_OpenExistingDFUFile),
// closed with DFUFILE_CloseDFUFile. Images read from the file live on after
// it is closed.
using FileOwner = HandleOwner<DfuFileHandle, &releasers::closeFile>;

// An open device of the device library (DFUDEV_Open), closed with DFUDEV_Close.
using DeviceOwner = HandleOwner<DeviceHandle, &releasers::closeDevice>;

} // namespace kivo::sequence

// Owners of the DFU libraries' handles: each releases its handle exactly
// once, when it is destroyed or reset, unless the handle was handed on with
// release(). Move-only, so a handle never has two owners.
#pragma once

#include "dfulib/dfu_types.h"

#include <utility>

namespace kivo::sequence {

// An image of the file library. Destroying the handle of an image that a
// running operation uses is safe: the operation keeps the image alive.
class ImageOwner {
public:
    ImageOwner() = default;
    explicit ImageOwner(ImageHandle handle) : m_handle(handle) {}
    ~ImageOwner() { reset(); }
    ImageOwner(ImageOwner&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    ImageOwner& operator=(ImageOwner&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    ImageOwner(const ImageOwner&) = delete;
    ImageOwner& operator=(const ImageOwner&) = delete;

    ImageHandle get() const { return m_handle; }
    explicit operator bool() const { return static_cast<bool>(m_handle); }
    // Hands the handle to the caller, who releases it from then on.
    ImageHandle release() { return std::exchange(m_handle, {}); }
    // Destroys the image (DFUFILE_DestroyImage) if there is one.
    void reset();
    // An independent copy, as it is now (plans included); empty on failure.
    ImageOwner duplicate() const;

private:
    ImageHandle m_handle = 0;
};

// A running operation of the operation library. Destroying or resetting the
// owner stops the operation (DFUOPS_StopOperation: within one request, the
// device left in dfuIDLE where it can) and waits for its worker.
class OperationOwner {
public:
    OperationOwner() = default;
    explicit OperationOwner(OperationHandle handle) : m_handle(handle) {}
    ~OperationOwner() { reset(); }
    OperationOwner(OperationOwner&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    OperationOwner& operator=(OperationOwner&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    OperationOwner(const OperationOwner&) = delete;
    OperationOwner& operator=(const OperationOwner&) = delete;

    OperationHandle get() const { return m_handle; }
    explicit operator bool() const { return static_cast<bool>(m_handle); }
    // Stops the operation and fills *record as the stop call does (may be
    // null). Does nothing when there is no operation.
    void stop(OperationContext* record);
    void reset() { stop(nullptr); }

private:
    OperationHandle m_handle = 0;
};

} // namespace kivo::sequence

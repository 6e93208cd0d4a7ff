// The one failure type of the DFU libraries: made by the engines (and by
// opening a device for an operation), carried unchanged by the operation,
// the update sequence's events and the front-ends, and put into words only
// by sequence/report.h.
#pragma once

#include "dfulib/dfu_types.h"

#include <cstdint>
#include <optional>

namespace kivo::dfu {

// A GETSTATUS answer the device sent about a failure: its bStatus and bState.
struct DeviceReport {
    std::uint8_t status = 0;
    std::uint8_t state = 0;
    friend bool operator==(const DeviceReport&, const DeviceReport&) = default;
};

// Why a piece of work failed or ended early.
struct Failure {
    Failure() = default;
    explicit Failure(DfuFailureKind what) : kind(what) {}
    Failure(DfuFailureKind what, std::optional<DeviceReport> sent, std::uint32_t at = 0, std::uint64_t confirmed = 0)
        : kind(what), report(sent), address(at), bytesConfirmed(confirmed)
    {}

    DfuFailureKind kind = DfuFailureKind::None;
    // Only when the device sent one for this failure (its error status, or
    // its answer to the GETSTATUS asked after a failed request); never made
    // up: a device gone, one not opened, a timed-out request sent none.
    std::optional<DeviceReport> report;
    // The device address the failing work was for (a plain device: the
    // offset in the image); 0 where no address belongs to it.
    std::uint32_t address = 0;
    // The data bytes the device confirmed before the failure: of a download
    // the leading blocks in the order they were sent (a block in doubt and
    // those sent again with it count only once confirmed anew), of an upload
    // the bytes received.
    std::uint64_t bytesConfirmed = 0;

    friend bool operator==(const Failure&, const Failure&) = default;
};

// nullopt: success.
using Outcome = std::optional<Failure>;

// The failure bytes of the operation record (failureKind, dfuStatus,
// dfuState, failureAddress, and in the library's bytes whether the device
// sent its report and the bytes confirmed), written by the operation
// library's status calls. Status and state are 0 when the device sent none.
void writeFailure(const Failure& failure, OperationContext* record);
// The one reading of those bytes, for the C-style callers and tests.
Failure failureOf(const OperationContext& record);

} // namespace kivo::dfu

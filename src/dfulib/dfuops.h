// The operation library: the device's memory mapping and the long-running
// erase, program and read-back operations, each on a worker thread of its own
// while the caller polls a status record.
#pragma once

#include "dfulib/dfu_types.h"

// Reads the memory-layout strings of every alternate setting of the DFU
// interface at `path` into a mapping (dfulib/mapping.h). The same device
// yields the same handle each time without new allocations. alternateCount
// may be null. May touch the bus (the first time a device is seen).
// Errors: DFU_ERROR_BAD_ARGUMENT (null path or mapping; a layout string that
// does not parse), DFU_ERROR_PERMISSION (present but not ours to open),
// DFU_ERROR_DEVICE (no such device, descriptors unreadable, or a transfer
// size of 0).
DfuStatus DFUOPS_CreateMappingFromDevice(const char* path, MappingHandle* mapping, std::uint32_t* alternateCount);

// Validates the record (GUIDs, path, operation code, an image filtered for
// that operation) and starts the operation on its own thread; returns at once.
// The record is copied; the image is kept alive for the operation until it is
// stopped. *operation is written only on success.
// Errors, each a refusal with no USB traffic: DFU_ERROR_BAD_ARGUMENT (null
// argument; the record's GUIDs, path or operation code; an image not
// filtered for that operation), DFU_ERROR_BAD_HANDLE (image),
// DFU_ERROR_MEMORY (a plan that does not fit the device as it describes
// itself, an operation its bmAttributes do not allow included; see
// capabilities.h), DFU_ERROR_PERMISSION (device present but not ours),
// DFU_ERROR_DEVICE (no such device, or no transport installed),
// DFU_ERROR_STATE (another operation still works on that device).
DfuStatus DFUOPS_LaunchOperation(const OperationContext* context, OperationHandle* operation);

// Fills the whole record with the operation's current state: percent rises
// monotonically and reaches 100 only when the device has reported success for
// all of the work; any failure sets errorCode to a failure value (and
// failureKind, dfuStatus, dfuState, failureAddress) and never 100 with success:
// DFU_ERROR_MEMORY for a block the device's memory cannot take,
// DFU_ERROR_PERMISSION for a device this user may not open (AccessDenied),
// DFU_ERROR_DEVICE for every other failure (a device gone or held by another
// program at the open included). Once a download has ended, its library
// bytes say how much of it the device confirmed (confirmedDownloadBytes).
// Never touches the bus. Errors: DFU_ERROR_BAD_ARGUMENT (null record),
// DFU_ERROR_BAD_HANDLE (unknown or stopped operation). The operation's own
// failure is in the record, not in the returned status.
DfuStatus DFUOPS_GetOperationStatus(OperationHandle operation, OperationContext* context);

// Stops the operation within one request (a job the device is busy with is
// let finish, within its bound), waits for its thread, leaves the device in
// dfuIDLE where it can, and fills the record as the status call does
// (operation and image still name the stopped operation). An operation
// stopped before it finished says so with failureKind Stopped and a percent
// below 100; its errorCode stays as it was. The handle is gone as soon as the
// worker has been told to stop. The record may be launched again with
// operation and image changed; the new operation starts from 0 with no error.
// context may be null. Blocks until the worker has ended.
// Errors: DFU_ERROR_BAD_HANDLE (unknown operation, or another stop took it).
DfuStatus DFUOPS_StopOperation(OperationHandle operation, OperationContext* context);

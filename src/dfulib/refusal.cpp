/*
 * Translates between error vocabularies through switches that keep no state. A USB status becomes
 * a Refusal, a Refusal becomes either a Failure or a C-style code, and a Failure becomes a code as
 * well. The two routes to a code can differ: Busy gives DFU_ERROR_STATE directly, but through
 * failureOf it becomes Refused and then DFU_ERROR_MEMORY.
 */
#include "dfulib/refusal.h"

namespace kivo::dfu {

Refusal refusalOfSetup(usb::UsbStatus status)
{
    switch (status) {
    case usb::UsbStatus::NoDevice:
    case usb::UsbStatus::NotFound: return {RefusalReason::Gone};
    case usb::UsbStatus::Access: return {RefusalReason::NoAccess};
    case usb::UsbStatus::Busy: return {RefusalReason::InUse};
    case usb::UsbStatus::Stall: return {RefusalReason::RequestFailed, DfuFailureKind::Stall};
    case usb::UsbStatus::Timeout: return {RefusalReason::RequestFailed, DfuFailureKind::Timeout};
    // Ok would land here too, so call this only with the status of a step that failed.
    default: return {RefusalReason::RequestFailed, DfuFailureKind::Protocol};
    }
}

Failure failureOf(const Refusal& refusal)
{
    switch (refusal.reason) {
    case RefusalReason::Gone: return Failure{DfuFailureKind::Unplugged};
    case RefusalReason::NoAccess: return Failure{DfuFailureKind::AccessDenied};
    case RefusalReason::InUse: return Failure{DfuFailureKind::InUse};
    // Whoever makes a RequestFailed refusal must fill in requestFailure: left at None, it would
    // reach errorCodeOf as DFU_SUCCESS.
    case RefusalReason::RequestFailed: return Failure{refusal.requestFailure};
    case RefusalReason::Unreadable: return Failure{DfuFailureKind::Protocol};
    default: return Failure{DfuFailureKind::Refused};
    }
}

DfuStatus errorCodeOf(const Refusal& refusal)
{
    switch (refusal.reason) {
    case RefusalReason::NoAccess: return DFU_ERROR_PERMISSION;
    case RefusalReason::Busy: return DFU_ERROR_STATE;
    case RefusalReason::CannotDownload:
    case RefusalReason::CannotUpload:
    case RefusalReason::NotManifestationTolerant:
    case RefusalReason::NoSuchAlternate: return DFU_ERROR_MEMORY;
    default: return DFU_ERROR_DEVICE;
    }
}

DfuStatus errorCodeOf(const Failure& failure)
{
    switch (failure.kind) {
    case DfuFailureKind::None:
    case DfuFailureKind::Stopped: return DFU_SUCCESS;
    case DfuFailureKind::Refused: return DFU_ERROR_MEMORY;
    case DfuFailureKind::AccessDenied: return DFU_ERROR_PERMISSION;
    default: return DFU_ERROR_DEVICE;
    }
}

} // namespace kivo::dfu

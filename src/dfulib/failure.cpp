#include "dfulib/failure.h"

namespace kivo::dfu {

namespace {

// Library byte 324 of the record: bit 0 set when the device sent the
// status and state of bytes 310 and 311.
constexpr std::size_t kFlagsByte = 324 - 316;
constexpr std::uint8_t kReportSent = 0x01;

} // namespace

void writeFailure(const Failure& failure, OperationContext* record)
{
    record->failureKind = static_cast<std::uint8_t>(failure.kind);
    record->dfuStatus = failure.report ? failure.report->status : 0;
    record->dfuState = failure.report ? failure.report->state : 0;
    record->failureAddress = failure.address;
    record->library316[kFlagsByte] = failure.report ? kReportSent : 0;
}

Failure failureOf(const OperationContext& record)
{
    Failure failure;
    failure.kind = static_cast<DfuFailureKind>(record.failureKind);
    if (record.library316[kFlagsByte] & kReportSent)
        failure.report = DeviceReport{record.dfuStatus, record.dfuState};
    failure.address = record.failureAddress;
    failure.bytesConfirmed = confirmedDownloadBytes(record);
    return failure;
}

} // namespace kivo::dfu

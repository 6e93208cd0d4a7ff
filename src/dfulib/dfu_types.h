// Types, codes and records shared by the three DFU libraries (device,
// operation, file) and their callers.
//
// Every call of the libraries returns a DfuStatus: DFU_SUCCESS or a failure
// value. Callers compare with DFU_SUCCESS; the failure values exist so that
// tests and the command-line tool can tell why.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

using DfuStatus = std::uint32_t;

inline constexpr DfuStatus DFU_SUCCESS = 0x12340000;
inline constexpr DfuStatus DFU_ERROR_BAD_HANDLE = 0x12340001;   // zero, stale or destroyed handle
inline constexpr DfuStatus DFU_ERROR_BAD_ARGUMENT = 0x12340002; // null pointer, bad code, bad record
inline constexpr DfuStatus DFU_ERROR_FILE = 0x12340003;         // file missing, unreadable or malformed
inline constexpr DfuStatus DFU_ERROR_DEVICE = 0x12340004;       // device gone, refused, stalled, timed out
inline constexpr DfuStatus DFU_ERROR_PERMISSION = 0x12340005;   // device present but not ours to open
inline constexpr DfuStatus DFU_ERROR_MEMORY = 0x12340006;       // data outside the device's usable memory
inline constexpr DfuStatus DFU_ERROR_STATE = 0x12340007;        // operation refused in the current state

// Operation codes of OperationContext::operation.
inline constexpr std::int32_t DFU_OP_UPLOAD = 2;   // read device memory into the image
inline constexpr std::int32_t DFU_OP_ERASE = 3;    // erase the sectors the image touches
inline constexpr std::int32_t DFU_OP_DOWNLOAD = 4; // program the image into the device

// Opaque handles, one distinct type for each kind, so that passing one kind
// for another does not compile. Each is four bytes holding the library's
// number (records keep their layout); 0 always means "none" and is never
// handed out. A literal 0 converts to any of them ("none"), as a null pointer
// constant does; any other number must be wrapped explicitly.
template <class Kind>
struct DfuHandle {
    std::uint32_t value = 0;

    constexpr DfuHandle() = default;
    constexpr explicit DfuHandle(std::uint32_t number) : value(number) {}
    // Only a literal 0 gets here: it is a null pointer constant.
    constexpr DfuHandle(struct NoHandle*) {}

    constexpr explicit operator bool() const { return value != 0; }
    friend constexpr bool operator==(DfuHandle, DfuHandle) = default;
    friend constexpr auto operator<=>(DfuHandle, DfuHandle) = default;
};

using DeviceHandle = DfuHandle<struct DeviceHandleKind>;
using OperationHandle = DfuHandle<struct OperationHandleKind>;
using ImageHandle = DfuHandle<struct ImageHandleKind>;
using DfuFileHandle = DfuHandle<struct DfuFileHandleKind>;
using MappingHandle = DfuHandle<struct MappingHandleKind>;
static_assert(sizeof(ImageHandle) == 4 && alignof(ImageHandle) == 4);

// The standard 16-byte GUID record: a 32-bit value, two 16-bit values and
// eight bytes; the wider fields little-endian in memory.
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// Device-interface class of DFU-mode interfaces.
inline constexpr Guid DfuInterfaceGuid{0x3FE809AB, 0xFB91, 0x4CB5, {0xA6, 0x43, 0x69, 0x67, 0x0D, 0x52, 0x36, 0x6E}};
// Device-interface class of run-time (application mode) DFU interfaces.
inline constexpr Guid AppModeGuid{0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};

inline bool operator==(const Guid& a, const Guid& b)
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i])
            return false;
    return true;
}

// Why an operation failed, kept in the library's bytes of the record so a
// caller can later give a detailed message.
enum class DfuFailureKind : std::uint8_t {
    None = 0,
    DeviceStatus = 1, // the device reported a DFU error status (see dfuStatus)
    Stall = 2,        // a request was stalled
    Timeout = 3,      // a request or the device's busy time ran past its bound
    Unplugged = 4,    // the device went away
    Protocol = 5,     // the device answered in a state the protocol does not allow
    Refused = 6,      // the image does not fit the device's memory
    Stopped = 7,      // stopped by the caller before it finished
    InUse = 8,        // another program holds the device's interface
    AccessDenied = 9, // the device is present, but the system does not let this user open it
};

#pragma pack(push, 1)
// The 348-byte launch and status record of the operation library.
// A caller building a launch record starts from all zeros and sets dfuGuid,
// appGuid, operation, dontSendFF, image and devicePath. The status call fills
// the whole record; percent and errorCode report progress and failure.
struct OperationContext {
    Guid dfuGuid;                 // 0
    Guid appGuid;                 // 16
    std::int32_t operation;       // 32
    std::int32_t dontSendFF;      // 36: 1 = blocks of only 0xFF over erased sectors may be skipped
    ImageHandle image;            // 40
    char devicePath[260];         // 44: zero-terminated, at most 259 characters
    std::uint8_t reserved304[4];  // 304: left zero
    std::uint8_t percent;         // 308: 0..100, 100 = finished
    std::uint8_t failureKind;     // 309: DfuFailureKind of a failure
    std::uint8_t dfuStatus;       // 310: bStatus the device sent about a failure (0 when it sent none)
    std::uint8_t dfuState;        // 311: bState the device sent about a failure (0 when it sent none)
    std::uint32_t failureAddress; // 312: device address the failing request worked on
    std::uint8_t library316[21];  // 316: the library's; 316..323 see confirmedDownloadBytes, 324 failure.h
    std::uint32_t errorCode;      // 337: DFU_SUCCESS while the operation has no error
    std::uint8_t library341[7];   // 341: the library's
};
#pragma pack(pop)

static_assert(sizeof(OperationContext) == 348);
static_assert(offsetof(OperationContext, dfuGuid) == 0);
static_assert(offsetof(OperationContext, appGuid) == 16);
static_assert(offsetof(OperationContext, operation) == 32);
static_assert(offsetof(OperationContext, dontSendFF) == 36);
static_assert(offsetof(OperationContext, image) == 40);
static_assert(offsetof(OperationContext, devicePath) == 44);
static_assert(offsetof(OperationContext, percent) == 308);
static_assert(offsetof(OperationContext, errorCode) == 337);

// Library bytes 316..323 of a download's status record (little-endian): the
// bytes of the image's leading blocks, in the order they were sent, that the
// device confirmed programmed (those before the failing or stopped block;
// all of them after a success). 0 for the other operations.
inline std::uint64_t confirmedDownloadBytes(const OperationContext& record)
{
    std::uint64_t bytes = 0;
    for (int i = 7; i >= 0; --i)
        bytes = (bytes << 8) | record.library316[i];
    return bytes;
}

inline void setConfirmedDownloadBytes(OperationContext* record, std::uint64_t bytes)
{
    for (int i = 0; i < 8; ++i)
        record->library316[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
}

// One data element of an image: where it lives in device memory, its length,
// and a buffer owned by the caller. On a 64-bit build the pointer makes the
// record 16 bytes; address and length keep their offsets 0 and 4.
struct ImageElement {
    std::uint32_t address;
    std::uint32_t dataLength;
    std::uint8_t* data;
};
static_assert(offsetof(ImageElement, address) == 0);
static_assert(offsetof(ImageElement, dataLength) == 4);
static_assert(offsetof(ImageElement, data) == 8);

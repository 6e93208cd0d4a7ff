// Numbers of the USB DFU class (version 1.1 and the 1.1a extended commands)
// that both sides use: the host's protocol engine (dfulib/) and the
// simulated device (sim/).
#pragma once

#include <cstdint>
#include <iterator>

namespace kivo::usb::dfu {

// bmRequestType of the class requests, sent to the DFU interface.
inline constexpr std::uint8_t kRequestOut = 0x21;
inline constexpr std::uint8_t kRequestIn = 0xA1;

enum Request : std::uint8_t {
    kDetach = 0,
    kDnload = 1,
    kUpload = 2,
    kGetStatus = 3,
    kClrStatus = 4,
    kGetState = 5,
    kAbort = 6,
};

enum State : std::uint8_t {
    kAppIdle = 0,
    kAppDetach = 1,
    kDfuIdle = 2,
    kDnloadSync = 3,
    kDnBusy = 4,
    kDnloadIdle = 5,
    kManifestSync = 6,
    kManifest = 7,
    kManifestWaitReset = 8,
    kUploadIdle = 9,
    kDfuError = 10,
};

enum Status : std::uint8_t {
    kOk = 0x00,
    kErrTarget = 0x01,
    kErrFile = 0x02,
    kErrWrite = 0x03,
    kErrErase = 0x04,
    kErrCheckErased = 0x05,
    kErrProg = 0x06,
    kErrVerify = 0x07,
    kErrAddress = 0x08,
    kErrNotDone = 0x09,
    kErrFirmware = 0x0A,
    kErrVendor = 0x0B,
    kErrUsbReset = 0x0C,
    kErrPowerOnReset = 0x0D,
    kErrUnknown = 0x0E,
    kErrStalledPacket = 0x0F,
};

// GETSTATUS answers 6 bytes: bStatus, bwPollTimeout (3 bytes LE), bState, iString.
inline constexpr std::uint16_t kStatusLength = 6;

// Extended commands, carried by DNLOAD block 0.
inline constexpr std::uint8_t kCmdSetAddress = 0x21; // + 4-byte address
inline constexpr std::uint8_t kCmdErase = 0x41;      // + 4-byte address; alone: mass erase
inline constexpr std::uint8_t kCmdReadUnprotect = 0x92;
inline constexpr std::uint16_t kCommandBlock = 0;
inline constexpr std::uint16_t kFirstDataBlock = 2;

// The DFU functional descriptor.
inline constexpr std::uint8_t kFunctionalDescriptorType = 0x21;
inline constexpr std::uint8_t kFunctionalDescriptorLength = 9;

// Interface class of DFU interfaces.
inline constexpr std::uint8_t kInterfaceClass = 0xFE;
inline constexpr std::uint8_t kInterfaceSubClass = 0x01;
inline constexpr std::uint8_t kProtocolRunTime = 0x01;
inline constexpr std::uint8_t kProtocolDfuMode = 0x02;

// DFU 1.1 names of a bStatus ("errWRITE") and a bState ("dfuERROR");
// nullptr for a value DFU 1.1 does not define, so each caller says that its
// own way.
inline const char* statusName(std::uint8_t status)
{
    static constexpr const char* names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
    };
    return status < std::size(names) ? names[status] : nullptr;
}

inline const char* stateName(std::uint8_t state)
{
    static constexpr const char* names[] = {
        "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
        "dfuERROR",
    };
    return state < std::size(names) ? names[state] : nullptr;
}

} // namespace kivo::usb::dfu

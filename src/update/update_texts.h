// The dialog's user texts (discovery, the update, the operation monitor and
// the verification), byte for byte (single-byte Windows-1250; "\n\r" is line
// feed, then carriage return).
#pragma once

namespace kivo::update_texts {

inline constexpr const char* kNoDevice = "No device";
// Device label when the only DFU-class interfaces attached are run-time
// ones: a device is there but still runs its application (ASCII).
inline constexpr const char* kApplicationRunning = "Runs application: switch to DFU mode";
inline constexpr const char* kNoDeviceStatus = "Nie znaleziono urz\xB9"
                                               "dzenia";
inline constexpr const char* kWrongFileType = "Wrong file type.";
inline constexpr const char* kNoImageForTarget = "Unable to find data for that device/target from the file ...";
inline constexpr const char* kLaunchError = "Lunch upgrade error";
// Added to the launch error's box when the file's data does not fit the
// device's memory, so the user knows that nothing was erased and why.
inline constexpr const char* kOutsideMemory = "\nThe file's data lies outside the device's memory; nothing was erased.";
// Added when the device's DFU attributes rule the update out; nothing is erased.
inline constexpr const char* kCannotDownload = "\nThe device does not accept firmware downloads; nothing was erased.";
inline constexpr const char* kCannotReadBack =
    "\nThe device cannot be read back, so Verify cannot check the update; nothing was erased."
    "\nTurn Verify off to update this device without verification.";
// Added when programming could not start after the erase finished.
inline constexpr const char* kErasedNotProgrammed =
    "\nThe device has been erased but not programmed; run Update again.";

inline constexpr const char* kErasing = "Erasing";
inline constexpr const char* kProgramming = "Programming";
inline constexpr const char* kUpdateSuccessful = "Update successful.";
inline constexpr const char* kVerify = "Verify";
inline constexpr const char* kIdleLabel = " ";
inline constexpr const char* kDeviceDisconnected = "Error: Device disconnected!";
// The box for an operation that failed while its device stays attached:
// "<heading><phase>:\n<what the device said>.\n<advice>", for example
// "Update failed during programming:\nthe device reported a write error
// (errWRITE) at address 0x08004000.\nThe device stays in DFU mode; run Update again."
inline constexpr const char* kFailureHeading = "Update failed during ";
inline constexpr const char* kPhaseErase = "erase";
inline constexpr const char* kPhaseProgramming = "programming";
inline constexpr const char* kPhaseReadBack = "read-back";
inline constexpr const char* kPhaseOther = "the operation";
inline constexpr const char* kDeviceReported = "the device reported ";
inline constexpr const char* kRequestRefused = "the device refused a request";
inline constexpr const char* kNoAnswerInTime = "the device gave no answer in time";
inline constexpr const char* kProtocolBreach = "the device answered in a state it may not be in";
inline constexpr const char* kDeviceNotUsable = "the device could not be used for it";
inline constexpr const char* kOperationStopped = "the operation was stopped before it finished";
inline constexpr const char* kUnknownFailure = "the operation failed";
inline constexpr const char* kAtAddress = " at address ";
inline constexpr const char* kFailureAdvice = "The device stays in DFU mode; run Update again.";
// What a DFU bStatus means, in words, by its value (0x00 to 0x0F); the box
// adds the status name in brackets.
inline constexpr const char* kDfuStatusWords[16] = {
    "no error",                     // OK
    "a target it does not have",    // errTARGET
    "a file it does not accept",    // errFILE
    "a write error",                // errWRITE
    "an erase error",               // errERASE
    "memory that is not erased",    // errCHECK_ERASED
    "a programming error",          // errPROG
    "a verify error",               // errVERIFY
    "an address not accepted",      // errADDRESS
    "data that ended too early",    // errNOTDONE
    "corrupt firmware",             // errFIRMWARE
    "an error of its own",          // errVENDOR
    "an unexpected USB reset",      // errUSBR
    "an unexpected power-on reset", // errPOR
    "an unknown error",             // errUNKNOWN
    "a refused request",            // errSTALLEDPKT
};
inline constexpr const char* kUnknownDfuStatus = "an undefined status";
inline constexpr const char* kFinishedNoVerify = "Update finish!\n\r(No verify)";

inline constexpr const char* kVerifyFileUnreadable = "Error xxxx";
inline constexpr const char* kNoImageToVerify = "Unable to find data for that target in the dfu file...";
inline constexpr const char* kVerifyLaunchError = "Error yyyyy";
inline constexpr const char* kNoReadElements = "Unable to get elements from read image...";
inline constexpr const char* kNoReadData = "Unable to get data from read image...";
inline constexpr const char* kNoSourceData = "Unable to get data from source image...";
inline constexpr const char* kDataNotMatching = "Verify successful, but data not matching...";
inline constexpr const char* kVerifyFail = "Update finish!\n\rVERIFY FAIL!!!";
inline constexpr const char* kVerifySuccessfulLabel = "Verify successful!";
inline constexpr const char* kVerifySuccessful = "Updade successful!";

} // namespace kivo::update_texts

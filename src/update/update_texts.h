// All of the program's user texts (kivo-update: the window, the Device label,
// the status field, the Operation label, the message boxes and the one
// start-up line on standard error), grouped by where they show, byte for
// byte (single-byte Windows-1250; "\n\r" is line feed, then carriage return).
// Typos and odd wording are the program's own and stay as they are. Only the
// labels the dialog's layout table gives its controls live with that table
// (dialog/update_dialog_layout.cpp).
#pragma once

#include <string>

namespace kivo::update_texts {

// ---- the window ----

// The window title.
inline constexpr const char* kWindowTitle = "KIVO update";
// The question (Yes/No) before the dialog ends while an erase, programming or
// read-back runs.
inline constexpr const char* kLeaveDuringOperation = "An update is still running. Stop it and close the program?\n"
                                                     "The device stays in DFU mode and can be updated again.";

// ---- device discovery and the device check ----

// Device label and device description when no device is there (also the box
// of an Update press without a device).
inline constexpr const char* kNoDevice = "No device";
// Device label when the only DFU-class interfaces attached are run-time
// ones: a device is there but still runs its application; the label says
// how to switch it (ASCII, short enough for the label).
inline constexpr const char* kApplicationRunning = "Run kivo-dfu detach for DFU mode";
// Box when a second DFU-mode device is attached; the program then ends.
inline constexpr const char* kTooManyDevices = "To many devices connected\n\rTerminate application";
// Device label and box when the device's descriptor cannot be read.
inline constexpr const char* kDescriptorUnreadable = "Descriptor can't be read";
// Status field and Device label for a device the program refuses: its DFU
// version, its mode, its memory layout.
inline constexpr const char* kBadDfuVersion = "Bad DFU protocol version. Should be 1.1A";
inline constexpr const char* kApplicationState = "Device in application state";
inline constexpr const char* kNoMapping = "Can not create mapping";
// Device label, and once per device path a box, when a device is present but
// the system does not let us open it.
inline constexpr const char* kNoAccessLabel = "No access";
inline constexpr const char* kNoAccessAdvice =
    "The device is present but this user may not open it.\n"
    "Install the udev rule shipped with the program (70-kivo-dfu.rules) and re-plug the device.";

// ---- Browse and the file list ----

// Title of the folder chooser Browse opens.
inline constexpr const char* kChooserTitle = "Please select a folder for storing received files :";
// Boxes when the selected file cannot be opened as a .dfu file, one of its
// images cannot be read, or an image's data cannot be taken from it.
inline constexpr const char* kBadFileFormat = "Bad file format";
inline constexpr const char* kBadImage = "Bad file format...";
inline constexpr const char* kNoImageData = "Unable to get data from image...";

// ---- the Update command ----

// Status field when Update is pressed without a device.
inline constexpr const char* kNoDeviceStatus = "Nie znaleziono urz\xB9"
                                               "dzenia";
// Box when the file's name does not begin with the device's.
inline constexpr const char* kWrongFileType = "Wrong file type.";
// Status field and box when the file holds no image for the device.
inline constexpr const char* kNoImageForTarget = "Unable to find data for that device/target from the file ...";
// Status field and box (with one of the details below added) when the update
// cannot start.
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

// ---- the Operation label ----

inline constexpr const char* kErasing = "Erasing";
inline constexpr const char* kProgramming = "Programming";
inline constexpr const char* kUpdateSuccessful = "Update successful.";
inline constexpr const char* kVerify = "Verify";
inline constexpr const char* kVerifySuccessfulLabel = "Verify successful!";
// No operation runs (one space, so the label keeps its height).
inline constexpr const char* kIdleLabel = " ";

// ---- a failed operation ----

// Box when the device went away during an operation.
inline constexpr const char* kDeviceDisconnected = "Error: Device disconnected!";
// The box for an operation that failed while its device stays attached:
// "<heading><phase>:\n<what the device said>.\n<advice>", for example
// "Update failed during programming:\nthe device reported a write error
// (errWRITE) at address 0x08004000.\nThe device stays in DFU mode; run Update again."
// The phase's words come from the one table of phase words
// (sequence::phaseWords, its `box` column).
inline constexpr const char* kFailureHeading = "Update failed during ";
inline constexpr const char* kDeviceReported = "the device reported ";
inline constexpr const char* kRequestRefused = "the device refused a request";
inline constexpr const char* kNoAnswerInTime = "the device gave no answer in time";
inline constexpr const char* kProtocolBreach = "the device answered in a state it may not be in";
inline constexpr const char* kDeviceNotUsable = "the device could not be used for it";
inline constexpr const char* kOperationStopped = "the operation was stopped before it finished";
inline constexpr const char* kDeviceInUse = "another program is using the device; close that program first";
inline constexpr const char* kDeviceAccessDenied =
    "the system does not let this user open the device; install the udev rule shipped with the program "
    "(70-kivo-dfu.rules) and re-plug the device";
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

// ---- the end of an update: boxes ----

// Programming finished and Verify was off.
inline constexpr const char* kFinishedNoVerify = "Update finish!\n\r(No verify)";
// The read-back could not start: a file that cannot be opened again gets the
// first two, a file without an image for the device the second, anything
// else the third.
inline constexpr const char* kVerifyFileUnreadable = "Error xxxx";
inline constexpr const char* kNoImageToVerify = "Unable to find data for that target in the dfu file...";
inline constexpr const char* kVerifyLaunchError = "Error yyyyy";
// The file read again for the read-back holds other data than was
// programmed (it was rewritten during the update): nothing is verified.
inline constexpr const char* kFileChangedNotVerified =
    "The firmware file changed during the update; the device was not checked against it.\n"
    "Run Update again to program and verify the file as it is now.";
// The read-back ran but could not be compared.
inline constexpr const char* kNoReadElements = "Unable to get elements from read image...";
inline constexpr const char* kNoReadData = "Unable to get data from read image...";
inline constexpr const char* kNoSourceData = "Unable to get data from source image...";
// The read-back differs from the file: these two boxes, one after the other.
inline constexpr const char* kDataNotMatching = "Verify successful, but data not matching...";
inline constexpr const char* kVerifyFail = "Update finish!\n\rVERIFY FAIL!!!";
// The read-back matches the file.
inline constexpr const char* kVerifySuccessful = "Updade successful!";

// ---- standard error ----

// The line at start-up when USB cannot be used; the dialog still opens.
inline std::string usbUnavailable(const std::string& reason)
{
    return "USB is not available (" + reason + "); no device will be found.\n";
}

// The one line when the window cannot be shown (the program then ends with
// status 1): no display at all, or one that cannot be opened. `display` is
// "the display :0", "the Wayland display wayland-0" or "the Qt platform NAME".
inline constexpr const char* kNoDisplay = "kivo-update: no display to show the window on (neither DISPLAY nor "
                                          "WAYLAND_DISPLAY is set); on a terminal use kivo-dfu (kivo-dfu --help)\n";
inline std::string displayCannotBeOpened(const std::string& display)
{
    return "kivo-update: " + display +
           " cannot be opened to show the window; on a terminal use kivo-dfu (kivo-dfu --help)\n";
}

} // namespace kivo::update_texts

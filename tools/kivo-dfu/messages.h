// kivo-dfu's messages: the fixed texts it prints on standard output and
// standard error, and the composed ones as small functions, so that the
// wording lives in this one place. Callers pass texts from files, devices
// and the command line already made printable (text_output.h) and
// addresses already in the tool's hexadecimal form; numbers the message
// formats itself are formatted here.
//
// Not here: the JSON fields and values (a contract, kept with the JSON) and
// the layouts of the reports info and list print and of the progress bar,
// which are kept with the data they lay out.
#pragma once

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kivo::dfutool::messages {

// printf-style text of any length (the messages' numbers are formatted here).
__attribute__((format(printf, 1, 2))) inline std::string formatted(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// A time in seconds as the messages give it: "5 s", "2.5 s", "5.255 s"
// (milliseconds at most, no trailing zeros).
inline std::string seconds(std::chrono::milliseconds time)
{
    std::string text = formatted("%.3f", static_cast<double>(time.count()) / 1000.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text + " s";
}

// Every message line on standard error starts with this.
inline constexpr const char* kPrefix = "kivo-dfu: ";

// ---- usage and the command line ----

// What info's and make's --help print after their usage lines, make's usage
// lines (its --alt groups are more than its options say) and what closes
// the file commands' part of the usage.
inline constexpr const char* kInfoAbout =
    "Shows the ids, CRC, targets and elements of a .dfu file, or the image size of a plain DFU file;\n"
    "--json as one JSON object.\n";
inline constexpr const char* kMakeUsage =
    "       kivo-dfu make OUT.dfu [--vid HEX] [--pid HEX] [--device HEX]\n"
    "                     --alt N [--name TEXT] INPUT... [--alt N [--name TEXT] INPUT...]...\n"
    "       kivo-dfu make --plain OUT.dfu [--vid HEX] [--pid HEX] [--device HEX] INPUT\n";
inline constexpr const char* kMakeAbout =
    "Makes a .dfu file with one image per --alt group.\n"
    "INPUT is FILE.bin@0xADDRESS (binary data, loaded at ADDRESS) or an Intel HEX file\n"
    "(which carries its addresses); the file's content tells which it is.\n"
    "--plain makes a plain DFU file (DFU 1.1, no addresses: the device decides where the\n"
    "image goes) of one binary file or one Intel HEX file without gaps, given without @.\n"
    "OUT.dfu - writes the file to standard output.\n"
    "N in decimal or 0x hex; vid, pid and device in hex, default FFFF (any).\n";
inline constexpr const char* kFileNotes =
    "INPUT is FILE.bin@0xADDRESS or an Intel HEX file; one --alt group per alternate setting.\n"
    "With --plain: one FILE.bin or Intel HEX file without gaps, no --alt.\n"
    "vid, pid and device default to FFFF (any).\n";
// The usage lines of the other commands are made from their options
// (command_line.h); this line closes the device commands' part of the
// usage and their --help. After a device command's usage error its part
// follows kDeviceUsageHeading.
inline constexpr const char* kNumbersAndPaths =
    "Numbers in decimal or 0x hex. PATH is an interface path as list prints it, or its bus place (1-3, 1-3:1.0).\n"
    "COMMAND --help shows one command's options.\n";
inline constexpr const char* kDeviceUsageHeading = "usage:\n";

// --version prints this one line.
inline std::string versionLine(const char* version)
{
    return std::string("kivo-dfu ") + version + "\n";
}

inline constexpr const char* kNoCommand = "no command";
inline constexpr const char* kOutOfMemory = "out of memory";

inline std::string unknownCommand(const std::string& name)
{
    return "unknown command " + name;
}

inline std::string unknownOption(const std::string& option)
{
    return "unknown option " + option;
}

inline std::string takesNoValue(const std::string& option)
{
    return option + " takes no value";
}

inline std::string unexpectedArgument(const std::string& argument)
{
    return "unexpected argument " + argument;
}

// A file that could not be read, made or written, and why.
inline std::string fileProblem(const std::string& path, const std::string& why)
{
    return path + ": " + why;
}

// ---- info and make ----

inline constexpr const char* kInfoNeedsFile = "info needs a FILE";
inline constexpr const char* kMakeNeedsOutput = "make needs OUT.dfu first";
inline constexpr const char* kMakeNeedsTarget = "make needs at least one --alt N with its inputs";
inline constexpr const char* kNameOutOfPlace = "--name belongs right after --alt N";
inline constexpr const char* kNameTooLong = "--name needs a text of at most 255 bytes";
inline constexpr const char* kTooManyTargets = "at most 255 --alt groups";

inline std::string needsAlternateSetting(const std::string& option)
{
    return option + " needs an alternate setting 0..255";
}

inline std::string givenTwice(const std::string& option)
{
    return option + " given twice";
}

inline std::string needsHex16(const std::string& option)
{
    return option + " needs a 16-bit hexadecimal value";
}

inline std::string inputBeforeAlt(const std::string& input)
{
    return "input " + input + " comes before any --alt N";
}

inline std::string targetWithoutInputs(unsigned alternate)
{
    return "--alt " + std::to_string(alternate) + " has no inputs";
}

inline std::string badInputAddress(const std::string& input)
{
    return "input " + input + ": the address after '@' must be 0x and 1..8 hex digits";
}

inline std::string inputPastAddressSpace(const std::string& input)
{
    return input + ": data runs past the 4 GiB address space";
}

inline std::string hexGivenAnAddress(const std::string& input, const std::string& path)
{
    return input + ": the file is Intel HEX, which carries its own addresses; give it without '@': " + path;
}

inline std::string binaryWithoutAddress(const std::string& input)
{
    return input + ": the file is binary data, not Intel HEX; give the address it loads at: " + input + "@0xADDRESS";
}

inline std::string notIntelHex(const std::string& input, const std::string& why)
{
    return input + ": not valid Intel HEX: " + why;
}

inline std::string inputsOverlap(unsigned alternate, const std::string& address)
{
    return "inputs of alternate " + std::to_string(alternate) + " overlap at " + address;
}

// make: a second --alt group for the same alternate would be an image no
// device is ever given.
inline std::string alternateGivenTwice(unsigned alternate)
{
    const std::string alt = "--alt " + std::to_string(alternate);
    return alt +
           " given twice: a device only ever gets the first image of an alternate; put all its inputs after one " + alt;
}

// make --plain: one image without addresses.
inline std::string plainTakesNo(const std::string& option)
{
    return "make --plain takes no " + option +
           ": a plain DFU file holds one image for the device's own place; leave out --plain for a .dfu file with "
           "alternate settings";
}

inline std::string plainTakesOneInput(std::size_t given)
{
    return "make --plain takes exactly one INPUT, got " + std::to_string(given) +
           ": join the firmware into one binary or Intel HEX file first";
}

inline std::string plainInputWithAddress(const std::string& input, const std::string& path)
{
    return input +
           ": a plain DFU file holds no addresses (the device decides where the image goes); give the file "
           "without '@': " +
           path;
}

inline std::string plainInputHasGap(const std::string& input, const std::string& lastByte, const std::string& nextByte)
{
    return input + ": the Intel HEX data has a gap after " + lastByte + " (it goes on at " + nextByte +
           "), and a plain DFU file holds one contiguous image; fill the gap (e.g. with 0xFF) in the HEX file, or "
           "make a .dfu file with addresses: kivo-dfu make OUT.dfu --alt 0 " +
           input;
}

inline std::string plainInputEmpty(const std::string& input)
{
    return input + ": no data; a plain DFU file needs at least one image byte";
}

// "FILE holds N images for alternate A", which flash refuses and info warns of.
inline std::string imagesForAlternate(const std::string& file, std::uint32_t count, unsigned alternate)
{
    return file + " holds " + std::to_string(count) + " images for alternate " + std::to_string(alternate);
}

inline std::string severalImagesWarning(const std::string& file, std::uint32_t count, unsigned alternate)
{
    return "warning: " + imagesForAlternate(file, count, alternate) +
           "; only the first reaches a device (kivo-dfu flash refuses the file)";
}

// ---- why an output file was not written (file_output.h) ----

// How messages name an output: "-" is standard output.
inline std::string outputName(const std::string& printablePath)
{
    return printablePath == "-" ? "standard output" : printablePath;
}

// What failed with the system's reason in brackets: "write failed (No
// space left on device)".
inline std::string withReason(const char* what, int error)
{
    return std::string(what) + " (" + std::strerror(error) + ")";
}

// Each is followed by the system's reason in brackets.
inline constexpr const char* kCannotBeCreated = "cannot be created";
inline constexpr const char* kWriteFailed = "write failed";
inline constexpr const char* kCannotReplace = "cannot be put in place";
inline constexpr const char* kCannotBeOpened = "cannot be opened for writing";
inline constexpr const char* kFolderNotSynced = "was written, but its folder could not be synced to disk";

// ---- why Intel HEX text is refused (intel_hex.h) ----

inline std::string atLine(std::size_t line, const std::string& reason)
{
    return "line " + std::to_string(line) + ": " + reason;
}

inline constexpr const char* kHexTextAfterEnd = "text after the end-of-file record";
inline constexpr const char* kHexNoColon = "a record must start with ':'";
inline constexpr const char* kHexRecordShort = "record too short or with an odd number of hex digits";
inline constexpr const char* kHexNotADigit = "not a hex digit";
inline constexpr const char* kHexRecordTooLong = "record longer than 255 data bytes";
inline constexpr const char* kHexBadChecksum = "bad checksum";
inline constexpr const char* kHexPastSegment = "data record runs past its 64 KiB segment";
inline constexpr const char* kHexPastAddressSpace = "data past the 4 GiB address space";
inline constexpr const char* kHexEndWithData = "end-of-file record with data";
inline constexpr const char* kHexSegmentRecordSize = "extended segment address record needs 2 data bytes";
inline constexpr const char* kHexLinearRecordSize = "extended linear address record needs 2 data bytes";
inline constexpr const char* kHexStartRecordSize = "start address record needs 4 data bytes";
inline constexpr const char* kHexNoEnd = "no end-of-file record";

inline std::string hexCountMismatch(std::size_t count)
{
    return "byte count " + std::to_string(count) + " does not match the record's length";
}

inline std::string hexUnknownRecordType(unsigned type)
{
    return "unknown record type " + std::to_string(type);
}

inline std::string hexAddressTwice(const std::string& address)
{
    return "address " + address + " is given more than once";
}

// ---- the device commands: choosing the device ----

inline std::string usbUnavailable(const std::string& reason)
{
    return "USB is not available (" + reason + ")";
}

// What the list line and the refusal add for a device this user may not open.
inline constexpr const char* kNoAccessAdvice =
    "install the udev rule shipped with the program (70-kivo-dfu.rules) and re-plug the device";
// On standard error after an empty list.
inline constexpr const char* kNoInterfaceAttached = "no DFU interface attached";

inline const char* modeName(bool dfuMode)
{
    return dfuMode ? "DFU-mode" : "run-time";
}

// `within`: " within 2.5 s" after a --wait, else "".
inline std::string noInterfaceAt(const std::string& path, const std::string& within = "")
{
    return "no DFU interface at " + path + within;
}

inline std::string inRunTimeMode(const std::string& path)
{
    return path + " is in run-time mode; `kivo-dfu detach` switches it to DFU mode";
}

inline std::string alreadyInDfuMode(const std::string& path)
{
    return path + " is already in DFU mode";
}

// Lines on standard error that are no failure start with this.
inline constexpr const char* kNote = "note: ";

// None attached in the needed mode; a run-time device, when DFU mode is
// needed, gets the hint how to switch it.
inline std::string noDeviceAttached(bool dfuMode, bool runTimePresent, const std::string& within = "")
{
    return std::string("no ") + modeName(dfuMode) + " device attached" + within +
           (dfuMode && runTimePresent ? "; a device in run-time mode is: `kivo-dfu detach` switches it to DFU mode"
                                      : "");
}

inline std::string noDeviceWithSerial(const std::string& serial, bool dfuMode, const std::string& within = "")
{
    return std::string("no ") + modeName(dfuMode) + " device with serial number \"" + serial + "\" attached" + within +
           " (see kivo-dfu list)";
}

// " within 2.5 s": how long --wait waited.
inline std::string within(std::chrono::milliseconds waited)
{
    return " within " + seconds(waited);
}

// On a terminal while --wait waits; the line is replaced once a device is there.
inline std::string waitingFor(std::chrono::milliseconds bound)
{
    return "waiting up to " + seconds(bound) + " for a DFU-mode device...";
}

inline std::string severalDevicesAttached(std::size_t count, bool dfuMode)
{
    return std::to_string(count) + " " + modeName(dfuMode) +
           " devices attached; choose one with --device PATH (see kivo-dfu list)";
}

inline std::string noAccess(const std::string& path)
{
    return "the device at " + path + " is present but this user may not open it; " + kNoAccessAdvice;
}

inline std::string cannotBeRead(const std::string& path)
{
    return "the device at " + path + " cannot be read";
}

inline std::string cannotBeOpened(const std::string& path)
{
    return "the device at " + path + " cannot be opened";
}

inline std::string layoutUnreadable(const std::string& path)
{
    return "the memory layout of " + path + " cannot be read";
}

// ---- the device commands: options ----

inline std::string needsValue(const std::string& option)
{
    return option + " needs a value";
}

inline std::string needsNumber(const std::string& option, bool alternate)
{
    return option + " needs a number (decimal or 0x hex)" + (alternate ? " of 0..255" : "");
}

inline std::string needsSeconds(const std::string& option)
{
    return option + " needs a number of seconds (such as 2.5 or 86400)";
}

inline std::string waitTooLong(const std::string& option)
{
    return option + " takes at most 604800 seconds (7 days)";
}

// ---- the device commands: progress and the end of an operation ----

// One line per finished phase when standard error is no terminal.
inline std::string phaseDone(const char* phase, std::uint64_t bytes, double seconds)
{
    return formatted("%s: %" PRIu64 " bytes in %.2f s\n", phase, bytes, seconds);
}

// What was going on when an operation ended: "while <doing>".
inline constexpr const char* kErasing = "erasing";
inline constexpr const char* kProgramming = "programming";
inline constexpr const char* kReadingBack = "reading back";
// What a stopped or failed flash leaves on the device.
inline constexpr const char* kProgrammedNotVerified = "the device is programmed but not verified";
inline constexpr const char* kPartlyWritten = "the device is partly written";

inline constexpr const char* kDeviceWentAway = "the device went away";
inline constexpr const char* kDeviceInUse = "another program is using the device; close that program first";
inline constexpr const char* kDeviceAccessDenied = "the device is present but this user may not open it; install the "
                                                   "udev rule shipped with the program (70-kivo-dfu.rules) and "
                                                   "re-plug the device";

// "the device failed (KIND) at ADDRESS", with a DFU status (not null) also
// "the device failed (KIND, STATUS, STATE) at ADDRESS".
// status and state empty: the device named none.
inline std::string deviceFailed(const char* kind, const std::string& status, const std::string& state,
                                const std::string& address)
{
    std::string text = std::string("the device failed (") + kind;
    if (!status.empty())
        text += ", " + status + ", " + state;
    return text + ") at " + address;
}

// ---- flash ----

inline constexpr const char* kFlashNeedsFile = "flash needs FILE.dfu";
inline constexpr const char* kFlashTakesOneFile = "flash takes one FILE.dfu";
inline constexpr const char* kStoppedBeforeWriting = "stopped before anything was written";
inline constexpr const char* kCannotDownload = "the device does not accept downloads";
inline constexpr const char* kCannotVerify = "the device cannot upload, so it cannot be verified; "
                                             "--no-verify flashes it without the read-back";
inline constexpr const char* kEraseRefused = "the device refused to start the erase; nothing was written";
inline constexpr const char* kVerifyNotCompared = "verify failed: the read-back could not be compared";

inline std::string notValidDfuFile(const std::string& file)
{
    return file + ": not a valid .dfu file";
}

inline std::string notValidDfuFile(const std::string& file, const std::string& why)
{
    return notValidDfuFile(file) + " (" + why + ")";
}

inline std::string madeForAnotherDevice(const std::string& file, std::uint16_t fileVendor, std::uint16_t fileProduct,
                                        std::uint16_t vendor, std::uint16_t product)
{
    return file + formatted(" is made for device %04x:%04x, not this %04x:%04x; --force flashes it anyway", fileVendor,
                            fileProduct, vendor, product);
}

inline std::string noImageForAlternate(const std::string& file, unsigned alternate)
{
    return file + " holds no image for alternate " + std::to_string(alternate);
}

inline std::string severalImagesRefused(const std::string& file, std::uint32_t count, unsigned alternate)
{
    return imagesForAlternate(file, count, alternate) + "; which one is meant is unclear, so nothing was erased";
}

// `at` is the first address outside, `range` the memory's ("" when unknown).
inline std::string outsideWritableMemory(const std::string& file, bool verify, const std::string& at,
                                         const std::string& range)
{
    return file + ": data outside the device's writable memory" +
           (verify ? " (or not readable for the read-back)" : "") + (at.empty() ? "" : " at " + at) +
           (range.empty() ? "" : "; the memory is " + range) + "; nothing was erased";
}

inline std::string noSuchAlternate(unsigned alternate, std::size_t count)
{
    return "the device has no alternate setting " + std::to_string(alternate) +
           (count == 0 ? std::string("") : "; it has 0.." + std::to_string(count - 1)) + " (see kivo-dfu list)";
}

inline std::string suffixOnlyFile(const std::string& file)
{
    return file + " is a DFU file with a suffix only, without the memory addresses this tool needs; make one from "
                  "the firmware with `kivo-dfu make OUT.dfu --alt 0 FIRMWARE.bin@0xADDRESS` and flash that";
}

// flash given a raw binary or Intel HEX file (whatever its name): the
// commands that make a .dfu file of it, for either kind of device (the file
// is checked before any device is known).
inline std::string notADfuFileMakeOne(const std::string& file, bool binary)
{
    return file + " is no .dfu file; make one with `kivo-dfu make OUT.dfu --alt 0 " + file +
           (binary ? "@0xADDRESS" : "") + "` (for a plain DFU 1.1 device: `kivo-dfu make --plain OUT.dfu " + file +
           "`) and flash that";
}

inline std::string verifyMismatch(const std::string& address)
{
    return "verify failed: the device differs from the file at " + address;
}

// The device could not be claimed: nothing was sent.
inline std::string notStarted(const std::string& failure)
{
    return failure + "; nothing was written";
}

inline std::string failedWhile(const std::string& failure, const char* doing, const char* left)
{
    return failure + " while " + doing + "; " + left;
}

inline std::string refusedToStart(const char* doing, const char* left)
{
    return std::string("the device refused to start ") + doing + "; " + left;
}

inline std::string stoppedWhile(const char* doing, const char* left)
{
    return std::string("stopped while ") + doing + ": " + left + " and stays in DFU mode";
}

inline std::string flashed(std::uint64_t bytes, bool verified, double seconds)
{
    return formatted("ok: %" PRIu64 " bytes programmed%s in %.2f s", bytes,
                     verified ? " and verified" : " (not verified)", seconds);
}

// flash --leave: the "ok" line, and what stands when the device stayed.
inline constexpr const char* kLeftDfuMode = "; the device left DFU mode and runs the new firmware";
inline std::string didNotLeave(bool verified, const std::string& why)
{
    return std::string("the update is done") + (verified ? " and verified" : "") +
           ", but the device did not leave DFU mode: " + why;
}
inline constexpr const char* kStillInDfuMode = "it is still in DFU mode; replug it to start the new firmware";
// The request that makes it leave could not be started (the device could not be had for it).
inline constexpr const char* kNotToldToLeave =
    "it could not be told to leave; it stays in DFU mode: replug it to start the new firmware";
// It left the bus and came back in DFU mode: its bootloader runs, not the new firmware.
inline std::string cameBackInDfuMode(std::chrono::milliseconds after)
{
    return "it came back in DFU mode after " + seconds(after) + ", so the new firmware was not started";
}
// A stop signal while the bus was watched: the update stands, the leaving is not known.
inline std::string stoppedWhileLeaving(bool verified)
{
    return std::string("stopped while waiting for the device to leave DFU mode: the update is done") +
           (verified ? " and verified" : "") + "; whether the device left DFU mode is not known";
}
// A plain device leaves by a USB reset, which some systems (Windows) cannot make.
inline constexpr const char* kReplugToLeave =
    "this system cannot make the USB reset that starts the new firmware; replug the device to start it";

inline std::string noImageToLeaveTo(const std::string& file)
{
    return file + " holds no image for alternate 0, whose first element --leave starts the firmware at; nothing "
                  "was erased";
}

// ---- plain DFU 1.1 devices ----

inline constexpr const char* kNotTolerantCannotVerify =
    "the device is not manifestation tolerant: after the update it waits for a USB reset and answers nothing more, "
    "so it cannot be verified; --no-verify flashes it without the read-back";
// Standard error after a plain device's update without --leave.
inline constexpr const char* kWaitsForReset =
    "note: the device waits for a USB reset to start the new firmware: replug it, or flash with --leave";
// The same where the system's USB reset does not restart a device (Windows).
inline constexpr const char* kWaitsForReplug =
    "note: the device waits for a USB reset to start the new firmware, which this system cannot make: replug it";
inline constexpr const char* kAddressOnPlainDevice =
    "--address is not for a plain DFU 1.1 device, which reads from the start: give --length LEN alone";

// A 1.1a container given for a plain device: the command that makes a plain file.
inline std::string notAPlainFile(const std::string& file)
{
    return file + " is a .dfu file with memory addresses, for devices with the 1.1a commands; this device speaks "
                  "plain DFU 1.1 and takes the image alone: make one from the firmware with `kivo-dfu make --plain "
                  "OUT.dfu FIRMWARE.bin` and flash that";
}

// ---- read ----

inline constexpr const char* kReadNeedsOutput = "read needs OUT.bin";
inline constexpr const char* kReadTakesOneOutput = "read takes one OUT.bin";
inline constexpr const char* kReadNeedsRange = "read needs --address ADDR and --length LEN";
inline constexpr const char* kLengthZero = "--length must be at least 1";
inline constexpr const char* kStoppedBeforeReading = "stopped before anything was read";
inline constexpr const char* kUploadNotAllowed = "the device does not allow uploads";
inline constexpr const char* kReadRefused = "the device refused to start the read";
inline constexpr const char* kJsonWithStandardOutput =
    "read - writes the data to standard output, where --json would print its result too; give OUT.bin a file "
    "name, or leave out --json";

inline std::string outsideReadableMemory(const std::string& address, std::uint32_t length, unsigned alternate,
                                         const std::string& at, const std::string& range)
{
    return address + " + " + std::to_string(length) + " bytes lies outside the readable memory of alternate " +
           std::to_string(alternate) + " at " + at + "; the memory is " + range;
}

// read's output checked before the device is touched.
inline std::string outputNotWritable(const std::string& out, const std::string& why)
{
    return out + ": " + why + "; nothing was read";
}

inline std::string failedWhileReading(const std::string& failure, const std::string& out)
{
    return failure + " while reading; " + out + " was not written";
}

inline std::string stoppedWhileReading(const std::string& out)
{
    return "stopped while reading; " + out + " was not written";
}

inline std::string readDone(std::uint64_t bytes, double seconds)
{
    return formatted("ok: %" PRIu64 " bytes read in %.2f s", bytes, seconds);
}

// ---- the production log (--log LOG) ----

// Each is followed by the system's reason in brackets, as an output's are.
inline constexpr const char* kCannotBeOpenedForAppending = "cannot be opened for appending";
inline constexpr const char* kNotSyncedToDisk = "could not be synced to disk";

// The log checked before any board is touched, worded as read's output is.
inline std::string logNotWritable(const std::string& log, const std::string& why)
{
    return log + ": " + why + "; nothing was flashed";
}

// A board's line that did not reach the log whole, or not the disk.
inline std::string logLineNotWritten(const std::string& log, const std::string& why)
{
    return log + ": " + why + "; this board's line may be missing or incomplete";
}

// ---- detach ----

// A device as detach describes it when its descriptors cannot be read.
inline constexpr const char* kCannotBeOpenedToRead = "cannot be opened";
// What detach does not do without --device or --serial; the interfaces
// attached follow, one line each.
inline constexpr const char* kOnlyADfuModeInterface =
    "no run-time device attached; the DFU interface attached is in DFU mode already";
inline std::string detachNeedsAChoice(std::size_t count)
{
    return std::to_string(count) +
           " DFU interfaces attached; detach switches one only when --device PATH or --serial TEXT names it";
}
// After "already in DFU mode" when --device or --serial named such a device.
inline constexpr const char* kNothingSent = "; nothing was sent";
// Standard error, before DETACH is sent.
inline std::string switching(const std::string& device)
{
    return "switching " + device + " to DFU mode";
}
inline constexpr const char* kDetachRefused = "the device refused DETACH";
inline constexpr const char* kResetFailed = "the device could not be reset after DETACH";
// Where the system's USB reset does not make a device enumerate again
// (Windows); told at once and, when the device does not come back, as the cause.
inline constexpr const char* kReplugToSwitch =
    "this system cannot make the USB reset that switches the device to DFU mode: replug it (unplug it and plug it "
    "in again)";
inline std::string replugToSwitchNote()
{
    return std::string("note: ") + kReplugToSwitch;
}
inline constexpr const char* kStoppedWaitingForDevice = "stopped while waiting for a DFU-mode device";
inline constexpr const char* kStoppedWaiting = "stopped while waiting for the device in DFU mode";

// The DETACH transfer or the reset failed with this status (a transport
// status word); told only when the device did not come back either.
inline std::string detachNotAnswered(const char* status)
{
    return std::string(kDetachRefused) + " (" + status + ")";
}

inline std::string resetNotDone(const char* status)
{
    return std::string(kResetFailed) + " (" + status + ")";
}

// "within 5 s", "within 5.255 s".
inline std::string noDfuInterfaceAppeared(const std::string& place, std::chrono::milliseconds waited)
{
    return "no DFU-mode interface appeared at " + place + " within " + seconds(waited);
}

inline std::string notBackInDfuMode(const std::optional<std::string>& cause, const std::string& place,
                                    std::chrono::milliseconds waited)
{
    return (cause ? *cause + "; " : std::string()) + noDfuInterfaceAppeared(place, waited);
}

// ---- many boards: flash --all and station ----

inline constexpr const char* kAllTakesNoDevice =
    "--all flashes every DFU-mode device attached: it takes no --device or --serial";
inline constexpr const char* kCountZero = "--count must be at least 1";

// One board's line: its place and what tells it from the others there.
inline std::string boardLine(const std::string& board, const std::string& text)
{
    return board + ": " + text;
}

// Several DFU-mode interfaces at one place: which to flash is not guessed.
inline std::string severalInterfacesAt(const std::string& place, std::size_t count)
{
    return std::to_string(count) + " DFU-mode interfaces at " + place +
           "; flash that device alone with --device PATH (see kivo-dfu list)";
}

// "4 boards: 3 ok, 1 failed", stopped ones named when there are any.
inline std::string boardsSummary(std::size_t ok, std::size_t failed, std::size_t stopped)
{
    const std::size_t all = ok + failed + stopped;
    return std::to_string(all) + (all == 1 ? " board: " : " boards: ") + std::to_string(ok) + " ok, " +
           std::to_string(failed) + " failed" + (stopped ? ", " + std::to_string(stopped) + " stopped" : "");
}

// The station's last line: the summary and how long it ran ("in 1:05:03").
inline std::string stationSummary(const std::string& summary, std::chrono::seconds ran)
{
    const long long total = ran.count();
    return summary + formatted(" in %lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
}

inline constexpr const char* kStationWaiting =
    "waiting for boards in DFU mode; each is flashed once per plug-in. Ctrl+C stops the station";
inline constexpr const char* kStationWaitingToDetach =
    "waiting for boards; those in run-time mode are switched to DFU mode, each is flashed once per plug-in. "
    "Ctrl+C stops the station";

inline constexpr const char* kSwitchingToDfuMode = "switching to DFU mode";
inline constexpr const char* kStationStopsTakingBoards = "the station takes no more boards: its log cannot be written";

} // namespace kivo::dfutool::messages

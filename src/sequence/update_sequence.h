// The update sequence: erase the sectors a file's image touches, program
// the image, read it back and compare, over the DFU libraries (no protocol
// code of its own). It owns its images and its running operation and
// releases each exactly once, whatever way the sequence ends.
//
// It is driven by polling: start() checks and prepares everything and
// launches the erase; each poll() reads the running operation's status once
// (never blocks on the device), chains the next phase when one finishes and
// returns what happened as events. Any polling rate works: the command-line
// tool polls often, a dialog on its timer. stop() ends it at any point. One
// thread drives a sequence; it is not shared between threads.
//
// The sequence turns nothing into texts: its callers do.
#pragma once

#include "dfulib/dfu_types.h"
#include "dfulib/failure.h"
#include "sequence/compare.h"
#include "sequence/owners.h"
#include "sequence/report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sequence {

// Why a sequence was refused or ended without success.
enum class Problem : std::uint8_t {
    None,
    FileUnreadable, // the file could not be opened (missing or invalid)
    NoImage,        // the file holds no image for the alternate setting
    OutsideMemory,  // data outside the memory the operation may touch; nothing was erased
    CannotDownload, // the device accepts no download: it cannot be erased or programmed
    CannotReadBack, // the device cannot upload (read back; with verify on for an update)
    BadRequest,     // the device path does not fit a launch record
    LaunchRefused,  // the operation library would not start a phase
    DeviceFailed,   // the device reported a failure or went away (Event::failure)
    FileChanged,    // at the read-back the file holds another image than was programmed; nothing is read back
};

struct Event {
    enum class Kind : std::uint8_t {
        PhaseStarted,  // phase launched; bytes = the phase's total
        Progress,      // percent (0..100) and bytes done of the phase, every poll of a running phase
        PhaseFinished, // the device has done the whole phase
        Failed,        // the sequence ended: problem (and failure for DeviceFailed) in `phase`
        Compared,      // the read-back was compared: comparison; the sequence ended
        Stopped,       // stop() ended a running phase
    };
    Kind kind = Kind::Progress;
    Phase phase = Phase::Erase;
    std::uint8_t percent = 0;
    std::uint64_t bytes = 0;
    Problem problem = Problem::None;
    // For Failed in ReadBack with FileUnreadable: the file could not be
    // opened again (NoImage then follows from it); with FileChanged: it was
    // read again, but its image is not the one programmed.
    // Failed with DeviceFailed and Stopped: what happened, as the engine
    // reported it (for Stopped: kind Stopped at the first piece of work not
    // done); its bytesConfirmed is what the device confirmed of the phase.
    dfu::Failure failure;
    Comparison comparison;
};

struct Request {
    std::string devicePath;     // the DFU-mode interface path
    MappingHandle mapping = 0;  // the device's mapping (DFUOPS_CreateMappingFromDevice)
    std::string filePath;       // the .dfu file
    std::uint8_t alternate = 0; // the image and memory to program
    bool verify = true;         // read back and compare after programming
};

// A launch record from all zeros with the two GUIDs, the operation code and
// the device path. False when the path does not fit the record's 259
// characters: such a record would name another device, so it is not made.
bool makeLaunchRecord(const std::string& devicePath, std::int32_t operation, OperationContext* record);

// The operation library's code of a phase (DFU_OP_ERASE, DFU_OP_DOWNLOAD,
// DFU_OP_UPLOAD).
std::int32_t operationOf(Phase phase);

class UpdateSequence {
public:
    UpdateSequence() = default;
    ~UpdateSequence() = default; // stops a running phase
    UpdateSequence(UpdateSequence&&) = default;
    UpdateSequence& operator=(UpdateSequence&&) = default;

    // Checks the device's capabilities (dfu::updateRefusal: CannotDownload,
    // CannotReadBack), scans the file, filters the image
    // for erase and programming (and, with verify, for read-back), and
    // launches the erase. Nothing reaches the device unless every check
    // passed. Returns Problem::None when the erase runs, else why nothing
    // was started. A sequence still running is stopped first.
    //
    // At the end of programming with verify on, the read-back scans the
    // file again as the start did and takes what it holds then as the
    // reference. That image must be the one programmed (same elements,
    // addresses and bytes): a file rewritten meanwhile ends the sequence
    // with Failed(ReadBack, FileChanged) and nothing is read back, since the
    // device would be checked against data it was never given.
    Problem start(const Request& request);

    // The same with an image the caller has already read (the file read
    // once; request.filePath is not opened): an empty image is NoImage, and
    // the read-back is compared with this image as it was programmed.
    Problem start(const Request& request, ImageOwner image);

    // One status call on the running operation; returns the events since the
    // last poll (the first poll after start() includes PhaseStarted(Erase)).
    // Once the sequence has ended it returns nothing.
    std::vector<Event> poll();

    // Stops the running phase (within one request; the device is left in
    // dfuIDLE where it can) and releases the images. Returns the Stopped
    // event, or nothing when no phase was running.
    std::optional<Event> stop();

    bool running() const { return static_cast<bool>(m_operation); }
    // The running phase (the last one run once the sequence has ended).
    Phase phase() const { return m_phase; }
    // The image's data bytes, known after a successful start().
    std::uint64_t imageBytes() const { return m_imageBytes; }
    // Whether the last start() asked for a read-back after programming.
    bool verifies() const { return m_request.verify; }
    // For observers (status peeks, tests): the running operation, 0 when none;
    // the image the sequence keeps beside it (the programming image while
    // erasing and programming, the reference while reading back), 0 when
    // none. The sequence still owns both.
    OperationHandle operation() const { return m_operation.get(); }
    ImageHandle keptImage() const;
    // One status call on the running operation that acts on nothing (the
    // record as the operation library fills it); all zeros when none runs.
    OperationContext status() const;

private:
    Problem begin(const Request& request);
    Problem startErase(ImageOwner image);
    void launch(Phase phase, ImageOwner image, std::vector<Event>* events);
    void fail(Problem problem, std::vector<Event>* events, const dfu::Failure& failure = {});
    void startReadBack(ImageOwner programmed, std::vector<Event>* events);

    Request m_request;
    bool m_referenceFromFile = true; // the read-back scans the file again (else: the programmed image)
    Phase m_phase = Phase::Erase;
    ImageOwner m_running;        // the image the running phase works on
    ImageOwner m_program;        // prepared for programming while erasing
    ImageOwner m_reference;      // the reference while reading back
    OperationOwner m_operation;  // declared last: stopped before the images go
    OperationContext m_record{}; // the last status record, relaunched for the next phase
    std::uint64_t m_phaseBytes = 0;
    std::uint64_t m_imageBytes = 0;
    std::vector<Event> m_pending;
};

// Reads `length` bytes from `address` of alternate `alternate` through the
// upload operation. Driven like the sequence: start(), then poll() until it
// ends (PhaseFinished of ReadBack, Failed or Stopped); data() holds the bytes
// after PhaseFinished.
class MemoryRead {
public:
    // Refused (nothing sent) when the device cannot upload (CannotReadBack),
    // the range lies outside readable memory (OutsideMemory) or the library
    // will not launch (LaunchRefused).
    Problem start(const std::string& devicePath, MappingHandle mapping, std::uint8_t alternate, std::uint32_t address,
                  std::uint32_t length);
    std::vector<Event> poll();
    std::optional<Event> stop();
    bool running() const { return static_cast<bool>(m_operation); }
    const std::vector<std::uint8_t>& data() const { return m_data; }

private:
    ImageOwner m_image;
    OperationOwner m_operation;
    std::uint64_t m_length = 0;
    std::vector<Event> m_pending;
    std::vector<std::uint8_t> m_data;
};

} // namespace kivo::sequence

// The update sequence: erase the sectors a file's image touches, program
// the image, read it back and compare, and (when asked) leave DFU mode, for
// a 1.1a device and for a plain DFU 1.1 device alike. It has no protocol code
// of its own: each phase is a dfu::Operation over one dfu::Session, opened
// once for the whole update (operation.h, session.h). It owns its images,
// operation and session and releases each exactly once, whatever way the
// sequence ends.
//
// It is driven by polling: start() checks and prepares everything and
// starts the first phase; each poll() reads the running operation's status
// once (never blocks on the device), chains the next phase when one
// finishes and returns what happened as events. Any polling rate works: the
// command-line tool polls often, a dialog on its timer. stop() ends it at
// any point. One thread drives a sequence; it is not shared between threads.
//
// The sequence turns nothing into texts: its callers do, with the words of
// sequence/report.h.
#pragma once

#include "dfulib/attached.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfu_types.h"
#include "dfulib/failure.h"
#include "dfulib/operation.h"
#include "dfulib/shared_bytes.h"
#include "sequence/compare.h"
#include "sequence/owners.h"
#include "sequence/report.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::sequence {

// Why a sequence was refused or ended without success.
enum class Problem : std::uint8_t {
    None,
    FileUnreadable, // the file could not be opened (missing or invalid)
    NoImage,        // the file holds no image for the alternate setting
    OutsideMemory,  // data outside the memory the operation may touch; nothing was erased (outside())
    CannotDownload, // the device accepts no download: it cannot be erased or programmed
    CannotReadBack, // the device cannot upload (read back; with verify on for an update)
    BadRequest,     // the request names no device path, or one longer than the operation record takes
    LaunchRefused,  // a phase could not be started (refusal() says why, when the device refused)
    DeviceFailed,   // the device reported a failure or went away (Event::failure)
    FileChanged,    // at the read-back the file holds another image than was programmed; nothing is read back
    NoStartAddress, // leaving asked, but the file holds no image for alternate 0 to start (1.1a); nothing was sent
    NotLeft,        // told to leave DFU mode, the device did not (Event::leave says what the bus showed)
    // Leaving asked of a plain device, which leaves on a USB reset, on a
    // system whose reset cannot make a device enumerate again
    // (dfu::Session::resetReenumerates): nothing was sent; only a replug starts it.
    NeedsReplug,
};

struct Event {
    enum class Kind : std::uint8_t {
        PhaseStarted,  // phase started; bytes = the phase's total
        Progress,      // percent (0..100) and bytes done of the phase, every poll of a running phase
        PhaseFinished, // the device has done the whole phase (Leave: the bus shows it left)
        Failed,        // the sequence ended: problem (and failure for DeviceFailed) in `phase`
        Compared,      // the read-back was compared: comparison; the sequence ended (unless it leaves next)
        Stopped,       // stop() ended a running phase
    };
    Kind kind = Kind::Progress;
    Phase phase = Phase::Erase;
    std::uint8_t percent = 0;
    // PhaseStarted: the phase's total; Progress: done so far; PhaseFinished
    // and Compared: the phase's total, and for Program the image's data
    // bytes, all on the device now (blocks of 0xFF left out after the erase
    // included); Failed with DeviceFailed and Stopped: what the device
    // confirmed of the phase (failure.bytesConfirmed).
    std::uint64_t bytes = 0;
    Problem problem = Problem::None;
    // For Failed in ReadBack with FileUnreadable: the file could not be
    // opened again (NoImage then follows from it); with FileChanged: it was
    // read again, but its image is not the one programmed.
    // Failed with DeviceFailed and Stopped: what happened, as the engine
    // reported it (for Stopped: kind Stopped at the first piece of work not
    // done); its bytesConfirmed is what the device confirmed of the phase.
    dfu::Failure failure;
    // Failed with DeviceFailed: false when the device could not be had for
    // the sequence's first phase (opened, claimed, its alternate setting
    // selected), so none of the update's work reached it.
    bool deviceOpened = true;
    Comparison comparison;
    // PhaseFinished of a plain device's programming: where it stands, and
    // for one that waits for its USB reset whether this system's reset
    // cannot restart it (dfu::Session::resetReenumerates): then only a
    // replug starts the new firmware.
    std::optional<dfu::AfterManifest> afterManifest;
    bool replugNeeded = false;
    // Leave, once watched: what the bus showed (PhaseFinished: Left; Failed
    // with NotLeft: StillThere or CameBack).
    std::optional<dfu::LeaveWatch> leave;
};

struct Request {
    std::string devicePath;     // the DFU-mode interface path
    MappingHandle mapping = 0;  // 1.1a: the device's mapping (DFUOPS_CreateMappingFromDevice)
    std::string filePath;       // the .dfu file (1.1a: read by start(request); its alternate-0 image for leaving)
    std::uint8_t alternate = 0; // the image and memory to program
    bool verify = true;         // read back and compare after programming
    // Leave DFU mode at the end and watch the bus for it (dfu::watchLeaving):
    // a 1.1a device starts the firmware at the first element of the file's
    // first image for alternate 0 (with alternate 0, the memory that address
    // lies in, selected), a plain device gets a USB reset.
    bool leave = false;
    // How a 1.1a device's busy time is waited for (dfu::SessionRequest::rule).
    dfu::PollingRule rule = dfu::pollingRule();
    // A stop signal the caller does not control (dfu::SessionRequest::stopSignal):
    // the running phase stops once it is set, as stop() stops it, after the
    // block in flight. Not owned; null for none.
    const std::atomic<bool>* stopSignal = nullptr;
};

// What start() found outside the memory (Problem::OutsideMemory): the first
// address of the data (in address order) that no sector with the access the
// work needs holds, and the alternate setting's memory. Without a memory
// (no such alternate in the mapping) only the problem is known.
struct OutsideMemory {
    std::uint64_t firstAddress = 0;
    dfu::Memory memory;
};

class UpdateSequence {
public:
    UpdateSequence() = default;
    ~UpdateSequence() = default; // stops a running phase
    UpdateSequence(UpdateSequence&&) = default;
    UpdateSequence& operator=(UpdateSequence&&) = default;

    // 1.1a: checks the device (dfu::Session::check: CannotDownload,
    // CannotReadBack), scans the file, filters the image for erase and
    // programming (and, with verify, for read-back), finds the start address
    // when leaving, and starts the erase (its worker opens the session).
    // Nothing reaches the device unless every check passed. Returns
    // Problem::None when the erase runs, else why nothing was started. A
    // sequence still running is stopped first.
    //
    // At the end of programming with verify on, the read-back scans the
    // file again as the start did and takes what it holds then as the
    // reference. That image must be the one programmed (same elements,
    // addresses and bytes): a file rewritten meanwhile ends the sequence
    // with Failed(ReadBack, FileChanged) and nothing is read back, since the
    // device would be checked against data it was never given.
    Problem start(const Request& request);

    // The same with the file the caller has already read and checked (read
    // once: request.filePath is not opened): its first image for the
    // alternate is programmed (none: NoImage), the read-back is compared with
    // that image as it was programmed, and leaving starts at
    // firmwareStartAddress(file) (image_scan.h).
    Problem start(const Request& request, const dfu::DfuFileModel& file);

    // A plain DFU 1.1 device: `image` downloaded in blocks of the transfer
    // size from offset 0 (no erase phase: the device erases what it needs),
    // read back from offset 0 and compared with verify on, and with leave a
    // USB reset. request.mapping and filePath are not used. Refused:
    // CannotDownload, CannotReadBack (a device that cannot upload, or that
    // leaves DFU mode after its manifestation), NoImage (an empty image),
    // LaunchRefused.
    Problem startPlain(const Request& request, dfu::SharedBytes image);

    // One status call on the running operation; returns the events since the
    // last poll (the first poll after start() includes the first PhaseStarted).
    // Once the sequence has ended it returns nothing.
    std::vector<Event> poll();

    // Stops the running phase (within one request; the device is left in
    // dfuIDLE where it can) and releases the images and the device. Returns
    // the Stopped event, or nothing when no phase was running.
    std::optional<Event> stop();

    bool running() const { return static_cast<bool>(m_operation); }
    // The running phase (the last one run once the sequence has ended).
    Phase phase() const { return m_phase; }
    // The image's data bytes, known after a successful start().
    std::uint64_t imageBytes() const { return m_imageBytes; }
    // Whether the last start() asked for a read-back after programming.
    bool verifies() const { return m_request.verify; }
    // After start() refused with OutsideMemory: where and which memory.
    const std::optional<OutsideMemory>& outside() const { return m_outside; }
    // After start() or a phase refused by the device: why (LaunchRefused,
    // CannotDownload, CannotReadBack; OutsideMemory when the device has no
    // such alternate setting: NoSuchAlternate).
    const std::optional<dfu::Refusal>& refusal() const { return m_refusal; }

    // For observers (status peeks, tests): the running operation's number
    // (dfu::Operation::id), 0 when none; its status, acting on nothing; the
    // image the running phase works on and the one the sequence keeps beside
    // it (the programming image while erasing and programming, the reference
    // while reading back), 0 when none. The sequence still owns all of them.
    std::uint64_t operationId() const { return m_operation ? m_operation->id() : 0; }
    std::optional<dfu::OperationStatus> operationStatus() const;
    ImageHandle runningImage() const { return m_running.get(); }
    ImageHandle keptImage() const;

private:
    Problem begin(const Request& request, dfu::DeviceUse use);
    Problem startErase(ImageOwner image, std::optional<std::uint32_t> startAddress);
    Problem startFirst(Phase phase, dfu::Plan plan, std::vector<Event>* events);
    void launch(Phase phase, dfu::Plan plan, std::vector<Event>* events);
    void launched(Phase phase, std::variant<std::unique_ptr<dfu::Operation>, dfu::Refusal> started,
                  std::vector<Event>* events);
    dfu::SessionRequest sessionRequest(dfu::DeviceUse use, std::uint8_t alternate) const;
    void fail(Problem problem, std::vector<Event>* events, const dfu::Failure& failure = {});
    void finishPhase(std::vector<Event>* events);
    void startReadBack(ImageOwner programmed, std::vector<Event>* events);
    void startLeave(std::vector<Event>* events);
    void release();

    Request m_request;
    bool m_plain = false;
    bool m_referenceFromFile = true; // the read-back scans the file again (else: the programmed image)
    Phase m_phase = Phase::Erase;
    std::optional<std::uint32_t> m_startAddress; // leaving a 1.1a device
    dfu::SharedBytes m_plainImage;
    ImageOwner m_running;   // the image the running phase works on
    ImageOwner m_program;   // prepared for programming while erasing
    ImageOwner m_reference; // the reference while reading back
    std::optional<OutsideMemory> m_outside;
    std::optional<dfu::Refusal> m_refusal;
    std::shared_ptr<dfu::Session> m_session;     // between phases: the device, open for the next one
    std::unique_ptr<dfu::Operation> m_operation; // declared last: stopped before the images go
    std::uint64_t m_phaseBytes = 0;
    std::uint64_t m_imageBytes = 0;
    std::vector<Event> m_pending;
};

// Reads memory through one upload: `length` bytes from `address` of
// alternate `alternate` of a 1.1a device, or the first `length` bytes a
// plain device uploads (`address` must be 0; a device that ends its upload
// earlier gives fewer). Driven like the sequence: start(), then poll() until
// it ends (PhaseFinished of ReadBack, Failed or Stopped); data() holds the
// bytes after PhaseFinished.
class MemoryRead {
public:
    // Refused (nothing sent) when the device cannot upload (CannotReadBack),
    // the range lies outside readable memory (OutsideMemory; outside() says
    // where, or refusal() NoSuchAlternate for an alternate setting the
    // device lacks) or the read cannot start (LaunchRefused; refusal()).
    // `mapping` is the 1.1a device's (unused for a plain device);
    // `stopSignal` as Request::stopSignal.
    Problem start(const std::string& devicePath, MappingHandle mapping, std::uint8_t alternate, std::uint32_t address,
                  std::uint32_t length, const std::atomic<bool>* stopSignal = nullptr);
    std::vector<Event> poll();
    std::optional<Event> stop();
    bool running() const { return static_cast<bool>(m_operation); }
    const std::vector<std::uint8_t>& data() const { return m_data; }
    const std::optional<OutsideMemory>& outside() const { return m_outside; }
    const std::optional<dfu::Refusal>& refusal() const { return m_refusal; }

private:
    bool m_plain = false;
    std::uint64_t m_length = 0;
    std::optional<OutsideMemory> m_outside;
    std::optional<dfu::Refusal> m_refusal;
    std::unique_ptr<dfu::Operation> m_operation;
    std::vector<Event> m_pending;
    std::vector<std::uint8_t> m_data;
};

} // namespace kivo::sequence

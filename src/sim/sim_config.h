// What a simulated DFU device is made to be: its identity, memory layout,
// timing, how it takes early polls, leaves DFU mode and goes to it, and the
// faults a test can add while it runs (sim_device.h).
#pragma once

#include "usb/clock.h"
#include "usb/transport.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sim {

// Time a sector erase really takes, for sectors up to `sectorSize` bytes.
struct EraseTime {
    std::uint32_t sectorSize = 0;
    usb::Micros busy{0};
};

struct SimTiming {
    // What the device reports in bwPollTimeout after starting a job, and how
    // long it is really busy. The two differ on many devices; a GETSTATUS
    // before the job is done answers dfuDNBUSY with the rest of the reported
    // time (or the whole reported time again once that has passed).
    usb::Micros reportedWritePoll{std::chrono::milliseconds(5)};
    usb::Micros realWriteBusy{std::chrono::milliseconds(5)};
    usb::Micros reportedErasePoll{std::chrono::milliseconds(20)};
    // Real busy time of one sector erase: the first entry (in size order)
    // whose sectorSize is at least the sector's; the last entry for larger
    // sectors. A mass erase takes the sum over every erasable sector.
    std::vector<EraseTime> eraseBusy = {{0xFFFFFFFFu, std::chrono::milliseconds(20)}};
    // Bus time charged to the clock for every control request: a fixed part
    // plus a part per byte of its data stage (on a bus whose boards share
    // the bus time, while the request holds the bus: SimBusOptions).
    usb::Micros transferFixed{0};
    std::chrono::nanoseconds transferPerByte{0};
};

// The slow-poll model the benchmarks use: a bootloader that reports 104 ms
// per 2 KiB block but is busy 8 ms, 16/64/128 KiB sectors erasing in
// 250/550/1000 ms, and a full-speed bus (1 ms plus 2 us per byte per transfer).
SimTiming slowPollTiming();

// How the flash takes a second programming of a byte without an erase
// between. Both kinds count such programmings (bytesProgrammedTwice).
enum class FlashKind {
    RefusesReprogramming, // the block fails with errPROG, the device goes to dfuERROR (the default)
    ClearsBits,           // lenient: the new value is ANDed in, no error
};

// What the device does with a GETSTATUS that arrives before the poll timeout
// it reported, while its job is still running. From the reported time on it
// answers as DFU 1.1 says (dfuDNBUSY with a new timeout, or the result).
// Where the job goes on behind a stall, its own result is kept: a job that
// fails leaves the device in dfuERROR with the job's status once it ends.
enum class EarlyPoll {
    Answers,           // dfuDNBUSY with the remaining time; the job goes on (the default)
    StallDropsJob,     // STALL, dfuERROR/errSTALLEDPKT; the job is lost
    StallFinishesJob,  // STALL, dfuERROR/errSTALLEDPKT; the job is done all the same, and
                       // the next request waits until it is
    StallKeepsWorking, // STALL, dfuERROR/errSTALLEDPKT; the flash job goes on while the
                       // device answers other requests from its state table: an UPLOAD
                       // meanwhile sees a block partly written, a DNLOAD that needs the
                       // flash waits until the job ends
    HoldsUntilDone,    // no answer until the job is done (a device that NAKs while busy);
                       // the reply then carries the result, and the clock has moved on.
                       // A host whose time-out comes first gets none; the job goes on
    TimesOut,          // no answer at all (the host's time-out); the job goes on and a
                       // later GETSTATUS answers as usual
    StallFailsJob,     // STALL, dfuERROR/errSTALLEDPKT; the job goes on behind the stall
                       // as with StallKeepsWorking and fails: a block has the first half
                       // of its bytes programmed and ends in errWRITE, an erase leaves its
                       // sector as it was and ends in errERASE. The device holds its first
                       // error: while it is in dfuERROR it reports the stall, and the job's
                       // failure shows once that is cleared (from CLRSTATUS, or the job's
                       // end if later, the device is in dfuERROR with the job's status)
};

// A plain DFU 1.1 device: no extended commands, no layout string, no
// addresses. Its firmware decides where an image goes: its application area,
// one flat memory seen from offset 0 (readMemory(offset, ...), faults by
// offset), with the same flash rules as the other memories.
// - Download: DNLOAD blocks 0, 1, 2, ... (wrapping after 0xFFFF) from dfuIDLE,
//   each at most wTransferSize bytes, stored one after the other from the
//   start of the area. A block out of order, a block after a short one (the
//   short one was the last), a download that starts with another block than
//   0 or a zero-length DNLOAD in dfuIDLE are stalled (dfuERROR, errSTALLEDPKT,
//   as every request the state does not allow); a block past the end of the
//   area fails with errADDRESS. The first block erases the whole area first
//   (its job takes firstBlockBusy longer and reports reportedErasePoll).
// - The zero-length DNLOAD in dfuDNLOAD-IDLE enters dfuMANIFEST-SYNC; the next
//   GETSTATUS starts the manifestation (dfuMANIFEST, reportedManifestPoll).
//   Once it is done a manifestation-tolerant device (attributes bit 2) is in
//   dfuMANIFEST-SYNC and the next GETSTATUS answers dfuIDLE; any other is in
//   dfuMANIFEST-WAIT-RESET, where its firmware no longer serves the DFU
//   interface: class requests get no answer at all (the host's time-out, as
//   from a device that NAKs them), only standard requests are answered. A
//   USB reset then starts the new firmware: the device re-enumerates in
//   run-time mode (the re-enumerate handler), its memory kept. As DFU 1.1's
//   state table has it, a USB reset in dfuIDLE starts the firmware too when
//   it is valid: here, when an image was manifested since the area was last
//   erased (a tolerant device's way out of DFU mode); otherwise the device
//   stays in DFU mode.
// - Upload: UPLOAD blocks 0, 1, 2, ... from dfuIDLE (in order, as downloads)
//   return the area from its start up to the length of the image last
//   downloaded through its zero-length DNLOAD (the whole area before any);
//   a reply shorter than asked, possibly empty, is the last and returns the
//   device to dfuIDLE. ABORT in dfuUPLOAD-IDLE ends it as well.
struct PlainDfu {
    std::uint32_t applicationSize = 64 * 1024;
    usb::Micros firstBlockBusy{std::chrono::milliseconds(50)};
    usb::Micros manifestBusy{std::chrono::milliseconds(20)};
    usb::Micros reportedManifestPoll{std::chrono::milliseconds(20)};
};

// When a 1.1a device leaves DFU mode: after the address pointer was set, the
// zero-length DNLOAD from dfuIDLE or dfuDNLOAD-IDLE enters dfuMANIFEST-SYNC,
// and the GETSTATUS that follows starts the firmware at the pointer. The
// device then re-enumerates in run-time mode (the re-enumerate handler).
enum class LeavesBus {
    AfterStatusAnswer,   // GETSTATUS answers dfuMANIFEST, then the device is gone (the default)
    DuringStatusRequest, // the device is gone before it answers: the request fails with NoDevice
    // GETSTATUS answers dfuMANIFEST, the device leaves the bus, but its
    // bootloader refuses the new firmware: it comes back in DFU mode, in
    // dfuIDLE, after detach.comesBackAfter (never when detach.comesBack is
    // false).
    ComesBackInDfuMode,
};

// How a run-time device goes to DFU mode beyond the DFU 1.1 state table:
// what real devices do that a host has to take. The defaults follow the
// book.
struct DetachQuirks {
    // What the host gets for DETACH from a device that detaches all the
    // same: Ok, Stall, Timeout (no answer), or NoDevice (a device that
    // detaches by itself left the bus before the status stage).
    usb::UsbStatus detachAnswer = usb::UsbStatus::Ok;
    bool refusesDetach = false; // DETACH is stalled and the device stays in its application
    // The USB reset that switches the device ends with it already gone: the
    // reset fails with NoDevice, and the device comes back in DFU mode.
    bool resetLeavesBus = false;
    // The serial number in DFU mode ("" none); nullopt: the run-time one.
    std::optional<std::string> dfuModeSerial;
    // Time the device is off the bus before its DFU-mode interface appears
    // (after DETACH, or after leaving with LeavesBus::ComesBackInDfuMode):
    // real time on the umockdev bus, the clock's time on the in-process
    // transport; and whether it appears at all.
    std::chrono::milliseconds comesBackAfter{0};
    bool comesBack = true;
};

struct SimConfig {
    std::string name = "KIVO100"; // string descriptor 4; UTF-8 (sent as UTF-16LE, as every string)
    bool hasName = true;          // false: no string descriptor 4 (a request for it is stalled)
    std::vector<std::string> layouts = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    std::uint16_t transferSize = 2048;
    std::uint16_t dfuVersion = 0x011A;
    // bmAttributes: bit 0 can download, bit 1 can upload, bit 2 manifestation
    // tolerant, bit 3 will detach.
    std::uint8_t attributes = 0x0B; // can download, can upload, will detach
    // The functional descriptor after every alternate setting, or only after the last.
    bool functionalAfterEachAlternate = true;
    FlashKind flash = FlashKind::RefusesReprogramming;
    EarlyPoll earlyPoll = EarlyPoll::Answers;
    // Read-protected memory that answers every data UPLOAD with this byte
    // throughout instead of stalling; nullopt: UPLOAD returns the memory.
    std::optional<std::uint8_t> uploadConstant;
    // A 1.1a device that answers an UPLOAD of the bytes its last DNLOAD data
    // block was for from that block's buffer instead of its memory, whether
    // or not the block was ever programmed (other bytes come from memory).
    bool uploadsFromDownloadBuffer = false;
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    std::uint16_t bcdDevice = 0x0200;
    std::string product = "KIVO DFU device"; // iProduct
    std::string serial = "000000000001";     // iSerialNumber; "" none (iSerialNumber 0)
    bool dfuMode = true;                     // false: a run-time interface (protocol 1)
    std::uint16_t detachTimeoutMs = 255;     // wDetachTimeOut of the functional descriptor
    DetachQuirks detach;                     // run-time mode: how it goes to DFU mode
    SimTiming timing;
    // Set: a plain DFU 1.1 device (layouts are then not used for memory).
    // plainDfuConfig() makes a consistent one.
    std::optional<PlainDfu> plain;
    LeavesBus leavesBus = LeavesBus::AfterStatusAnswer;
};

// A plain DFU 1.1 device: bcdDFUVersion 0x0110, no layout strings, the given
// application area and attributes (bit 2 manifestation tolerant).
SimConfig plainDfuConfig(std::uint32_t applicationSize, std::uint8_t attributes = 0x07);

// Faults a test can inject. Addresses are device addresses; counts are
// control requests counted from 1 since the fault was added.
struct SimFault {
    enum class Kind {
        UnplugAfterRequests, // the device disappears after `count` requests
        UnplugAtAddress,     // ... when a write, erase or read reaches `address`
        StatusAtAddress,     // an erase/write/read at `address` fails with `status`
        StallRequest,        // request number `count` is stalled
        TimeoutRequest,      // request number `count` gets no answer
        CorruptByte,         // the byte written at `address` is stored inverted
        SlowDevice,          // every busy time is multiplied by `factor`
        WrongStateStatus,    // GETSTATUS number `count` answers in a state the protocol does not allow
        BusyBeyondPoll,      // the device stays busy `factor` times its reported poll timeout
        ShortUpload,         // an UPLOAD that reads `address` answers half the bytes asked
        TakesEarlyPolls,     // from now on the device takes early polls as `earlyPoll` says
        AnswerLost,          // request number `count` is carried out, but its answer never
                             // reaches the host (a time-out there)
    };
    Kind kind = Kind::StallRequest;
    std::uint64_t count = 0;
    std::uint32_t address = 0;
    std::uint8_t status = 0; // DFU bStatus code
    double factor = 1.0;
    EarlyPoll earlyPoll = EarlyPoll::StallDropsJob; // for TakesEarlyPolls
};

} // namespace kivo::sim

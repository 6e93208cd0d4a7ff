// The one interface of a device's DFU conversation, whichever protocol it
// speaks: the 1.1a engine (dfu_protocol.h, DfuEngine) and the plain DFU 1.1
// engine (plain_protocol.h, PlainDfuEngine) implement it, a Session
// (session.h) makes the one its device needs, and the operation library and
// the update sequence drive every device through it.
//
// Common contract of every method: blocking, on the calling thread, over the
// session's open and claimed connection (touches the bus); every wait is
// bounded; never throws. The result is nullopt on success, else the Failure
// (failure.h): its report only when the device sent one, its address the
// device address the failing work was for (a plain device: the offset in
// the image), its bytesConfirmed what the device confirmed before it. A stop
// requested on the session is seen before each new piece of work: the method
// then returns a Stopped failure after the request in flight has ended.
// One thread at a time uses an engine.
#pragma once

#include "dfulib/failure.h"
#include "dfulib/image_store.h"
#include "dfulib/mapping.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kivo::dfu {

// Progress of a phase: units (bytes) done so far.
using ProgressFn = std::function<void(std::uint64_t done)>;

// How the 1.1a engine waits for a device that reports dfuDNBUSY.
enum class PollingRule {
    // Every bwPollTimeout is honoured.
    HonourTimeouts,
    // Early polling (the default): see waitWhileBusy in dfu_protocol.cpp.
    // A device that answers an early GETSTATUS correctly is polled close to
    // when it really finishes; one that misbehaves once is honoured for the
    // rest of the session (and, through device_quirks.h, for every later
    // session on it while the program runs). What a misbehaving poll leaves
    // in doubt is settled by asking the device, or by doing the job again (a
    // block: its sectors erased and programmed anew); a read-back settles
    // nothing. See settleAfterMisbehaviour and redoBlock.
    EarlyWhenAnswered,
};

// The rule sessions opened from now on in the current context use
// (dfu_context.h; benchmarks compare both).
void setPollingRule(PollingRule rule);
PollingRule pollingRule();

// Where a plain device stands once its image is manifested.
enum class AfterManifest {
    InDfuIdle,     // manifestation tolerant: back in dfuIDLE, still in DFU mode
    WaitsForReset, // dfuMANIFEST-WAIT-RESET: a USB reset starts the new firmware (leave())
};

class Engine {
public:
    virtual ~Engine() = default;

    // Brings the device to dfuIDLE (clearing an error, aborting a transfer,
    // waiting out a job). Failures carry address 0.
    virtual Outcome bringToIdle() = 0;

    // 1.1a: each sector erased once, in the order given (progress: bytes of
    // the sectors erased). A plain device has no erase command: an empty
    // list is done at once, any sector is Refused.
    virtual Outcome erase(const std::vector<Sector>& sectors, const ProgressFn& progress) = 0;

    // Programs the blocks in the order given (progress: bytes the device
    // confirmed). 1.1a: blocks of at most the transfer size anywhere in
    // `memory` (the alternate's sectors, for a block whose job an early poll
    // left in doubt: see DfuEngine). Plain: the image as blocks of exactly the
    // transfer size from offset 0 in order (the last may be shorter), then
    // the manifestation; `memory` is not used; afterManifest() says where the
    // device stands. Blocks of another shape are Refused before any request.
    virtual Outcome download(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                             const ProgressFn& progress) = 0;

    // Reads each range into (*data)[i] (progress: bytes received). 1.1a:
    // every reply must be exactly as long as asked. Plain: one range from
    // offset 0; a reply shorter than asked is the end of what the device
    // uploads, so (*data)[0] may come shorter than the range.
    virtual Outcome upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                           const ProgressFn& progress) = 0;

    // Leaves DFU mode. 1.1a: the firmware is started at `startAddress`
    // (required; without one the call is Refused). Plain: a USB reset (the
    // start address is not used). A device that goes away during the request
    // that starts its firmware is no failure; one that stays to refuse is.
    // Whether the device really left is known only from the bus afterwards
    // (attached.h, watchLeaving).
    virtual Outcome leave(std::optional<std::uint32_t> startAddress) = 0;

    // The data bytes the last download or upload confirmed (as
    // Failure::bytesConfirmed; all of them after a success).
    virtual std::uint64_t confirmedBytes() const = 0;
    // 1.1a: whether an early poll misbehaved in this engine's life (the
    // operation library remembers such a device, device_quirks.h).
    virtual bool misbehavedOnEarlyPoll() const { return false; }
    // Plain: where the device stands after its last successful download.
    virtual std::optional<AfterManifest> afterManifest() const { return std::nullopt; }
};

} // namespace kivo::dfu

// One piece of work on a device (erase sectors, program blocks, read ranges
// back, leave DFU mode and watch the bus for it) run on a worker thread over
// a Session, while the caller polls its status. The operation library's C-style calls
// (dfuops.h) and the update sequence both run their work through it.
//
// Threads: start() returns at once; the worker runs in the context it was
// started in (dfu_context.h). status() and stop() may be called from any
// thread; the object is destroyed by the thread that owns it (the
// destructor stops the work and joins the worker).
#pragma once

#include "dfulib/attached.h"
#include "dfulib/engine.h"
#include "dfulib/failure.h"
#include "dfulib/image_store.h"
#include "dfulib/refusal.h"
#include "dfulib/session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kivo::dfu {

enum class Job : std::uint8_t { Erase, Download, Upload, Leave };

// What one operation does.
struct Plan {
    Job job = Job::Erase;
    std::vector<Sector> sectors;      // Erase: in the order given
    std::vector<DataBlock> blocks;    // Download: in the order given
    std::vector<AddressRange> ranges; // Upload
    // Leave: where a 1.1a device starts its firmware. Once the device was
    // told (or went away meanwhile), the session is closed and its place on
    // the bus watched (watchLeaving): OperationStatus::leave.
    std::optional<std::uint32_t> startAddress;
    std::uint32_t transferSize = 0; // the transfer size the blocks were cut for (0: any)
    // The bytes the work moves (sectors, blocks or ranges); 0 for Leave.
    std::uint64_t total() const;
};

// A plan the file library's filter made (DFU_OP_ERASE, DFU_OP_DOWNLOAD,
// DFU_OP_UPLOAD).
Plan planOf(const OperationPlan& plan);

// Whether a 1.1a plan fits the device as it describes itself: its transfer
// size, the alternate setting's layout (memory_fit.h: erasable and writable
// sectors to erase, writable ones to program, readable ones to read) and
// blocks no longer than the transfer size. Plain devices and Leave have
// nothing to check.
bool planFits(const Plan& plan, const DeviceInfo& device, std::uint8_t alternate);

// The state of an operation, as status() reports it.
struct OperationStatus {
    // 0..99 while the work runs, 100 only once the device has done all of
    // it (and it is back in dfuIDLE where it can be); never goes back.
    std::uint8_t percent = 0;
    std::uint64_t done = 0; // the bytes of the plan done so far
    bool running = true;    // the worker still works
    // Once ended: nullopt after success, else the failure (Stopped for a stop).
    Outcome outcome;
    // Once ended: the data bytes the device confirmed (Failure::bytesConfirmed;
    // all of them after a success).
    std::uint64_t bytesConfirmed = 0;
    // Once a plain device's download has succeeded: where it stands.
    std::optional<AfterManifest> afterManifest;
    // Once a Leave has ended without the device refusing: what the bus showed.
    std::optional<LeaveWatch> leave;
};

class Operation {
public:
    // Called on the worker with the data an upload read, after it succeeded
    // and before its end is reported (the C-style calls store it in the
    // image).
    using DataSink = std::function<void(std::vector<std::vector<std::uint8_t>>&&)>;

    // What becomes of a session the worker opened once the work has ended.
    enum class SessionAfter {
        Closed, // released as the work ends (the interface is free again)
        Kept,   // kept for the owner's next piece of work: session()
    };

    // Checks the device for `request` (Session::check: its use must be the
    // one the job needs), that the plan fits it (planFits) and that no other
    // operation of this context works on it; then starts the worker, which
    // opens the session (Session::open: a device gone, not ours, held by
    // another program or refusing the selection ends the operation with
    // failureOf(refusal)) and runs the plan. Refused (nothing sent): the
    // refusals of Session::check, CannotDownload (CannotUpload for an
    // upload) for a plan that does not fit (errorCodeOf gives
    // DFU_ERROR_MEMORY), Busy.
    static std::variant<std::unique_ptr<Operation>, Refusal> start(const SessionRequest& request, Plan plan,
                                                                   SessionAfter after, DataSink sink = {});
    // Runs the plan over a session already open (the next phase of an
    // update). Refused as above for a plan that does not fit, or a session
    // another operation still works on (Busy).
    static std::variant<std::unique_ptr<Operation>, Refusal> start(std::shared_ptr<Session> session, Plan plan,
                                                                   DataSink sink = {});

    // Stops the work (within one request) and joins the worker.
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Never touches the bus.
    OperationStatus status() const;
    // Asks the work to stop at its next check; returns at once.
    void requestStop();
    // Stops the work within one request (a job the device is busy with is
    // let finish, within its bound), leaves the device in dfuIDLE where it
    // can and waits for the worker. Work that ended before says what it
    // ended with; work cut short ends with a Stopped failure naming the
    // first piece not done. Blocks.
    void stop();

    // Once ended: the session the work ran over (null when it could not be
    // opened), for the next piece of work on the device.
    std::shared_ptr<Session> session() const;
    // Once ended: the data an upload read (one buffer per range), taken out.
    std::vector<std::vector<std::uint8_t>> takeData();
    // A number no other operation of this program run has; never 0.
    std::uint64_t id() const;

    struct State; // shared with the worker and the context's list of running operations

private:
    explicit Operation(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace kivo::dfu

// The DFU 1.1a conversation with one device: bringing it to dfuIDLE, erasing
// sectors, programming blocks and reading memory back, over one open
// connection. The operation library runs it on its worker thread; it is
// written once above the transport, so the simulated device exercises
// exactly the code that drives real hardware.
//
// Every wait is bounded: each control transfer by its timeout, each job the
// device works on by an overall bound, each recovery by a number of steps.
#pragma once

#include "dfulib/dfu_requests.h"
#include "dfulib/dfu_types.h"
#include "dfulib/engine.h"
#include "dfulib/image_store.h"
#include "usb/transport.h"

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kivo::dfu {

// A device may hold a GETSTATUS until its job is done, so a status request
// made while a job runs may take as long as the job's bound; every other
// control transfer takes requestTimeout at most.
struct EngineLimits {
    usb::Micros requestTimeout{std::chrono::seconds(5)}; // one control transfer outside a job
    usb::Micros commandBound{std::chrono::seconds(5)};   // set-address: total busy time
    usb::Micros writeBound{std::chrono::seconds(10)};    // one block
    usb::Micros eraseBound{std::chrono::seconds(30)};    // one sector, the slowest included
    int idleSteps = 4;                                   // CLRSTATUS/ABORT rounds to reach dfuIDLE
};

class DfuEngine : public Engine {
public:
    // `stop` is checked before each new piece of work; a stopped phase
    // returns a Stopped failure after the job in flight has finished.
    DfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
              std::uint16_t transferSize, PollingRule rule, const std::atomic<bool>& stop, EngineLimits limits = {});

    // GETSTATUS, then CLRSTATUS from dfuERROR or ABORT from the *-IDLE and
    // SYNC states (waiting out dfuDNBUSY), until the device reports dfuIDLE.
    Outcome bringToIdle() override;

    // Each sector erased once, in the order given.
    Outcome erase(const std::vector<Sector>& sectors, const ProgressFn& progress) override;
    // Blocks of at most transferSize bytes, in the order given; the address
    // pointer is set at every discontinuity and before the block number
    // would pass 0xFFFF. `memory` is the alternate's layout (sectors in
    // address order): a block whose job the device did not confirm (an early
    // poll left it in doubt) has its sectors erased again and programmed
    // anew from their first block; in memory that is written without an
    // erase it is simply sent again. confirmedBytes() tells how far it came.
    Outcome download(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                     const ProgressFn& progress) override;
    // After a download: the bytes of its leading blocks, in the order sent,
    // that the device confirmed and no erase has undone since (all of them
    // after a success, those before the failing or stopped block otherwise);
    // after an upload: the bytes received.
    std::uint64_t confirmedBytes() const override { return m_confirmed; }
    // Reads each range into data[i]; every reply must be exactly as long as asked.
    Outcome upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                   const ProgressFn& progress) override;
    // Leaves DFU mode and starts the firmware at `startAddress`: sets the
    // address pointer there, brings the device to dfuIDLE, sends the
    // zero-length DNLOAD (dfuMANIFEST-SYNC) and the GETSTATUS that starts the
    // firmware. The device may leave the bus during or right after that
    // request, so a transfer that ends with the device gone, timed out or in
    // error there is no failure; a stall or dfuERROR is (the device refused),
    // and so is an answer in dfuIDLE (it did not start). Without a start
    // address nothing is sent: Refused.
    Outcome leave(std::optional<std::uint32_t> startAddress) override;

    // Whether early polling is still in use (false after the device misbehaved).
    bool pollingEarly() const { return m_early; }
    // Whether the device misbehaved on an early poll in this engine's life.
    bool misbehavedOnEarlyPoll() const override { return m_misbehaved; }

private:
    Outcome downloadBlocks(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                           const ProgressFn& progress);
    Outcome uploadRanges(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                         const ProgressFn& progress);
    // Unsettled: an early poll misbehaved, early polling is now off, the
    // device gave no verdict on the job and is back in dfuIDLE; whether the
    // job ran is unknown (*failure says what went wrong, for when the doubt
    // cannot be settled).
    enum class JobEnd { Done, Unsettled, Failed };
    // Where the device's address pointer stands for streamed data blocks.
    struct Stream {
        bool pointerSet = false;
        std::uint64_t base = 0;
        std::uint32_t nextBlock = 0;
    };
    struct JobKey {
        int kind;           // which command or data
        std::uint32_t size; // sector size for erases
        auto operator<=>(const JobKey&) const = default;
    };

    JobEnd runJob(std::uint16_t block, const std::uint8_t* data, std::uint16_t length, JobKey key, usb::Micros bound,
                  std::uint32_t address, Failure* failure);
    JobEnd waitWhileBusy(const StatusReply& first, JobKey key, usb::Micros bound, std::uint32_t address,
                         Failure* failure);
    JobEnd settleAfterMisbehaviour(usb::Micros reported, usb::Micros start, usb::Micros bound, std::uint32_t address,
                                   Failure* failure);
    // The device's answer to a status request while the job's fate is in
    // doubt: Done, Failed (its verdict or a lost device), or nullopt (nothing
    // known yet). A device that says it is still busy is waited for.
    std::optional<JobEnd> askAfterMisbehaviour(usb::Micros start, usb::Micros bound, std::uint32_t address,
                                               Failure* failure);
    void learn(JobKey key, usb::Micros doneAt, bool firstProbe, usb::Micros step);
    Outcome command(std::uint8_t code, std::uint32_t address, JobKey key, usb::Micros bound);
    JobEnd sendBlock(const DataBlock& block, Stream* stream, Failure* failure);
    JobEnd redoBlock(const std::vector<DataBlock>& blocks, std::size_t index, const std::vector<Sector>& memory,
                     Stream* stream, Failure* failure);
    Outcome abortToIdle(std::uint32_t address);
    // dfuIDLE while a job is in doubt: only a stall's error is cleared, and
    // a failure names `address`.
    Outcome settleToIdle(std::uint32_t address);

    DfuRequests m_requests;
    usb::DeviceConnection& m_connection;
    usb::Clock& m_clock;
    std::uint16_t m_interface;
    std::uint16_t m_transferSize;
    bool m_early;
    bool m_misbehaved = false;
    std::uint64_t m_confirmed = 0;
    const std::atomic<bool>& m_stop;
    EngineLimits m_limits;
    struct LearnedBusy {
        usb::Micros busy;    // when to ask first
        usb::Micros earlier; // how much earlier to ask after a job that was done at once
    };
    std::map<JobKey, LearnedBusy> m_learnedBusy; // per kind of job
};

} // namespace kivo::dfu

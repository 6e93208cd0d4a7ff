// The DFU 1.1a conversation with one device: bringing it to dfuIDLE, erasing
// sectors, programming blocks and reading memory back, over one open
// connection. The operation library runs it on its worker thread; it is
// written once above the transport, so the simulated device exercises
// exactly the code that drives real hardware.
//
// Every wait is bounded: each control transfer by its timeout, each job the
// device works on by an overall bound, each recovery by a number of steps.
#pragma once

#include "dfulib/dfu_types.h"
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

// How the engine waits for a device that reports dfuDNBUSY.
enum class PollingRule {
    // Every bwPollTimeout is honoured.
    HonourTimeouts,
    // Early polling (the default): see waitWhileBusy in dfu_protocol.cpp.
    // A device that answers an early GETSTATUS correctly is polled close to
    // when it really finishes; one that misbehaves once is honoured for the
    // rest of the operation (and, through device_quirks.h, for every later
    // operation on it while the program runs).
    EarlyWhenAnswered,
};

// The rule operations launched from now on in the current context use
// (dfu_context.h; benchmarks compare both).
void setPollingRule(PollingRule rule);
PollingRule pollingRule();

// Why a step failed; the operation record keeps these for a detailed message.
struct Failure {
    DfuFailureKind kind = DfuFailureKind::None;
    std::uint8_t status = 0; // bStatus of the last GETSTATUS, when one was read
    std::uint8_t state = 0;  // bState of the last GETSTATUS
    std::uint32_t address = 0;
};
using Outcome = std::optional<Failure>; // nullopt: success

struct EngineLimits {
    usb::Micros requestTimeout{std::chrono::seconds(5)}; // one control transfer
    usb::Micros commandBound{std::chrono::seconds(5)};   // set-address: total busy time
    usb::Micros writeBound{std::chrono::seconds(10)};    // one block
    usb::Micros eraseBound{std::chrono::seconds(30)};    // one sector, the slowest included
    int idleSteps = 4;                                   // CLRSTATUS/ABORT rounds to reach dfuIDLE
};

// Progress of a phase: units (bytes) done so far.
using ProgressFn = std::function<void(std::uint64_t done)>;

class DfuEngine {
public:
    // `stop` is checked before each new piece of work; a stopped phase
    // returns a Stopped failure after the job in flight has finished.
    DfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
              std::uint16_t transferSize, PollingRule rule, const std::atomic<bool>& stop, EngineLimits limits = {});

    // GETSTATUS, then CLRSTATUS from dfuERROR or ABORT from the *-IDLE and
    // SYNC states (waiting out dfuDNBUSY), until the device reports dfuIDLE.
    Outcome bringToIdle();

    // Each sector erased once, in the order given.
    Outcome erase(const std::vector<Sector>& sectors, const ProgressFn& progress);
    // Blocks of at most transferSize bytes; the address pointer is set at
    // every discontinuity and before the block number would pass 0xFFFF.
    Outcome download(const std::vector<DataBlock>& blocks, const ProgressFn& progress);
    // Reads each range into data[i]; every reply must be exactly as long as asked.
    Outcome upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                   const ProgressFn& progress);

    // Whether early polling is still in use (false after the device misbehaved).
    bool pollingEarly() const { return m_early; }
    // Whether the device misbehaved on an early poll in this engine's life.
    bool misbehavedOnEarlyPoll() const { return m_misbehaved; }

private:
    struct StatusReply {
        std::uint8_t status = 0;
        usb::Micros poll{0};
        std::uint8_t state = 0;
    };
    // Redo: an early poll misbehaved, early polling is now off and the device
    // is back in dfuIDLE; whether the job ran is unknown (*failure says what
    // went wrong, for when the doubt cannot be settled).
    enum class JobEnd { Done, Redo, Failed };
    struct JobKey {
        int kind;           // which command or data
        std::uint32_t size; // sector size for erases
        auto operator<=>(const JobKey&) const = default;
    };

    usb::UsbStatus out(std::uint8_t request, std::uint16_t value, const std::uint8_t* data, std::uint16_t length);
    usb::UsbStatus getStatus(StatusReply* reply);
    Failure transferFailure(usb::UsbStatus status, std::uint32_t address);
    Failure statusFailure(const StatusReply& reply, std::uint32_t address);

    // One GETSTATUS while a job may run, as DFU 1.1 reads it: Done for
    // dfuDNLOAD-IDLE/OK, Busy for dfuDNBUSY/OK (*reply holds the answer),
    // Failed for anything else or a failed transfer (*failure says what).
    enum class JobStatus { Done, Busy, Failed };
    JobStatus pollJob(StatusReply* reply, std::uint32_t address, Failure* failure);
    JobEnd runJob(std::uint16_t block, const std::uint8_t* data, std::uint16_t length, JobKey key, usb::Micros bound,
                  std::uint32_t address, Failure* failure);
    JobEnd waitWhileBusy(const StatusReply& first, JobKey key, usb::Micros bound, std::uint32_t address,
                         Failure* failure);
    JobEnd honourWhileBusy(StatusReply reply, usb::Micros start, usb::Micros bound, std::uint32_t address,
                           Failure* failure);
    JobEnd fallBackAfterMisbehaviour(Failure* failure, std::uint32_t address);
    void learn(JobKey key, usb::Micros doneAt, bool firstProbe, usb::Micros step);
    Outcome command(std::uint8_t code, std::uint32_t address, JobKey key, usb::Micros bound);
    enum class BlockCheck { Holds, Erased, Other };
    BlockCheck checkBlock(const DataBlock& block, Failure* failure);
    Outcome abortToIdle(std::uint32_t address);
    void sleepUntil(usb::Micros time);

    usb::DeviceConnection& m_connection;
    usb::Clock& m_clock;
    std::uint16_t m_interface;
    std::uint16_t m_transferSize;
    bool m_early;
    bool m_misbehaved = false;
    const std::atomic<bool>& m_stop;
    EngineLimits m_limits;
    struct LearnedBusy {
        usb::Micros busy;    // when to ask first
        usb::Micros earlier; // how much earlier to ask after a job that was done at once
    };
    std::map<JobKey, LearnedBusy> m_learnedBusy; // per kind of job
};

} // namespace kivo::dfu

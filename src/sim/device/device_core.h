// The simulated device's state and the behaviours that run it, each in its
// own file:
//   requests.cpp      a control request's way through the device: counting,
//                     bus time, request faults, standard requests, the DFU
//                     class requests of DFU mode and the status reply
//   jobs.cpp          jobs started by DNLOAD and run by GETSTATUS: their
//                     timing, early polls, a job going on behind a stall
//   dfu_commands.cpp  the 1.1a command set and data blocks
//   plain_dfu.cpp     plain DFU 1.1: blocks in order, manifestation
//   run_time.cpp      run-time mode, DETACH, USB reset, leaving DFU mode
// with the descriptors (descriptors.h), the flash (flash.h) and the faults
// (faults.h) as parts of their own. SimDevice (sim_device.cpp) holds one
// core and runs every call under its lock.
#pragma once

#include "sim/device/faults.h"
#include "sim/device/flash.h"
#include "sim/sim_config.h"
#include "usb/clock.h"
#include "usb/transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::sim::device {

// bmAttributes bit 2: back to dfuIDLE after manifestation; bit 3: the
// device detaches by itself after DETACH.
inline constexpr std::uint8_t kManifestationTolerant = 0x04;
inline constexpr std::uint8_t kWillDetach = 0x08;

enum class JobKind { SetAddress, Erase, MassErase, Write };

// Work a DNLOAD hands the device; the GETSTATUS after it starts it.
struct Job {
    JobKind kind = JobKind::Write;
    std::uint64_t address = 0;
    std::vector<std::uint8_t> data;
    bool started = false;
    usb::Micros startedAt{0};
    usb::Micros busyUntil{0};
    usb::Micros reportedUntil{0};
    // A job that goes on behind a stall: whether the next request waits for
    // it, a write's verdict (taken before any byte is programmed), how many
    // of its bytes are programmed so far, and the status it fails with
    // whatever its verdict (EarlyPoll::StallFailsJob; 0: none).
    bool holdsRequests = false;
    std::uint8_t verdict = 0;
    std::size_t applied = 0;
    std::uint8_t failsWith = 0;
    // A plain device's first block: the application area is erased first.
    bool erasesArea = false;
};

// A plain device's transfer: the block it expects next, the bytes received,
// whether the last block was short (only the zero-length DNLOAD may follow),
// the image length an upload returns, the upload's place, and the
// manifestation (its end; done once it has ended).
struct PlainTransfer {
    std::uint16_t nextBlock = 0;
    std::uint64_t received = 0;
    bool lastBlockShort = false;
    std::uint64_t imageLength = 0;
    std::uint64_t uploaded = 0;
    std::uint16_t nextUploadBlock = 0;
    std::optional<usb::Micros> manifestUntil;
    usb::Micros manifestReportedUntil{0};
    bool manifested = false;
    // An image was manifested since the area was last erased: the firmware
    // a USB reset in dfuIDLE starts.
    bool firmwareValid = false;
};

struct DeviceCore {
    DeviceCore(SimConfig config, std::shared_ptr<usb::Clock> clock);

    // Only the change of mode writes to it (dfuMode, serial), under
    // identityMutex as well as the device's lock, so that the identity can
    // be read without waiting for a request in progress.
    SimConfig config;
    mutable std::mutex identityMutex;
    std::shared_ptr<usb::Clock> clock;
    Flash flash;
    ActiveFaults faults;

    // The DFU state table.
    int alternate = 0;
    std::uint8_t state = 0;
    std::uint8_t status = 0;
    // How a request's bus time passes (SimDevice::setBusTime); empty: on the clock.
    std::function<void(usb::Micros)> busTime;
    // How long the host waits for the request being handled.
    usb::Micros hostTimeout = usb::Micros::max();

    // 1.1a: the address pointer, and the last DNLOAD data block (where it
    // goes and its bytes, as the device's buffer holds them:
    // SimConfig::uploadsFromDownloadBuffer).
    std::uint32_t pointer = 0;
    std::uint64_t bufferAddress = 0;
    std::vector<std::uint8_t> buffer;

    // Jobs: the one the state table runs, one that goes on behind a stalled
    // early poll (EarlyPoll::StallFinishesJob, StallKeepsWorking,
    // StallFailsJob), and the failure of such a job that the device reports
    // once the error it is in has been cleared (StallFailsJob).
    std::optional<Job> job;
    std::optional<Job> background;
    std::optional<std::uint8_t> heldError;

    PlainTransfer plainTransfer;

    // Run-time mode and leaving DFU mode.
    bool reenumerateNow = false;   // a DETACH with will-detach: leave and come back in DFU mode
    usb::Micros detachDeadline{0}; // appDETACH: a reset before this switches to DFU mode
    bool leaveNow = false;         // the firmware starts once the request's answer is out
    std::optional<std::uint32_t> firmwareStart;

    // What tests read.
    std::uint64_t requests = 0;
    std::uint64_t statusRequests = 0;
    std::uint64_t earlyPolls = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dataBlocks; // address, length of every DNLOAD block
    // Read without the device's lock too.
    std::atomic<bool> unplugged{false};
    std::atomic<bool> claimedElsewhere{false};

    // ----- requests.cpp -----
    // Every control request: the unplug and AnswerLost faults around carrying it out.
    usb::UsbStatus handle(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow);
    usb::UsbStatus carryOut(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow);
    usb::UsbStatus standardRequest(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual);
    usb::UsbStatus classRequest(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                                bool* unplugNow);
    usb::UsbStatus getStatus(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual);
    bool selectAlternate(int alternate);
    // A request the state does not allow: in DFU mode dfuERROR with errSTALLEDPKT.
    usb::UsbStatus stall();
    usb::UsbStatus reply(std::uint8_t* data, std::size_t* actual, const usb::ControlSetup& setup,
                         const std::vector<std::uint8_t>& bytes);
    Memory& memory() { return flash.memory(alternate); }

    // ----- jobs.cpp -----
    usb::Micros eraseTime(std::uint32_t sectorSize) const;
    void jobTimes(const Job& j, usb::Micros* real, usb::Micros* reported);
    // GETSTATUS in dfuDNLOAD-SYNC: starts the job; returns the poll time reported.
    usb::Micros startJob(usb::Micros now);
    // GETSTATUS in dfuDNBUSY: the job's progress or result, and early polls
    // as the device takes them. A value: the request ends with it at once.
    std::optional<usb::UsbStatus> pollJob(usb::Micros* poll);
    // Applies the finished job; returns its status.
    std::uint8_t completeJob(const Job& j);
    // The verdict on a write, taken before any byte of it is programmed
    // (such flash checks the whole block first).
    std::uint8_t writeVerdict(const Job& j);
    // Programs bytes [from, to) of a write whose verdict was OK.
    void programBytes(const Job& j, std::size_t from, std::size_t to);
    void moveToBackground(bool holdsRequests, bool fails = false);
    // Applies what the background job has done by now and ends it once its
    // time has come. Its own result is kept: a failed job leaves the device
    // in dfuERROR.
    void advanceBackground();
    // Waits until the background job has ended.
    void finishBackground();
    void enterError(std::uint8_t result);

    // ----- dfu_commands.cpp (1.1a) -----
    usb::UsbStatus dnload(const usb::ControlSetup& setup, const std::uint8_t* data, bool* unplugNow);
    usb::UsbStatus upload(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow);

    // ----- plain_dfu.cpp -----
    usb::UsbStatus plainDnload(const usb::ControlSetup& setup, const std::uint8_t* data, bool* unplugNow);
    usb::UsbStatus plainUpload(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                               bool* unplugNow);
    // GETSTATUS in dfuMANIFEST-SYNC or dfuMANIFEST; returns the poll time reported.
    usb::Micros plainManifestStatus(usb::Micros now);
    // A plain device's manifestation ends by itself once its time has come.
    void advanceManifestation();
    void eraseArea();

    // ----- run_time.cpp -----
    // The class requests of run-time mode: DETACH and the status requests.
    usb::UsbStatus runTimeRequest(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual);
    // GETSTATUS in dfuMANIFEST-SYNC of a 1.1a device: it leaves DFU mode
    // (LeavesBus). A value: the request ends with it at once.
    std::optional<usb::UsbStatus> leaveOnStatus();
    // After a request, with its answer out: the switch a DETACH or leaving
    // asked for. True when the device re-enumerates.
    bool switchAfterRequest();
    // A USB reset (SimDevice::busReset). `reenumerates`: the device comes
    // back in its new mode; false when it is gone after the reset.
    bool busReset(bool* reenumerates);
    // Leaves run-time mode: the device comes back as a DFU-mode interface
    // in dfuIDLE, its memory kept.
    void switchToDfuMode();
    // Leaves DFU mode: the new firmware runs (run-time mode), memory kept.
    void startFirmware(std::uint32_t address);
    // A bootloader that did not start the firmware: back in dfuIDLE.
    void restartInDfuMode();
};

} // namespace kivo::sim::device

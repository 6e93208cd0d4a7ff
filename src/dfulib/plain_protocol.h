// The plain DFU 1.1 conversation with one device: no extended commands, no
// addresses, no erase command. The device decides where an image goes (its
// application area) and erases what it needs itself. A download streams the
// image in DNLOAD blocks 0, 1, 2 ... (wrapping after 0xFFFF) and ends with the
// zero-length DNLOAD and the manifestation; an upload reads from the start
// until a frame shorter than asked.
//
// Every bwPollTimeout is honoured: early polling pays only where a block
// left in doubt can be settled, and a plain device offers no way to read one
// block back or erase it again. Every wait is bounded, every answer checked.
//
// Failures are dfu::Failure; their address is the byte offset in the image
// of the block that failed (its block number is address / transferSize,
// modulo 0x10000), or the image's length for the manifestation.
#pragma once

#include "dfulib/dfu_requests.h"
#include "dfulib/engine.h"
#include "usb/transport.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo::dfu {

struct PlainLimits {
    usb::Micros requestTimeout{std::chrono::seconds(5)};   // one control transfer outside a job
    usb::Micros firstBlockBound{std::chrono::seconds(60)}; // the first block: the device may erase its area first
    usb::Micros writeBound{std::chrono::seconds(10)};      // every other block
    usb::Micros manifestBound{std::chrono::seconds(60)};   // the manifestation after the last block
    int idleSteps = 4;                                     // CLRSTATUS/ABORT rounds to reach dfuIDLE
};

class PlainDfuEngine : public Engine {
public:
    // `manifestationTolerant` is bit 2 of the functional descriptor's
    // bmAttributes: only such a device answers after its manifestation.
    // `stop` is checked before each block and frame; a stopped phase returns
    // a Stopped failure after the block in flight has finished.
    PlainDfuEngine(usb::DeviceConnection& connection, usb::Clock& clock, std::uint16_t interfaceNumber,
                   std::uint16_t transferSize, bool manifestationTolerant, const std::atomic<bool>& stop,
                   PlainLimits limits = {});

    // As DfuEngine::bringToIdle.
    Outcome bringToIdle() override;
    // From dfuIDLE: every block of `image` (not empty, below 4 GiB), then the
    // zero-length DNLOAD and the manifestation; on success *after says where
    // the device stands. Progress counts the image bytes the device took.
    Outcome download(std::span<const std::uint8_t> image, const ProgressFn& progress, AfterManifest* after);
    // From dfuIDLE: frames of transferSize bytes into *data until one comes
    // shorter (possibly empty: the device is back in dfuIDLE), at most
    // `limit` bytes; a device still sending full frames then is stopped with
    // ABORT (*data holds `limit` bytes). Progress counts the bytes read.
    Outcome upload(std::uint64_t limit, std::vector<std::uint8_t>* data, const ProgressFn& progress);
    // A USB reset: a device waiting in dfuMANIFEST-WAIT-RESET starts its new
    // firmware. A device gone after the reset has left as it should.
    Outcome leave();

    // The Engine interface (engine.h): no erase command (an empty list only),
    // a download of the image's blocks of the transfer size from offset 0,
    // an upload of one range from offset 0, leave() whatever the address.
    Outcome erase(const std::vector<Sector>& sectors, const ProgressFn& progress) override;
    Outcome download(const std::vector<DataBlock>& blocks, const std::vector<Sector>& memory,
                     const ProgressFn& progress) override;
    Outcome upload(const std::vector<AddressRange>& ranges, std::vector<std::vector<std::uint8_t>>* data,
                   const ProgressFn& progress) override;
    Outcome leave(std::optional<std::uint32_t> startAddress) override;
    std::uint64_t confirmedBytes() const override { return m_confirmed; }
    std::optional<AfterManifest> afterManifest() const override { return m_after; }

private:
    Outcome sendAll(const std::vector<std::span<const std::uint8_t>>& blocks, const ProgressFn& progress,
                    AfterManifest* after);
    Outcome sendBlock(std::uint16_t block, const std::uint8_t* data, std::uint16_t length, usb::Micros bound,
                      std::uint32_t address);
    Outcome manifest(std::uint16_t block, std::uint32_t address, AfterManifest* after);

    DfuRequests m_requests;
    usb::DeviceConnection& m_connection;
    usb::Clock& m_clock;
    std::uint16_t m_transferSize;
    bool m_tolerant;
    const std::atomic<bool>& m_stop;
    PlainLimits m_limits;
    std::uint64_t m_confirmed = 0;
    std::optional<AfterManifest> m_after;
};

} // namespace kivo::dfu

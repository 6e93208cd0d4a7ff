// The 1.1a command set and data blocks: DNLOAD block 0 carries a command
// (set the address pointer, erase a sector, mass erase), data blocks from 2
// go to the pointer plus (block - 2) * wTransferSize, and UPLOAD answers the
// command list (block 0) or the memory the same way.
#include "sim/device/device_core.h"
#include "usb/dfu_class.h"

namespace kivo::sim::device {

using usb::ControlSetup;
using usb::UsbStatus;
namespace dfu = usb::dfu;

namespace {

std::uint32_t commandAddress(const std::uint8_t* p)
{
    return p[1] | (p[2] << 8) | (p[3] << 16) | (static_cast<std::uint32_t>(p[4]) << 24);
}

} // namespace

// The work starts at the next GETSTATUS. Zero length: leaving DFU mode (see
// LeavesBus).
UsbStatus DeviceCore::dnload(const ControlSetup& setup, const std::uint8_t* data, bool* unplugNow)
{
    // Setting the pointer needs no flash; anything else waits until a job
    // behind a stall has ended (and sees its result).
    const bool setsPointer = setup.value == dfu::kCommandBlock && setup.length == 5 && data[0] == dfu::kCmdSetAddress;
    if (!setsPointer)
        finishBackground();
    if (state != dfu::kDfuIdle && state != dfu::kDnloadIdle)
        return stall();
    if (setup.length == 0) {
        state = dfu::kManifestSync;
        job.reset();
        return UsbStatus::Ok;
    }
    if (setup.length > config.transferSize)
        return stall();
    Job j;
    if (setup.value == dfu::kCommandBlock) {
        if (data[0] == dfu::kCmdSetAddress && setup.length == 5) {
            j.kind = JobKind::SetAddress;
            j.address = commandAddress(data);
        } else if (data[0] == dfu::kCmdErase && setup.length == 5) {
            j.kind = JobKind::Erase;
            j.address = commandAddress(data);
            Sector* s = memory().sectorAt(j.address);
            if (s && faults.unplugsAt(s->address, s->size))
                *unplugNow = true;
        } else if ((data[0] == dfu::kCmdErase || data[0] == dfu::kCmdReadUnprotect) && setup.length == 1) {
            j.kind = JobKind::MassErase;
        } else {
            return stall();
        }
    } else if (setup.value >= dfu::kFirstDataBlock) {
        j.kind = JobKind::Write;
        j.address = static_cast<std::uint64_t>(setup.value - dfu::kFirstDataBlock) * config.transferSize + pointer;
        j.data.assign(data, data + setup.length);
        dataBlocks.emplace_back(j.address, setup.length);
        bufferAddress = j.address;
        buffer = j.data;
        if (faults.unplugsAt(j.address, setup.length))
            *unplugNow = true;
    } else {
        return stall();
    }
    if (*unplugNow)
        return UsbStatus::NoDevice;
    job = std::move(j);
    state = dfu::kDnloadSync;
    return UsbStatus::Ok;
}

UsbStatus DeviceCore::upload(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
{
    if (state != dfu::kDfuIdle && state != dfu::kUploadIdle)
        return stall();
    if (setup.length == 0 || setup.length > config.transferSize)
        return stall();
    if (setup.value == dfu::kCommandBlock) {
        UsbStatus r = reply(data, actual, setup, {0x00, dfu::kCmdSetAddress, dfu::kCmdErase, dfu::kCmdReadUnprotect});
        state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
        return r;
    }
    if (setup.value < dfu::kFirstDataBlock)
        return stall();
    const std::uint64_t address =
        static_cast<std::uint64_t>(setup.value - dfu::kFirstDataBlock) * config.transferSize + pointer;
    if (faults.unplugsAt(address, setup.length)) {
        *unplugNow = true;
        return UsbStatus::NoDevice;
    }
    std::uint8_t st = memory().checkRange(address, setup.length, kReadable, dfu::kErrAddress);
    if (auto f = faults.statusFor(address, setup.length))
        st = *f;
    if (st != dfu::kOk) {
        stall();
        status = st;
        return UsbStatus::Stall;
    }
    for (std::size_t i = 0; i < setup.length; ++i) {
        const std::uint64_t at = address + i;
        const Sector* s = memory().sectorAt(at);
        if (config.uploadsFromDownloadBuffer && at >= bufferAddress && at - bufferAddress < buffer.size())
            data[i] = buffer[at - bufferAddress];
        else
            data[i] = config.uploadConstant ? *config.uploadConstant : s->bytes[at - s->address];
    }
    *actual = setup.length;
    if (faults.shortensUpload(address, setup.length))
        *actual = setup.length / 2;
    // A reply shorter than asked ends the upload.
    state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
    return UsbStatus::Ok;
}

} // namespace kivo::sim::device

// Plain DFU 1.1 (see PlainDfu): blocks in order from 0, one after the other
// from the start of the application area, which the first block erases;
// the zero-length DNLOAD and the GETSTATUS after it manifest the image.
#include "sim/device/device_core.h"
#include "usb/dfu_class.h"

#include <algorithm>

namespace kivo::sim::device {

using usb::ControlSetup;
using usb::Micros;
using usb::UsbStatus;
namespace dfu = usb::dfu;

// Only checks and queues the block; the following GETSTATUS starts the work from kDnloadSync.
UsbStatus DeviceCore::plainDnload(const ControlSetup& setup, const std::uint8_t* data, bool* unplugNow)
{
    PlainTransfer& t = plainTransfer;
    // Has to come before state is read, as a background job that fails changes it to kDfuError.
    finishBackground();
    const bool first = state == dfu::kDfuIdle;
    if (first) {
        if (setup.length == 0 || setup.value != 0)
            return stall();
    } else if (state == dfu::kDnloadIdle) {
        if (setup.length == 0) {
            // A later upload ends at this length. Clearing manifested makes the next GETSTATUS
            // start manifestation instead of reporting it finished.
            t.imageLength = t.received;
            t.manifested = false;
            state = dfu::kManifestSync;
            return UsbStatus::Ok;
        }
        // After a block shorter than transferSize only the zero-length DNLOAD is accepted.
        if (setup.value != t.nextBlock || t.lastBlockShort)
            return stall();
    } else {
        return stall();
    }
    if (setup.length > config.transferSize)
        return stall();
    if (first)
        t.received = 0;
    Job j;
    j.kind = JobKind::Write;
    // The address is the count of bytes received so far, taken before this block is added to it.
    j.address = t.received;
    j.data.assign(data, data + setup.length);
    j.erasesArea = first;
    dataBlocks.emplace_back(j.address, setup.length);
    // The block is already listed in dataBlocks, but no job is queued, so it never reaches the
    // memory.
    if (faults.unplugsAt(j.address, setup.length)) {
        *unplugNow = true;
        return UsbStatus::NoDevice;
    }
    // The number wraps within 16 bits: block 0 follows block 65535.
    t.nextBlock = static_cast<std::uint16_t>(setup.value + 1);
    t.received += setup.length;
    t.lastBlockShort = setup.length < config.transferSize;
    job = std::move(j);
    state = dfu::kDnloadSync;
    return UsbStatus::Ok;
}

UsbStatus DeviceCore::plainUpload(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
{
    PlainTransfer& t = plainTransfer;
    if (state == dfu::kDfuIdle && setup.value == 0)
        t.uploaded = 0;
    else if (state != dfu::kUploadIdle || setup.value != t.nextUploadBlock)
        return stall();
    if (setup.length == 0 || setup.length > config.transferSize)
        return stall();
    const Sector& area = memory().sectors().front();
    const std::uint64_t end = std::min<std::uint64_t>(t.imageLength, area.size);
    // With 5000 bytes of image, 4096 already sent and 2048 asked for, n is 904. The inner min
    // keeps the unsigned subtraction from wrapping once uploaded passes end. At the exact end n is
    // 0, and the empty reply closes the upload.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(setup.length, end - std::min(end, t.uploaded)));
    if (faults.unplugsAt(t.uploaded, n)) {
        *unplugNow = true;
        return UsbStatus::NoDevice;
    }
    if (auto f = faults.statusFor(t.uploaded, n)) {
        // stall() sets its own status, so the injected one must be stored after it.
        stall();
        status = *f;
        return UsbStatus::Stall;
    }
    for (std::size_t i = 0; i < n; ++i)
        data[i] = config.uploadConstant ? *config.uploadConstant : area.bytes[t.uploaded + i];
    *actual = n;
    // A shortened reply moves uploaded on only by what was sent, and being short it ends the
    // upload.
    if (faults.shortensUpload(t.uploaded, n))
        *actual = n / 2;
    t.uploaded += *actual;
    t.nextUploadBlock = static_cast<std::uint16_t>(setup.value + 1);
    // A reply shorter than asked ends the upload.
    state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
    return UsbStatus::Ok;
}

// The first GETSTATUS in kManifestSync starts manifestation, and those during kManifest report the
// time left. The end comes from advanceManifestation, not from a poll here.
Micros DeviceCore::plainManifestStatus(Micros now)
{
    PlainTransfer& t = plainTransfer;
    const Micros reported = config.plain->reportedManifestPoll;
    if (state == dfu::kManifestSync && !t.manifested) {
        t.manifestUntil = now + faults.scaledBusy(config.plain->manifestBusy, reported);
        t.manifestReportedUntil = now + reported;
        state = dfu::kManifest;
        return reported;
    }
    // Reached only with manifested set, so this is the last GETSTATUS of a tolerant device, and
    // its reply already shows kDfuIdle.
    if (state == dfu::kManifestSync) {
        t.manifested = false; // a tolerant device is done and stays in DFU mode
        state = dfu::kDfuIdle;
        return Micros(0);
    }
    const Micros poll = now < t.manifestReportedUntil ? t.manifestReportedUntil - now : reported;
    if (now >= t.manifestReportedUntil)
        t.manifestReportedUntil = now + reported;
    return poll;
}

// Driven by the clock: carryOut calls it before a request is dispatched and busReset before it
// looks at state. Clearing manifestUntil makes each manifestation finish once.
void DeviceCore::advanceManifestation()
{
    PlainTransfer& t = plainTransfer;
    if (state != dfu::kManifest || !t.manifestUntil || clock->now() < *t.manifestUntil)
        return;
    t.manifestUntil.reset();
    t.manifested = true;
    t.firmwareValid = true;
    state = (config.attributes & kManifestationTolerant) ? dfu::kManifestSync : dfu::kManifestWaitReset;
}

void DeviceCore::eraseArea()
{
    // Firmware counts as valid again only after a completed manifestation, so a bus reset after a
    // broken-off download does not start it.
    plainTransfer.firmwareValid = false;
    memory().eraseAll();
}

} // namespace kivo::sim::device

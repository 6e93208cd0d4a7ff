/*
 * Keeps, in the current context, the set of devices that misbehaved on an early poll. The
 * recording function and the query share one mutex, held for set access and not for the serial
 * read. The query compares models first, so a device of an unremembered model is answered without
 * its serial.
 */
#include "dfulib/device_quirks.h"

#include "dfulib/dfu_context.h"

#include <algorithm>

namespace kivo::dfu {

namespace {

// Vendor, product and bcdDevice from the device descriptor, without the serial.
UsbIdentity descriptorIdentity(const DeviceInfo& device)
{
    UsbIdentity id;
    id.vendor = device.descriptor.vendor;
    id.product = device.descriptor.product;
    id.bcdDevice = device.descriptor.bcdDevice;
    return id;
}

UsbIdentity fullIdentity(const DeviceInfo& device)
{
    UsbIdentity id = descriptorIdentity(device);
    const std::uint8_t serialIndex = device.descriptor.serialIndex;
    // Index 0 means there is no serial string. An unreadable one also ends up empty, so such units
    // of one model count as the same device.
    if (serialIndex != 0)
        id.serial = deviceString(device, serialIndex).value_or("");
    return id;
}

bool sameModel(const UsbIdentity& a, const UsbIdentity& b)
{
    return a.vendor == b.vendor && a.product == b.product && a.bcdDevice == b.bcdDevice;
}

} // namespace

bool misbehavesOnEarlyPoll(const DeviceInfo& device)
{
    QuirksMemory& memory = currentContext().quirks();
    const UsbIdentity model = descriptorIdentity(device);
    {
        std::lock_guard lock(memory.mutex);
        if (std::none_of(memory.earlyPollMisbehaves.begin(), memory.earlyPollMisbehaves.end(),
                         [&](const UsbIdentity& known) { return sameModel(known, model); }))
            return false;
    }
    // The serial number is read outside the lock: it may touch the bus.
    const UsbIdentity id = fullIdentity(device);
    std::lock_guard lock(memory.mutex);
    return memory.earlyPollMisbehaves.count(id) > 0;
}

void rememberEarlyPollMisbehaviour(const DeviceInfo& device)
{
    QuirksMemory& memory = currentContext().quirks();
    const UsbIdentity id = fullIdentity(device);
    std::lock_guard lock(memory.mutex);
    // A set, so remembering a device twice changes nothing.
    memory.earlyPollMisbehaves.insert(id);
}

} // namespace kivo::dfu

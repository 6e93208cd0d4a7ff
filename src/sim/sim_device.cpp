/*
 * Puts a lock and the callbacks to the outside around a DeviceCore, which does the protocol work.
 * Requests, resets and most test accessors take the mutex, while the configuration and descriptors
 * are read under identityMutex. When a request or reset makes the board leave or re-enumerate, the
 * handler is copied under the mutex and called after its release, so it can call back into the
 * device.
 */
#include "sim/sim_device.h"

#include "sim/device/descriptors.h"
#include "sim/device/device_core.h"
#include "usb/dfu_class.h"

#include <algorithm>
#include <utility>

namespace kivo::sim {

namespace dfu = usb::dfu;

// The device's lock guards the core; the handlers are called outside it.
struct SimDevice::Impl {
    Impl(SimConfig config, std::shared_ptr<usb::Clock> clock) : core(std::move(config), std::move(clock)) {}

    mutable std::mutex mutex;
    device::DeviceCore core;
    std::function<void()> unplugHandler;
    std::function<void()> reenumerateHandler;
    std::function<void(const usb::ControlSetup&, std::uint64_t)> requestHook;
};

SimDevice::SimDevice(SimConfig config, std::shared_ptr<usb::Clock> clock)
    : m_impl(std::make_shared<Impl>(std::move(config), std::move(clock)))
{}

SimConfig SimDevice::config() const
{
    // Does not take the mutex that control() holds during a request. SimBus counts on that: it
    // calls config() with its own lock held.
    std::lock_guard identity(m_impl->core.identityMutex);
    return m_impl->core.config;
}

std::vector<std::uint8_t> SimDevice::deviceDescriptor() const
{
    std::lock_guard identity(m_impl->core.identityMutex);
    return device::deviceDescriptor(m_impl->core.config);
}

std::vector<std::uint8_t> SimDevice::configDescriptor() const
{
    std::lock_guard identity(m_impl->core.identityMutex);
    return device::configDescriptor(m_impl->core.config);
}

std::optional<std::vector<std::uint8_t>> SimDevice::stringDescriptor(std::uint8_t index) const
{
    std::lock_guard identity(m_impl->core.identityMutex);
    return device::stringDescriptor(m_impl->core.config, index);
}

usb::UsbStatus SimDevice::control(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                                  usb::Micros hostTimeout)
{
    // The hook runs before the request is handled and without the lock, so it may call the device,
    // for example to add a fault. The number is a forecast: with several threads, another request
    // may be handled in between.
    std::function<void(const usb::ControlSetup&, std::uint64_t)> hook;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        hook = m_impl->requestHook;
        number = m_impl->core.requests + 1;
    }
    if (hook)
        hook(setup, number);

    bool unplugNow = false;
    std::function<void()> onUnplug;
    std::function<void()> onReenumerate;
    usb::UsbStatus result;
    {
        std::lock_guard lock(m_impl->mutex);
        device::DeviceCore& core = m_impl->core;
        // Set anew for each request, under the same lock as the handling it applies to.
        core.hostTimeout = hostTimeout;
        result = core.handle(setup, data, actual, &unplugNow);
        // The flag makes the handler run once per unplug, until plugBackIn() clears it.
        if (unplugNow && !core.unplugged) {
            core.unplugged = true;
            onUnplug = m_impl->unplugHandler;
        }
        if (core.switchAfterRequest())
            onReenumerate = m_impl->reenumerateHandler;
    }
    // Unplug goes first. If a request causes both, the bus has already removed the attachment when
    // the re-enumeration looks for it, and the board does not come back by itself.
    if (onUnplug)
        onUnplug();
    if (onReenumerate)
        onReenumerate();
    return result;
}

bool SimDevice::setAlternateSetting(int alternate)
{
    std::lock_guard lock(m_impl->mutex);
    // An unplugged device keeps its alternate setting, as the selection is not tried.
    return !m_impl->core.unplugged && m_impl->core.selectAlternate(alternate);
}

void SimDevice::addFault(const SimFault& fault)
{
    std::lock_guard lock(m_impl->mutex);
    // The current counters go along as the starting point, because a fault counts from when it was
    // added: after 10 requests, a count of 3 means request 13.
    m_impl->core.faults.add(fault, m_impl->core.requests, m_impl->core.statusRequests);
}

void SimDevice::clearFaults()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->core.faults.clear();
}

void SimDevice::setClaimedByAnotherProgram(bool claimed)
{
    m_impl->core.claimedElsewhere = claimed;
}

bool SimDevice::claimedByAnotherProgram() const
{
    return m_impl->core.claimedElsewhere;
}

void SimDevice::setUnplugHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->unplugHandler = std::move(handler);
}

bool SimDevice::unplugged() const
{
    return m_impl->core.unplugged;
}

// Resets only the protocol state and pending work; memory, faults, configuration and request
// counters stay. It does not put the board back on a bus, which takes a new SimBus::plug().
void SimDevice::plugBackIn()
{
    std::lock_guard lock(m_impl->mutex);
    device::DeviceCore& core = m_impl->core;
    core.unplugged = false;
    // Depends on the mode the device is in now, so a run-time device starts in its application
    // state.
    core.state = core.config.dfuMode ? dfu::kDfuIdle : dfu::kAppIdle;
    core.status = dfu::kOk;
    core.alternate = 0;
    // Work begun before the unplug must not show its result in the new session.
    core.job.reset();
    core.background.reset();
    core.heldError.reset();
    core.plainTransfer.manifestUntil.reset();
    core.plainTransfer.manifested = false;
}

void SimDevice::setReenumerateHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->reenumerateHandler = std::move(handler);
}

// Follows the same pattern as control(). The result is settled before the handler runs, so it does
// not reflect what the handler does to the board's place on the bus.
bool SimDevice::busReset()
{
    std::function<void()> onReenumerate;
    bool present = false;
    {
        std::lock_guard lock(m_impl->mutex);
        bool reenumerates = false;
        present = m_impl->core.busReset(&reenumerates);
        if (reenumerates)
            onReenumerate = m_impl->reenumerateHandler;
    }
    if (onReenumerate)
        onReenumerate();
    return present;
}

void SimDevice::setBusTime(std::function<void(usb::Micros)> carry)
{
    std::lock_guard lock(m_impl->mutex);
    // Waits for a request in progress, so the function is not swapped in the middle of one.
    m_impl->core.busTime = std::move(carry);
}

void SimDevice::setRequestHook(std::function<void(const usb::ControlSetup&, std::uint64_t)> hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->requestHook = std::move(hook);
}

std::vector<std::uint8_t> SimDevice::readMemory(std::uint32_t address, std::uint32_t length) const
{
    std::lock_guard lock(m_impl->mutex);
    // Bytes that no sector covers stay 0, so a range may run over gaps or past the end of memory.
    std::vector<std::uint8_t> out(length, 0);
    // Copies the overlap of the range with each sector. Reading 4 bytes at 0x08003FFE with 16 KiB
    // sectors from 0x08000000 takes two from the first sector and two from the next. The ends are
    // 64-bit because address + length can pass 0xFFFFFFFF, which in 32 bits would wrap to a small
    // value and end the loop early.
    for (const auto& s : m_impl->core.flash.memory(0).sectors())
        for (std::uint64_t a = std::max<std::uint64_t>(address, s.address);
             a < std::min<std::uint64_t>(static_cast<std::uint64_t>(address) + length,
                                         static_cast<std::uint64_t>(s.address) + s.size);
             ++a)
            out[a - address] = s.bytes[a - s.address];
    return out;
}

void SimDevice::fillMemory(std::uint8_t value)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->core.flash.fill(value);
}

std::uint64_t SimDevice::bytesProgrammedTwice() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->core.flash.bytesProgrammedTwice();
}

std::map<std::uint32_t, std::uint64_t> SimDevice::sectorErases() const
{
    std::lock_guard lock(m_impl->mutex);
    // Keyed by sector address; a sector without an entry has no counted erase.
    std::map<std::uint32_t, std::uint64_t> erases;
    for (const auto& s : m_impl->core.flash.memory(0).sectors())
        if (s.erases > 0)
            erases[s.address] = s.erases;
    return erases;
}

std::uint64_t SimDevice::earlyPollCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->core.earlyPolls;
}

std::uint64_t SimDevice::dataBlocksCovering(std::uint32_t address) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto& blocks = m_impl->core.dataBlocks;
    // Each entry is a start and a length, with the end excluded: a block at 0x100 of 0x80 bytes
    // covers 0x17F but not 0x180. Blocks sent again for the same address count each time they are
    // listed.
    return static_cast<std::uint64_t>(std::count_if(blocks.begin(), blocks.end(), [&](const auto& b) {
        return address >= b.first && address < b.first + b.second;
    }));
}

std::uint64_t SimDevice::controlRequestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->core.requests;
}

std::uint8_t SimDevice::state() const
{
    std::lock_guard lock(m_impl->mutex);
    // Taken under the mutex, so it waits for a running request and shows the state that request
    // left.
    return m_impl->core.state;
}

std::optional<std::uint32_t> SimDevice::firmwareStartedAt() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->core.firmwareStart;
}

int SimDevice::alternateSetting() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->core.alternate;
}

} // namespace kivo::sim

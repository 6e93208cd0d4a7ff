/*
 * Recognises the update phase from the control requests sent to the simulated device, and uses
 * that to hand waiting faults to the device when their phase begins. A separate check compares the
 * device's memory with an image's blocks.
 */
#include "drive/device.h"

#include "usb/dfu_class.h"

namespace kivo::drive {

namespace dfu_class = usb::dfu;

bool beginsPhase(Phase phase, const usb::ControlSetup& setup)
{
    const bool down = setup.requestType == dfu_class::kRequestOut && setup.request == dfu_class::kDnload;
    const bool up = setup.requestType == dfu_class::kRequestIn && setup.request == dfu_class::kUpload;
    switch (phase) {
    case Phase::Erase: return down && setup.value == dfu_class::kCommandBlock;
    case Phase::Program: return down && setup.value >= dfu_class::kFirstDataBlock;
    case Phase::ReadBack: return up && setup.value >= dfu_class::kFirstDataBlock;
    case Phase::Leave: return down && setup.length == 0;
    }
    return false;
}

void PhaseFaults::addWhen(Phase phase, const sim::SimFault& fault)
{
    const std::lock_guard guard(m_lock);
    m_waiting.emplace_back(phase, fault);
}

void PhaseFaults::observe(const usb::ControlSetup& setup)
{
    // Matches are collected under the lock but added after it is released, so addFault never runs
    // while m_lock is held.
    std::vector<sim::SimFault> ready;
    {
        const std::lock_guard guard(m_lock);
        std::erase_if(m_waiting, [&](const std::pair<Phase, sim::SimFault>& waiting) {
            if (!beginsPhase(waiting.first, setup))
                return false;
            ready.push_back(waiting.second);
            return true;
        });
    }
    for (const sim::SimFault& fault : ready)
        m_device.addFault(fault);
}

// Stops at the first block that differs; an empty block list counts as held.
bool deviceHolds(const sim::SimDevice& device, const std::vector<dfu::DataBlock>& blocks)
{
    for (const dfu::DataBlock& block : blocks)
        if (device.readMemory(block.address, static_cast<std::uint32_t>(block.data.size())) != block.data)
            return false;
    return true;
}

} // namespace kivo::drive

// Driving the simulated device through an update: which request begins
// each phase, faults that wait for their phase, and whether the device's
// memory holds an image. Shared by the tests, kivo-update-sim and the
// benchmarks. Plain C++.
#pragma once

#include "dfulib/dfu_container.h"
#include "sequence/update_sequence.h"
#include "sim/sim_device.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kivo::drive {

using sequence::Phase;

// Whether `setup` is a request that only `phase` sends, so the first one
// seen marks the phase's start: a command block (set-address or erase) for
// the erase, a data block going down for programming, a data block coming
// up for the read-back, the zero-length DNLOAD for leaving DFU mode.
bool beginsPhase(Phase phase, const usb::ControlSetup& setup);

// Faults that join a simulated device when their phase begins: at the
// first request only that phase sends. Request counts of such a fault then
// start at that request, and an address fault meant for programming does
// not already fail the erase of the same sector.
//
// observe() is meant for the device's request hook: it runs on whichever
// thread sends the request, before the device handles it, and adds the
// faults that the request's phase was waiting for (each fault once).
class PhaseFaults {
public:
    // `device` must outlive this object and every hook that calls observe().
    explicit PhaseFaults(sim::SimDevice& device) : m_device(device) {}
    PhaseFaults(const PhaseFaults&) = delete;
    PhaseFaults& operator=(const PhaseFaults&) = delete;

    void addWhen(Phase phase, const sim::SimFault& fault);
    void observe(const usb::ControlSetup& setup);

private:
    sim::SimDevice& m_device;
    std::mutex m_lock;
    std::vector<std::pair<Phase, sim::SimFault>> m_waiting;
};

// Whether the device's memory holds each block's data at its address.
bool deviceHolds(const sim::SimDevice& device, const std::vector<dfu::DataBlock>& blocks);

} // namespace kivo::drive

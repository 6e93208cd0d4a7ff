/*
 * Translates the faults asked for on the command line into faults the simulated device
 * understands, and decides when each is armed. A percentage is first turned into an address by
 * planning the phase, listing its work in order and adding up bytes. Faults that can stand from
 * the start go straight to the device; the others wait in a shared PhaseFaults object, which the
 * returned callback feeds with every request.
 */
#include "fault_injector.h"

#include "dfulib/filter.h"
#include "drive/device.h"
#include "usb/dfu_class.h"

#include <memory>

namespace kivo::update_sim {

namespace {

namespace dfu_class = kivo::usb::dfu;

struct WorkUnit {
    std::uint32_t address = 0;
    std::uint64_t length = 0;
};

// Lists the plan's work in the order sectors, blocks, ranges; unplugAddress() relies on that order
// when it adds up progress.
std::vector<WorkUnit> unitsOf(const dfu::OperationPlan& plan)
{
    std::vector<WorkUnit> units;
    for (const dfu::Sector& sector : plan.sectors)
        units.push_back({sector.address, sector.size});
    for (const dfu::DataBlock& block : plan.blocks)
        units.push_back({block.address, block.data.size()});
    // A read-back range is fetched in blocks of the transfer size.
    const std::uint32_t step = plan.transferSize;
    // With a transfer size of 2048 a range of 5000 bytes gives 2048, 2048 and 904. A transfer size
    // of 0 gives no units instead of looping for ever.
    for (const dfu::AddressRange& range : plan.ranges)
        for (std::uint64_t offset = 0; step != 0 && offset < range.length; offset += step)
            units.push_back({static_cast<std::uint32_t>(range.address + offset),
                             std::min<std::uint64_t>(step, range.length - offset)});
    return units;
}

} // namespace

std::optional<std::uint32_t> unplugAddress(FaultOption::UnplugPhase phase, std::uint32_t percent,
                                           const dfu::Image& image, const dfu::Mapping& mapping)
{
    const std::int32_t operation = phase == FaultOption::UnplugPhase::Erase     ? DFU_OP_ERASE
                                   : phase == FaultOption::UnplugPhase::Program ? DFU_OP_DOWNLOAD
                                                                                : DFU_OP_UPLOAD;
    // Erase and programming skip the blocks the erase leaves as they are, as the dialog asks.
    const auto plan = dfu::planOperation(image, mapping, operation, operation != DFU_OP_UPLOAD);
    if (!plan)
        return std::nullopt;
    const std::vector<WorkUnit> units = unitsOf(*plan);
    std::uint64_t total = 0;
    for (const WorkUnit& unit : units)
        total += unit.length;
    // Keeps the division below from dividing by zero and back() from reading an empty list.
    if (units.empty() || total == 0)
        return std::nullopt;
    std::uint64_t done = 0;
    for (const WorkUnit& unit : units) {
        // Compares the progress before this unit. With three units of 100 bytes and 50 percent
        // asked for, the shares are 0, 33 and 66, so the third is chosen; 0 percent picks the
        // first.
        if (done * 100 / total >= percent)
            return unit.address;
        done += unit.length;
    }
    // Taken when no unit starts late enough, as with 100 percent in that example.
    return units.back().address;
}

InstalledFaults installFaults(sim::SimDevice& device, const std::vector<FaultOption>& faults,
                              const std::optional<dfu::Image>& image, const std::optional<dfu::Mapping>& mapping)
{
    InstalledFaults installed;
    // Shared with the callback returned at the end, which goes on using it after this function has
    // finished.
    auto later = std::make_shared<drive::PhaseFaults>(device);

    for (const FaultOption& option : faults) {
        sim::SimFault fault;
        // The phase whose first request adds the fault; none: added now, so
        // that request numbers count from the device's first request.
        std::optional<drive::Phase> waitFor;
        switch (option.kind) {
        case FaultOption::Kind::Unplug: {
            const auto address =
                image && mapping ? unplugAddress(option.unplugPhase, option.value, *image, *mapping) : std::nullopt;
            // Only this fault is dropped, with a line for the caller to show; the rest of the list
            // is still installed.
            if (!address) {
                installed.leftOut.push_back(
                    "unplug fault left out: the file's alternate-0 image does not fit the device");
                continue;
            }
            fault.kind = sim::SimFault::Kind::UnplugAtAddress;
            fault.address = *address;
            // An unplug during erase sets no phase, so it is armed at once.
            if (option.unplugPhase == FaultOption::UnplugPhase::Program)
                waitFor = drive::Phase::Program;
            else if (option.unplugPhase == FaultOption::UnplugPhase::Upload)
                waitFor = drive::Phase::ReadBack;
            break;
        }
        case FaultOption::Kind::WriteError:
            fault.kind = sim::SimFault::Kind::StatusAtAddress;
            fault.address = option.value;
            fault.status = dfu_class::kErrWrite;
            waitFor = drive::Phase::Program;
            break;
        // No phase to wait for, unlike a write error: this one is meant to strike during the
        // erase.
        case FaultOption::Kind::EraseError:
            fault.kind = sim::SimFault::Kind::StatusAtAddress;
            fault.address = option.value;
            fault.status = dfu_class::kErrErase;
            break;
        case FaultOption::Kind::Corrupt:
            fault.kind = sim::SimFault::Kind::CorruptByte;
            fault.address = option.value;
            break;
        case FaultOption::Kind::Stall:
            fault.kind = sim::SimFault::Kind::StallRequest;
            // For stall and timeout the value is a request number, not an address.
            fault.count = option.value;
            break;
        case FaultOption::Kind::Timeout:
            fault.kind = sim::SimFault::Kind::TimeoutRequest;
            fault.count = option.value;
            break;
        }
        if (waitFor)
            later->addWhen(*waitFor, fault);
        else
            device.addFault(fault);
    }

    // Holds its own reference to the waiting faults, so copies of the callback all work on the
    // same set.
    installed.onRequest = [later](const usb::ControlSetup& setup) { later->observe(setup); };
    return installed;
}

} // namespace kivo::update_sim

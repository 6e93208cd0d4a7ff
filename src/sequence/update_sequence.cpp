#include "sequence/update_sequence.h"

#include "dfulib/capabilities.h"
#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "dfulib/image_registry.h"
#include "dfulib/mapping.h"
#include "dfulib/memory_fit.h"
#include "sequence/image_scan.h"

#include <algorithm>
#include <cstring>

namespace kivo::sequence {

namespace {

// The bytes a phase moves, from the plan its filter call prepared.
std::uint64_t PhaseBytes(ImageHandle image)
{
    const std::shared_ptr<const dfu::Image> found = dfu::imageForOperation(image);
    if (!found || !found->plan)
        return 0;
    std::uint64_t total = 0;
    for (const dfu::Sector& s : found->plan->sectors)
        total += s.size;
    for (const dfu::DataBlock& b : found->plan->blocks)
        total += b.data.size();
    for (const dfu::AddressRange& r : found->plan->ranges)
        total += r.length;
    return total;
}

std::uint64_t ElementBytes(ImageHandle image)
{
    std::uint32_t count = 0;
    if (DFUFILE_GetImageNbElement(image, &count) != DFU_SUCCESS)
        return 0;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ImageElement element{};
        if (DFUFILE_GetImageElement(image, i, &element) == DFU_SUCCESS)
            total += element.dataLength;
    }
    return total;
}

Problem filterProblem(DfuStatus status)
{
    if (status == DFU_SUCCESS)
        return Problem::None;
    return status == DFU_ERROR_MEMORY ? Problem::OutsideMemory : Problem::LaunchRefused;
}

Event makeEvent(Event::Kind kind, Phase phase)
{
    Event event;
    event.kind = kind;
    event.phase = phase;
    return event;
}

// Stops the operation (it reports nothing more) and tells how far it came.
Event stopOperation(OperationOwner& operation, Phase phase)
{
    OperationContext record{};
    operation.stop(&record);
    Event stopped = makeEvent(Event::Kind::Stopped, phase);
    stopped.percent = record.percent;
    // Kind Stopped with the address of the first piece of work not done.
    stopped.failure = dfu::failureOf(record);
    return stopped;
}

enum class PollResult { Running, Finished, Failed };

// One status call on a running phase: a Progress event, and on the end the
// operation stopped (its record in *record) and PhaseFinished or Failed.
PollResult pollPhase(OperationOwner& operation, Phase phase, std::uint64_t total, OperationContext* record,
                     std::vector<Event>* events)
{
    OperationContext status{};
    DFUOPS_GetOperationStatus(operation.get(), &status);
    if (status.errorCode != DFU_SUCCESS) {
        Event failed = makeEvent(Event::Kind::Failed, phase);
        failed.percent = status.percent;
        failed.problem = Problem::DeviceFailed;
        failed.failure = dfu::failureOf(status);
        operation.stop(record);
        events->push_back(failed);
        return PollResult::Failed;
    }
    Event progress = makeEvent(Event::Kind::Progress, phase);
    progress.percent = std::min<std::uint8_t>(status.percent, 100);
    progress.bytes = total * progress.percent / 100;
    events->push_back(progress);
    if (status.percent < 100)
        return PollResult::Running;
    operation.stop(record);
    Event finished = makeEvent(Event::Kind::PhaseFinished, phase);
    finished.percent = 100;
    finished.bytes = total;
    events->push_back(finished);
    return PollResult::Finished;
}

} // namespace

std::int32_t operationOf(Phase phase)
{
    switch (phase) {
    case Phase::Erase: return DFU_OP_ERASE;
    case Phase::Program: return DFU_OP_DOWNLOAD;
    default: return DFU_OP_UPLOAD;
    }
}

bool makeLaunchRecord(const std::string& devicePath, std::int32_t operation, OperationContext* record)
{
    std::memset(record, 0, sizeof *record);
    if (devicePath.size() >= sizeof record->devicePath)
        return false;
    std::memcpy(record->devicePath, devicePath.c_str(), devicePath.size() + 1);
    record->dfuGuid = DfuInterfaceGuid;
    record->appGuid = AppModeGuid;
    record->operation = operation;
    return true;
}

ImageHandle UpdateSequence::keptImage() const
{
    return m_phase == Phase::ReadBack ? m_reference.get() : m_program.get();
}

OperationContext UpdateSequence::status() const
{
    OperationContext record{};
    if (m_operation)
        DFUOPS_GetOperationStatus(m_operation.get(), &record);
    return record;
}

Problem UpdateSequence::start(const Request& request)
{
    if (const Problem refused = begin(request); refused != Problem::None)
        return refused;
    ScannedImage scanned = findImageForAlternate(request.filePath, request.alternate);
    if (!scanned.opened)
        return Problem::FileUnreadable;
    m_referenceFromFile = true;
    return startErase(std::move(scanned.image));
}

Problem UpdateSequence::start(const Request& request, ImageOwner image)
{
    if (const Problem refused = begin(request); refused != Problem::None)
        return refused;
    m_referenceFromFile = false;
    return startErase(std::move(image));
}

Problem UpdateSequence::begin(const Request& request)
{
    stop();
    m_program.reset();
    m_reference.reset();
    m_pending.clear();
    m_request = request;
    m_phase = Phase::Erase;

    // What the device cannot do is refused before anything else is looked at.
    switch (dfu::updateRefusal(request.devicePath, request.verify)) {
    case dfu::UpdateRefusal::CannotDownload: return Problem::CannotDownload;
    case dfu::UpdateRefusal::CannotReadBack: return Problem::CannotReadBack;
    case dfu::UpdateRefusal::None: break;
    }
    return Problem::None;
}

Problem UpdateSequence::startErase(ImageOwner image)
{
    if (!image)
        return Problem::NoImage;
    if (!makeLaunchRecord(m_request.devicePath, DFU_OP_ERASE, &m_record))
        return Problem::BadRequest;

    // Everything is filtered before anything is erased: data that could not
    // be programmed (or read back) is refused while the device is untouched.
    ImageOwner program = image.duplicate();
    Problem problem =
        filterProblem(program ? DFUFILE_FilterImageForOperation(program.get(), m_request.mapping, DFU_OP_DOWNLOAD, 1)
                              : DFU_ERROR_MEMORY);
    if (problem == Problem::None)
        problem = filterProblem(DFUFILE_FilterImageForOperation(image.get(), m_request.mapping, DFU_OP_ERASE, 1));
    if (problem == Problem::None && m_request.verify) {
        ImageOwner check = program.duplicate();
        problem =
            filterProblem(check ? DFUFILE_FilterImageForOperation(check.get(), m_request.mapping, DFU_OP_UPLOAD, 0)
                                : DFU_ERROR_MEMORY);
    }
    if (problem != Problem::None)
        return problem;

    m_imageBytes = ElementBytes(program.get());
    m_program = std::move(program);
    m_record.dontSendFF = 1;
    std::vector<Event> events;
    launch(Phase::Erase, std::move(image), &events);
    if (!running())
        return events.empty() ? Problem::LaunchRefused : events.back().problem;
    m_pending = std::move(events);
    return Problem::None;
}

void UpdateSequence::launch(Phase phase, ImageOwner image, std::vector<Event>* events)
{
    m_phase = phase;
    m_record.operation = operationOf(phase);
    m_record.image = image.get();
    m_running = std::move(image);
    OperationHandle handle = 0;
    const DfuStatus status = DFUOPS_LaunchOperation(&m_record, &handle);
    if (status != DFU_SUCCESS) {
        fail(status == DFU_ERROR_MEMORY ? Problem::OutsideMemory : Problem::LaunchRefused, events);
        return;
    }
    m_operation = OperationOwner(handle);
    m_phaseBytes = PhaseBytes(m_running.get());
    Event started = makeEvent(Event::Kind::PhaseStarted, phase);
    started.bytes = m_phaseBytes;
    events->push_back(started);
}

void UpdateSequence::fail(Problem problem, std::vector<Event>* events, const dfu::Failure& failure)
{
    m_operation.reset();
    m_running.reset();
    m_program.reset();
    m_reference.reset();
    Event failed = makeEvent(Event::Kind::Failed, m_phase);
    failed.problem = problem;
    failed.failure = failure;
    events->push_back(failed);
}

std::vector<Event> UpdateSequence::poll()
{
    std::vector<Event> events = std::move(m_pending);
    m_pending.clear();
    if (!m_operation)
        return events;
    switch (pollPhase(m_operation, m_phase, m_phaseBytes, &m_record, &events)) {
    case PollResult::Running: break;
    case PollResult::Failed:
        m_running.reset();
        m_program.reset();
        m_reference.reset();
        break;
    case PollResult::Finished:
        if (m_phase == Phase::Erase) {
            // The finished erase's record is launched again as programming,
            // with the image prepared at the start.
            launch(Phase::Program, std::move(m_program), &events);
        } else if (m_phase == Phase::Program) {
            // The image just programmed is what the read-back is checked against.
            ImageOwner programmed = std::move(m_running);
            if (m_request.verify)
                startReadBack(std::move(programmed), &events);
        } else {
            Event compared = makeEvent(Event::Kind::Compared, Phase::ReadBack);
            compared.comparison = compareImages(m_running.get(), m_reference.get());
            compared.bytes = m_phaseBytes;
            m_running.reset();
            m_reference.reset();
            events.push_back(compared);
        }
        break;
    }
    return events;
}

void UpdateSequence::startReadBack(ImageOwner programmed, std::vector<Event>* events)
{
    m_phase = Phase::ReadBack;
    ImageOwner image;
    if (m_referenceFromFile) {
        ScannedImage scanned = findImageForAlternate(m_request.filePath, m_request.alternate);
        if (!scanned.opened || !scanned.image) {
            fail(scanned.opened ? Problem::NoImage : Problem::FileUnreadable, events);
            return;
        }
        image = std::move(scanned.image);
    } else {
        image = programmed.duplicate();
        if (!image) {
            fail(Problem::LaunchRefused, events);
            return;
        }
    }
    OperationContext record{};
    if (!makeLaunchRecord(m_request.devicePath, DFU_OP_UPLOAD, &record)) {
        fail(Problem::BadRequest, events);
        return;
    }
    m_record = record;
    const DfuStatus filtered = DFUFILE_FilterImageForOperation(image.get(), m_request.mapping, DFU_OP_UPLOAD, 0);
    if (filtered != DFU_SUCCESS) {
        fail(filterProblem(filtered), events);
        return;
    }
    // A file rewritten since the start (a build writing the next firmware, a
    // copy still arriving) would check the device against data it was never
    // given, and a match would be reported for bytes nobody looked at.
    if (!sameElements(image.get(), programmed.get())) {
        fail(Problem::FileChanged, events);
        return;
    }
    // The reference is copied after the filter, so it describes exactly the
    // ranges the read-back fills.
    m_reference = image.duplicate();
    if (!m_reference) {
        fail(Problem::LaunchRefused, events);
        return;
    }
    launch(Phase::ReadBack, std::move(image), events);
}

std::optional<Event> UpdateSequence::stop()
{
    if (!m_operation)
        return std::nullopt;
    Event stopped = stopOperation(m_operation, m_phase);
    m_running.reset();
    m_program.reset();
    m_reference.reset();
    m_pending.clear();
    return stopped;
}

// ---- MemoryRead ----

Problem MemoryRead::start(const std::string& devicePath, MappingHandle mapping, std::uint8_t alternate,
                          std::uint32_t address, std::uint32_t length)
{
    stop();
    m_pending.clear();
    m_data.clear();
    // A device that cannot be read at all is left to the launch to report.
    dfu::DfuOpenProblem openProblem = dfu::DfuOpenProblem::None;
    const std::shared_ptr<const dfu::DeviceInfo> device = dfu::deviceInfo(devicePath, &openProblem);
    if (device && !dfu::deviceAllows(*device, DFU_OP_UPLOAD))
        return Problem::CannotReadBack;
    // The range must lie in the alternate's mapped memory before a buffer
    // of its length is made.
    const std::optional<dfu::Mapping> map = DFUMAP_Get(mapping);
    if (!map || alternate >= map->alternates.size() || length == 0)
        return Problem::OutsideMemory;
    if (dfu::firstAddressOutside(map->alternates[alternate], address, length, dfu::kReadable))
        return Problem::OutsideMemory;

    auto image = std::make_shared<dfu::Image>();
    image->alternate = alternate;
    image->elements.push_back({address, dfu::SharedBytes(std::vector<std::uint8_t>(length, 0))});
    m_image = ImageOwner(dfu::imageRegistry().add(std::move(image)));
    if (const Problem problem =
            filterProblem(DFUFILE_FilterImageForOperation(m_image.get(), mapping, DFU_OP_UPLOAD, 0));
        problem != Problem::None) {
        m_image.reset();
        return problem;
    }
    OperationContext record{};
    if (!makeLaunchRecord(devicePath, DFU_OP_UPLOAD, &record)) {
        m_image.reset();
        return Problem::BadRequest;
    }
    record.image = m_image.get();
    OperationHandle handle = 0;
    const DfuStatus status = DFUOPS_LaunchOperation(&record, &handle);
    if (status != DFU_SUCCESS) {
        m_image.reset();
        return status == DFU_ERROR_MEMORY ? Problem::OutsideMemory : Problem::LaunchRefused;
    }
    m_operation = OperationOwner(handle);
    m_length = length;
    Event started = makeEvent(Event::Kind::PhaseStarted, Phase::ReadBack);
    started.bytes = length;
    m_pending.push_back(started);
    return Problem::None;
}

std::vector<Event> MemoryRead::poll()
{
    std::vector<Event> events = std::move(m_pending);
    m_pending.clear();
    if (!m_operation)
        return events;
    OperationContext record{};
    const PollResult result = pollPhase(m_operation, Phase::ReadBack, m_length, &record, &events);
    if (result == PollResult::Finished) {
        std::uint32_t address = 0;
        // A device that answered fewer bytes than asked leaves a shorter element.
        if (!readElement(m_image.get(), 0, &m_data, &address) || m_data.size() != m_length) {
            m_data.clear();
            events.back() = makeEvent(Event::Kind::Failed, Phase::ReadBack);
            events.back().problem = Problem::DeviceFailed;
            events.back().failure.kind = DfuFailureKind::Protocol;
        }
    }
    if (result != PollResult::Running)
        m_image.reset();
    return events;
}

std::optional<Event> MemoryRead::stop()
{
    if (!m_operation)
        return std::nullopt;
    Event stopped = stopOperation(m_operation, Phase::ReadBack);
    m_image.reset();
    m_pending.clear();
    return stopped;
}

} // namespace kivo::sequence

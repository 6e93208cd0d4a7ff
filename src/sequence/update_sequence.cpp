#include "sequence/update_sequence.h"

#include "dfulib/dfufile.h"
#include "dfulib/image_store.h"
#include "dfulib/mapping.h"
#include "dfulib/memory_fit.h"
#include "sequence/image_scan.h"

#include <algorithm>

namespace kivo::sequence {

namespace {

std::uint64_t elementBytes(ImageHandle image)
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

// A device that cannot do what the update needs is named so; any other
// refusal is a start that could not be made.
Problem problemOf(const dfu::Refusal& refusal)
{
    switch (refusal.reason) {
    case dfu::RefusalReason::CannotDownload: return Problem::CannotDownload;
    case dfu::RefusalReason::CannotUpload:
    case dfu::RefusalReason::NotManifestationTolerant: return Problem::CannotReadBack;
    default: return Problem::LaunchRefused;
    }
}

Event makeEvent(Event::Kind kind, Phase phase)
{
    Event event;
    event.kind = kind;
    event.phase = phase;
    return event;
}

// The plan the file library's filter prepared for the image.
std::optional<dfu::Plan> filteredPlan(ImageHandle image)
{
    const std::shared_ptr<const dfu::Image> found = dfu::imageForOperation(image);
    if (!found || !found->plan)
        return std::nullopt;
    return dfu::planOf(*found->plan);
}

// The address of the image's first element (in file order).
std::optional<std::uint32_t> firstElementAddress(ImageHandle image)
{
    ImageElement element{};
    if (!image || DFUFILE_GetImageElement(image, 0, &element) != DFU_SUCCESS)
        return std::nullopt;
    return element.address;
}

// Whether the device's `mapping` has no memory for `alternate`: the device
// lacks that alternate setting.
bool lacksAlternate(MappingHandle mapping, std::uint8_t alternate)
{
    const std::optional<dfu::Mapping> map = DFUMAP_Get(mapping);
    return map && alternate >= map->alternates.size();
}

// Where the data of `image` first leaves the memory of its alternate
// setting in `mapping`, looking at its elements in address order.
std::optional<OutsideMemory> outsideOf(ImageHandle image, MappingHandle mapping, std::uint8_t alternate,
                                       std::uint8_t access)
{
    const std::optional<dfu::Mapping> map = DFUMAP_Get(mapping);
    const std::shared_ptr<const dfu::Image> found = dfu::imageForOperation(image);
    if (!map || alternate >= map->alternates.size() || !found)
        return std::nullopt;
    std::vector<const dfu::DataBlock*> elements;
    for (const dfu::DataBlock& element : found->elements)
        elements.push_back(&element);
    std::sort(elements.begin(), elements.end(),
              [](const dfu::DataBlock* a, const dfu::DataBlock* b) { return a->address < b->address; });
    const dfu::Memory& memory = map->alternates[alternate];
    for (const dfu::DataBlock* element : elements)
        if (const auto at = dfu::firstAddressOutside(memory, element->address, element->data.size(), access))
            return OutsideMemory{*at, memory};
    return std::nullopt;
}

// A Progress event for a phase's status, and PhaseFinished once it is done.
void progressEvents(const dfu::OperationStatus& status, Phase phase, std::uint64_t total, std::vector<Event>* events)
{
    Event progress = makeEvent(Event::Kind::Progress, phase);
    progress.percent = std::min<std::uint8_t>(status.percent, 100);
    progress.bytes = total * progress.percent / 100;
    events->push_back(progress);
    if (status.running)
        return;
    Event finished = makeEvent(Event::Kind::PhaseFinished, phase);
    finished.percent = 100;
    finished.bytes = total;
    finished.afterManifest = status.afterManifest;
    finished.leave = status.leave;
    events->push_back(finished);
}

// Whether the bus showed a device that was told to leave DFU mode gone from it.
bool leftDfuMode(const dfu::OperationStatus& status)
{
    return status.leave && status.leave->outcome == dfu::LeaveWatch::Outcome::Left;
}

// How an ended operation that did not succeed is told.
Event failedEvent(const dfu::OperationStatus& status, Phase phase)
{
    const bool stopped = status.outcome->kind == DfuFailureKind::Stopped;
    Event failed = makeEvent(stopped ? Event::Kind::Stopped : Event::Kind::Failed, phase);
    failed.percent = status.percent;
    failed.problem = stopped ? Problem::None : Problem::DeviceFailed;
    failed.failure = *status.outcome;
    failed.bytes = status.outcome->bytesConfirmed;
    return failed;
}

// Stops the operation and tells how far it came: kind Stopped with the
// address of the first piece of work not done (or, for work that ended
// before the stop, what it ended with).
Event stoppedEvent(dfu::Operation& operation, Phase phase)
{
    operation.stop();
    const dfu::OperationStatus status = operation.status();
    Event stopped = makeEvent(Event::Kind::Stopped, phase);
    stopped.percent = status.percent;
    stopped.failure = status.outcome.value_or(dfu::Failure{});
    if (!status.outcome)
        stopped.failure.bytesConfirmed = status.bytesConfirmed;
    stopped.bytes = stopped.failure.bytesConfirmed;
    return stopped;
}

} // namespace

// ---- UpdateSequence ----

ImageHandle UpdateSequence::keptImage() const
{
    return m_phase == Phase::ReadBack ? m_reference.get() : m_program.get();
}

std::optional<dfu::OperationStatus> UpdateSequence::operationStatus() const
{
    if (!m_operation)
        return std::nullopt;
    return m_operation->status();
}

Problem UpdateSequence::start(const Request& request)
{
    const dfu::DeviceUse use = request.verify ? dfu::DeviceUse::UpdateAndVerify : dfu::DeviceUse::Update;
    if (const Problem refused = begin(request, use); refused != Problem::None)
        return refused;
    ScannedImage scanned = findImageForAlternate(request.filePath, request.alternate);
    if (!scanned.opened)
        return Problem::FileUnreadable;
    m_referenceFromFile = true;
    // Leaving starts the firmware at the first element of alternate 0's image.
    std::optional<std::uint32_t> startAddress;
    if (request.leave && scanned.image) {
        const ScannedImage firmware =
            request.alternate == 0 ? ScannedImage{} : findImageForAlternate(request.filePath, 0);
        startAddress = firstElementAddress(request.alternate == 0 ? scanned.image.get() : firmware.image.get());
    }
    return startErase(std::move(scanned.image), startAddress);
}

Problem UpdateSequence::start(const Request& request, const dfu::DfuFileModel& file)
{
    const dfu::DeviceUse use = request.verify ? dfu::DeviceUse::UpdateAndVerify : dfu::DeviceUse::Update;
    if (const Problem refused = begin(request, use); refused != Problem::None)
        return refused;
    m_referenceFromFile = false;
    ScannedImage scanned = findImageForAlternate(file, request.alternate);
    return startErase(std::move(scanned.image), request.leave ? firmwareStartAddress(file) : std::nullopt);
}

Problem UpdateSequence::begin(const Request& request, dfu::DeviceUse use)
{
    stop();
    release();
    m_pending.clear();
    m_outside.reset();
    m_refusal.reset();
    m_startAddress.reset();
    m_plainImage = {};
    m_plain = false;
    m_request = request;
    m_phase = Phase::Erase;
    if (request.devicePath.empty())
        return Problem::BadRequest;

    // What the device cannot do is refused before anything else is looked
    // at; a device that cannot be had at all is found again when the first
    // phase starts, after the file has been checked.
    auto checked = dfu::Session::check({request.devicePath, use, request.alternate});
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&checked)) {
        if (const Problem problem = problemOf(*refused); problem != Problem::LaunchRefused) {
            m_refusal = *refused;
            return problem;
        }
    } else {
        m_plain = dfu::checkDevice(*std::get<std::shared_ptr<const dfu::DeviceInfo>>(checked)).protocol ==
                  dfu::DfuProtocol::Plain;
    }
    return Problem::None;
}

Problem UpdateSequence::startErase(ImageOwner image, std::optional<std::uint32_t> startAddress)
{
    if (!image)
        return Problem::NoImage;
    // Where leaving starts the firmware is known before anything is erased.
    if (m_request.leave && !startAddress)
        return Problem::NoStartAddress;
    m_startAddress = startAddress;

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
    if (problem == Problem::OutsideMemory) {
        const std::uint8_t access = dfu::kErasable | dfu::kWritable | (m_request.verify ? dfu::kReadable : 0);
        m_outside = outsideOf(image.get(), m_request.mapping, m_request.alternate, access);
        if (!m_outside && lacksAlternate(m_request.mapping, m_request.alternate))
            m_refusal = dfu::Refusal{dfu::RefusalReason::NoSuchAlternate};
    }
    if (problem != Problem::None)
        return problem;

    m_imageBytes = elementBytes(program.get());
    m_program = std::move(program);
    std::optional<dfu::Plan> plan = filteredPlan(image.get());
    m_running = std::move(image);
    std::vector<Event> events;
    const Problem started = plan ? startFirst(Phase::Erase, std::move(*plan), &events) : Problem::LaunchRefused;
    if (started != Problem::None) {
        release();
        return started;
    }
    m_pending = std::move(events);
    return Problem::None;
}

Problem UpdateSequence::startPlain(const Request& request, dfu::SharedBytes image)
{
    const dfu::DeviceUse use = request.verify ? dfu::DeviceUse::UpdateAndVerify : dfu::DeviceUse::Update;
    if (const Problem refused = begin(request, use); refused != Problem::None)
        return refused;
    m_phase = Phase::Program;
    if (image.empty())
        return Problem::NoImage;
    auto checked = dfu::Session::check({request.devicePath, use, request.alternate});
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&checked)) {
        m_refusal = *refused;
        return problemOf(*refused);
    }
    const std::uint16_t transferSize =
        std::get<std::shared_ptr<const dfu::DeviceInfo>>(checked)->functional.transferSize;
    if (transferSize == 0) {
        m_refusal = dfu::Refusal{dfu::RefusalReason::CannotDownload};
        return Problem::LaunchRefused;
    }
    m_plain = true;
    m_referenceFromFile = false;
    m_plainImage = image;
    m_imageBytes = image.size();
    // The device places block n at n * wTransferSize from the start of its area.
    dfu::Plan plan;
    plan.job = dfu::Job::Download;
    for (std::size_t offset = 0; offset < image.size(); offset += transferSize)
        plan.blocks.push_back({static_cast<std::uint32_t>(offset),
                               image.slice(offset, std::min<std::size_t>(transferSize, image.size() - offset))});
    std::vector<Event> events;
    if (const Problem started = startFirst(Phase::Program, std::move(plan), &events); started != Problem::None) {
        release();
        return started;
    }
    m_pending = std::move(events);
    return Problem::None;
}

Problem UpdateSequence::startFirst(Phase phase, dfu::Plan plan, std::vector<Event>* events)
{
    m_phase = phase;
    const dfu::DeviceUse use = m_request.verify ? dfu::DeviceUse::UpdateAndVerify : dfu::DeviceUse::Update;
    m_phaseBytes = plan.total();
    auto started = dfu::Operation::start(sessionRequest(use, m_request.alternate), std::move(plan),
                                         dfu::Operation::SessionAfter::Kept);
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&started)) {
        m_refusal = *refused;
        return dfu::errorCodeOf(*refused) == DFU_ERROR_MEMORY ? Problem::OutsideMemory : Problem::LaunchRefused;
    }
    m_operation = std::move(std::get<std::unique_ptr<dfu::Operation>>(started));
    Event began = makeEvent(Event::Kind::PhaseStarted, phase);
    began.bytes = m_phaseBytes;
    events->push_back(began);
    return Problem::None;
}

dfu::SessionRequest UpdateSequence::sessionRequest(dfu::DeviceUse use, std::uint8_t alternate) const
{
    dfu::SessionRequest request(m_request.devicePath, use, alternate);
    request.rule = m_request.rule;
    request.stopSignal = m_request.stopSignal;
    return request;
}

void UpdateSequence::launch(Phase phase, dfu::Plan plan, std::vector<Event>* events)
{
    m_phase = phase;
    m_phaseBytes = plan.total();
    if (!m_session) {
        fail(Problem::LaunchRefused, events);
        return;
    }
    launched(phase, dfu::Operation::start(m_session, std::move(plan)), events);
}

void UpdateSequence::launched(Phase phase, std::variant<std::unique_ptr<dfu::Operation>, dfu::Refusal> started,
                              std::vector<Event>* events)
{
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&started)) {
        m_refusal = *refused;
        fail(dfu::errorCodeOf(*refused) == DFU_ERROR_MEMORY ? Problem::OutsideMemory : Problem::LaunchRefused, events);
        return;
    }
    m_operation = std::move(std::get<std::unique_ptr<dfu::Operation>>(started));
    Event began = makeEvent(Event::Kind::PhaseStarted, phase);
    began.bytes = m_phaseBytes;
    events->push_back(began);
}

void UpdateSequence::release()
{
    m_operation.reset();
    m_session.reset();
    m_running.reset();
    m_program.reset();
    m_reference.reset();
}

void UpdateSequence::fail(Problem problem, std::vector<Event>* events, const dfu::Failure& failure)
{
    release();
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
    const dfu::OperationStatus status = m_operation->status();
    if (!status.running && status.outcome) {
        events.push_back(failedEvent(status, m_phase));
        // The first phase's worker opens the device and keeps its session
        // for the next: without it nothing of the update reached the device.
        // (Leaving lets its session go whatever happens.)
        events.back().deviceOpened = m_phase == Phase::Leave || m_operation->session() != nullptr;
        release();
        return events;
    }
    if (!status.running && m_phase == Phase::Leave && !leftDfuMode(status)) {
        // The request went, but the bus shows the device did not leave.
        Event notLeft = makeEvent(Event::Kind::Failed, Phase::Leave);
        notLeft.percent = status.percent;
        notLeft.problem = Problem::NotLeft;
        notLeft.leave = status.leave;
        events.push_back(notLeft);
        release();
        return events;
    }
    progressEvents(status, m_phase, m_phaseBytes, &events);
    if (!status.running && m_phase == Phase::Program) {
        Event& finished = events.back();
        finished.bytes = m_imageBytes;
        const std::shared_ptr<dfu::Session> session = m_operation->session();
        finished.replugNeeded =
            finished.afterManifest == dfu::AfterManifest::WaitsForReset && session && !session->resetReenumerates();
    }
    if (!status.running)
        finishPhase(&events);
    return events;
}

void UpdateSequence::finishPhase(std::vector<Event>* events)
{
    m_operation->stop();
    m_session = m_operation->session();
    std::vector<std::vector<std::uint8_t>> data = m_operation->takeData();
    m_operation.reset();
    switch (m_phase) {
    case Phase::Erase: {
        // The image prepared at the start is programmed next.
        std::optional<dfu::Plan> plan = filteredPlan(m_program.get());
        m_running = std::move(m_program);
        m_phase = Phase::Program;
        if (!plan)
            return fail(Problem::LaunchRefused, events);
        return launch(Phase::Program, std::move(*plan), events);
    }
    case Phase::Program: {
        // The image just programmed is what the read-back is checked against.
        ImageOwner programmed = std::move(m_running);
        if (m_request.verify)
            return startReadBack(std::move(programmed), events);
        if (m_request.leave)
            return startLeave(events);
        return release();
    }
    case Phase::ReadBack: {
        Event compared = makeEvent(Event::Kind::Compared, Phase::ReadBack);
        if (m_plain) {
            compared.comparison =
                compareBytes(data.empty() ? std::vector<std::uint8_t>{} : data.front(), m_plainImage.span());
        } else {
            dfu::storeReadBack(dfu::imageForOperation(m_running.get()), std::move(data));
            compared.comparison = compareImages(m_running.get(), m_reference.get());
        }
        compared.bytes = m_phaseBytes;
        m_running.reset();
        m_reference.reset();
        events->push_back(compared);
        if (m_request.leave && compared.comparison.outcome == Comparison::Outcome::Match)
            return startLeave(events);
        return release();
    }
    case Phase::Leave: return release();
    }
}

void UpdateSequence::startReadBack(ImageOwner programmed, std::vector<Event>* events)
{
    m_phase = Phase::ReadBack;
    if (m_plain) {
        dfu::Plan plan;
        plan.job = dfu::Job::Upload;
        plan.ranges.push_back({0, static_cast<std::uint32_t>(m_plainImage.size())});
        return launch(Phase::ReadBack, std::move(plan), events);
    }
    ImageOwner image;
    if (m_referenceFromFile) {
        ScannedImage scanned = findImageForAlternate(m_request.filePath, m_request.alternate);
        if (!scanned.opened || !scanned.image)
            return fail(scanned.opened ? Problem::NoImage : Problem::FileUnreadable, events);
        image = std::move(scanned.image);
    } else {
        image = programmed.duplicate();
        if (!image)
            return fail(Problem::LaunchRefused, events);
    }
    const DfuStatus filtered = DFUFILE_FilterImageForOperation(image.get(), m_request.mapping, DFU_OP_UPLOAD, 0);
    if (filtered != DFU_SUCCESS)
        return fail(filterProblem(filtered), events);
    // A file rewritten since the start (a build writing the next firmware, a
    // copy still arriving) would check the device against data it was never
    // given, and a match would be reported for bytes nobody looked at.
    if (!sameElements(image.get(), programmed.get()))
        return fail(Problem::FileChanged, events);
    // The reference is copied after the filter, so it describes exactly the
    // ranges the read-back fills.
    m_reference = image.duplicate();
    std::optional<dfu::Plan> plan = filteredPlan(image.get());
    if (!m_reference || !plan)
        return fail(Problem::LaunchRefused, events);
    m_running = std::move(image);
    launch(Phase::ReadBack, std::move(*plan), events);
}

void UpdateSequence::startLeave(std::vector<Event>* events)
{
    m_phase = Phase::Leave;
    // A plain device leaves on a USB reset, which this system may not be
    // able to make so that the device comes back.
    if (m_plain && m_session && !m_session->resetReenumerates())
        return fail(Problem::NeedsReplug, events);
    dfu::Plan plan;
    plan.job = dfu::Job::Leave;
    plan.startAddress = m_startAddress;
    if (m_plain || m_request.alternate == 0) {
        launch(Phase::Leave, std::move(plan), events);
    } else {
        // The start address lies in alternate 0's memory: the device is had
        // anew with that alternate setting selected.
        m_session.reset();
        m_phaseBytes = 0;
        launched(Phase::Leave,
                 dfu::Operation::start(sessionRequest(dfu::DeviceUse::Leave, 0), std::move(plan),
                                       dfu::Operation::SessionAfter::Closed),
                 events);
    }
    // The operation holds the session now; it lets the device go.
    m_session.reset();
}

std::optional<Event> UpdateSequence::stop()
{
    if (!m_operation) {
        release();
        return std::nullopt;
    }
    Event stopped = stoppedEvent(*m_operation, m_phase);
    release();
    m_pending.clear();
    return stopped;
}

// ---- MemoryRead ----

Problem MemoryRead::start(const std::string& devicePath, MappingHandle mapping, std::uint8_t alternate,
                          std::uint32_t address, std::uint32_t length, const std::atomic<bool>* stopSignal)
{
    stop();
    m_pending.clear();
    m_data.clear();
    m_outside.reset();
    m_refusal.reset();
    m_plain = false;
    dfu::SessionRequest request{devicePath, dfu::DeviceUse::Read, alternate};
    request.stopSignal = stopSignal;
    // A device that cannot be had at all is left to the start to report.
    auto checked = dfu::Session::check(request);
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&checked)) {
        if (refused->reason == dfu::RefusalReason::CannotUpload) {
            m_refusal = *refused;
            return Problem::CannotReadBack;
        }
        if (refused->reason == dfu::RefusalReason::NoSuchAlternate) {
            m_refusal = *refused;
            return Problem::OutsideMemory;
        }
    } else {
        m_plain = dfu::checkDevice(*std::get<std::shared_ptr<const dfu::DeviceInfo>>(checked)).protocol ==
                  dfu::DfuProtocol::Plain;
    }
    if (length == 0)
        return Problem::OutsideMemory;
    if (m_plain) {
        // A plain device uploads from the start of its area; it has no addresses.
        if (address != 0)
            return Problem::OutsideMemory;
    } else {
        // The range must lie in the alternate's readable memory before a
        // buffer of its length is made.
        if (lacksAlternate(mapping, alternate))
            m_refusal = dfu::Refusal{dfu::RefusalReason::NoSuchAlternate};
        const std::optional<dfu::Mapping> map = DFUMAP_Get(mapping);
        if (!map || alternate >= map->alternates.size())
            return Problem::OutsideMemory;
        const dfu::Memory& memory = map->alternates[alternate];
        if (const auto at = dfu::firstAddressOutside(memory, address, length, dfu::kReadable)) {
            m_outside = OutsideMemory{*at, memory};
            return Problem::OutsideMemory;
        }
    }
    dfu::Plan plan;
    plan.job = dfu::Job::Upload;
    plan.ranges.push_back({address, length});
    auto started = dfu::Operation::start(request, std::move(plan), dfu::Operation::SessionAfter::Closed);
    if (const dfu::Refusal* refused = std::get_if<dfu::Refusal>(&started)) {
        m_refusal = *refused;
        return refused->reason == dfu::RefusalReason::CannotUpload ? Problem::OutsideMemory : Problem::LaunchRefused;
    }
    m_operation = std::move(std::get<std::unique_ptr<dfu::Operation>>(started));
    m_length = length;
    Event began = makeEvent(Event::Kind::PhaseStarted, Phase::ReadBack);
    began.bytes = length;
    m_pending.push_back(began);
    return Problem::None;
}

std::vector<Event> MemoryRead::poll()
{
    std::vector<Event> events = std::move(m_pending);
    m_pending.clear();
    if (!m_operation)
        return events;
    const dfu::OperationStatus status = m_operation->status();
    if (!status.running && status.outcome) {
        events.push_back(failedEvent(status, Phase::ReadBack));
        m_operation.reset();
        return events;
    }
    progressEvents(status, Phase::ReadBack, m_length, &events);
    if (status.running)
        return events;
    m_operation->stop();
    std::vector<std::vector<std::uint8_t>> data = m_operation->takeData();
    m_operation.reset();
    m_data = data.empty() ? std::vector<std::uint8_t>{} : std::move(data.front());
    // A 1.1a device answers exactly what was asked; a plain one may end its
    // upload earlier.
    if (!m_plain && m_data.size() != m_length) {
        m_data.clear();
        events.back() = makeEvent(Event::Kind::Failed, Phase::ReadBack);
        events.back().problem = Problem::DeviceFailed;
        events.back().failure.kind = DfuFailureKind::Protocol;
    } else {
        events.back().bytes = m_data.size();
    }
    return events;
}

std::optional<Event> MemoryRead::stop()
{
    if (!m_operation)
        return std::nullopt;
    Event stopped = stoppedEvent(*m_operation, Phase::ReadBack);
    m_operation.reset();
    m_pending.clear();
    return stopped;
}

} // namespace kivo::sequence

#include "dfulib/operation.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "dfulib/image_registry.h"
#include "dfulib/memory_fit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo::dfu {

struct Operation::State {
    std::uint64_t id = 0;
    SessionRequest request;                   // what the worker opens, when it opens the session
    std::shared_ptr<const DeviceInfo> device; // as checked at the start
    Plan plan;
    std::uint64_t total = 0; // plan.total()
    DataSink sink;
    bool keepSession = true; // the session stays open for the owner once the work has ended
    std::thread worker;      // joined by the owner, never by the worker

    mutable std::mutex mutex; // guards what follows
    std::condition_variable endedSignal;
    std::shared_ptr<Session> session;
    std::atomic<bool> stopRequested{false}; // also ends the watch of a Leave
    std::uint8_t percent = 0;
    std::uint64_t done = 0;
    bool running = true;
    Outcome outcome;
    std::uint64_t bytesConfirmed = 0;
    std::optional<AfterManifest> afterManifest;
    std::optional<LeaveWatch> leave;
    std::vector<std::vector<std::uint8_t>> data;

    void progress(std::uint64_t bytes)
    {
        {
            std::lock_guard lock(mutex);
            done = std::max(done, bytes);
            // Held below 100 until the whole operation has succeeded.
            if (total > 0)
                percent = std::max(percent, static_cast<std::uint8_t>(std::min<std::uint64_t>(99, done * 100 / total)));
        }
        stopOnSignal();
    }

    // The caller's stop signal (SessionRequest::stopSignal) stops the work
    // as stop() does: looked at before the work and after each piece of it,
    // so the piece in flight is the last one done.
    void stopOnSignal()
    {
        if (request.stopSignal && request.stopSignal->load() && !stopRequested.load())
            stop();
    }

    void stop()
    {
        std::shared_ptr<Session> running;
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
            running = session;
        }
        if (running)
            running->requestStop();
    }
};

namespace {

// A context's running operations: to refuse a second one on a busy device,
// and to stop them all before the context goes.
struct RunningOperations {
    std::mutex mutex;
    std::vector<std::weak_ptr<Operation::State>> states;

    ~RunningOperations()
    {
        for (const auto& weak : states)
            if (auto state = weak.lock()) {
                state->stop();
                std::unique_lock lock(state->mutex);
                state->endedSignal.wait(lock, [&] { return !state->running; });
            }
    }

    // Whether an operation still works on the device at `path` or over `session`.
    bool busy(const usb::InterfacePath* path, const Session* session)
    {
        std::lock_guard lock(mutex);
        std::erase_if(states, [](const std::weak_ptr<Operation::State>& w) { return w.expired(); });
        return std::any_of(states.begin(), states.end(), [&](const auto& weak) {
            auto state = weak.lock();
            if (!state)
                return false;
            std::lock_guard stateLock(state->mutex);
            return state->running &&
                   ((path && state->device->path == *path) || (session && state->session.get() == session));
        });
    }
};

RunningOperations& runningOperations()
{
    // Workers store read-back data in the image registry: it is made before
    // this part, so it is destroyed after the workers have ended.
    imageRegistry();
    return currentContext().part<RunningOperations>();
}

std::uint64_t nextOperationId()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

Outcome runJob(Engine& engine, Operation::State& state, std::vector<std::vector<std::uint8_t>>* data)
{
    const Plan& plan = state.plan;
    const ProgressFn progress = [&](std::uint64_t done) { state.progress(done); };
    switch (plan.job) {
    case Job::Erase: return engine.erase(plan.sectors, progress);
    case Job::Download: {
        // The plan was checked against this layout at the start (planFits).
        const auto layouts = state.device->layouts;
        const std::uint8_t alternate = state.request.alternate;
        const std::optional<Memory> memory =
            alternate < layouts.size() ? parseMemoryLayout(layouts[alternate]) : std::nullopt;
        return engine.download(plan.blocks, memory ? memory->sectors : std::vector<Sector>{}, progress);
    }
    case Job::Upload: return engine.upload(plan.ranges, data, progress);
    case Job::Leave: return engine.leave(plan.startAddress);
    }
    return Failure{DfuFailureKind::Protocol};
}

void runWorker(const std::shared_ptr<Operation::State>& state)
{
    state->stopOnSignal();
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state->mutex);
        session = state->session;
    }
    Outcome outcome;
    std::uint64_t confirmed = 0;
    std::optional<AfterManifest> afterManifest;
    std::vector<std::vector<std::uint8_t>> data;
    if (!session) {
        auto opened = Session::open(state->request, state->device);
        if (const Refusal* refused = std::get_if<Refusal>(&opened))
            outcome = failureOf(*refused);
        else
            session = std::move(std::get<std::unique_ptr<Session>>(opened));
    }
    if (session) {
        {
            std::lock_guard lock(state->mutex);
            state->session = session;
            if (state->stopRequested)
                session->requestStop();
        }
        Engine& engine = *session->engine();
        const Job job = state->plan.job;
        // Leaving starts from wherever the device is: a plain device waiting
        // for its reset answers no class request.
        if (job != Job::Leave)
            outcome = engine.bringToIdle();
        bool ran = false;
        if (!outcome) {
            ran = true;
            outcome = runJob(engine, *state, &data);
        }
        // A plain device waiting for its reset after manifesting answers no
        // class request any more: it is left as it is.
        const bool waitsForReset = !outcome && engine.afterManifest() == AfterManifest::WaitsForReset;
        if (job != Job::Leave && !waitsForReset) {
            if (!outcome)
                outcome = engine.bringToIdle(); // leave the device in dfuIDLE
            else if (outcome->kind != DfuFailureKind::Unplugged)
                engine.bringToIdle(); // best effort: the failure stays what it was
        }
        if (ran && (job == Job::Download || job == Job::Upload))
            confirmed = engine.confirmedBytes();
        if (!outcome && job == Job::Download)
            afterManifest = engine.afterManifest();
        session->rememberQuirks();
    }
    // A device told to leave, or gone meanwhile, is judged by the bus alone,
    // with its interface released so it can go.
    std::optional<LeaveWatch> leave;
    if (state->plan.job == Job::Leave && (!outcome || outcome->kind == DfuFailureKind::Unplugged)) {
        outcome.reset();
        session.reset();
        {
            std::lock_guard lock(state->mutex);
            state->session.reset();
        }
        const DeviceInfo& device = *state->device;
        const std::atomic<bool>* signal = state->request.stopSignal;
        leave = watchLeaving(device.path.text(), device.attachId, device.functional.detachTimeout,
                             [&] { return state->stopRequested.load() || (signal && signal->load()); });
        if (leave->outcome == LeaveWatch::Outcome::Stopped)
            outcome = Failure{DfuFailureKind::Stopped};
    }
    if (outcome && confirmed != 0)
        outcome->bytesConfirmed = confirmed;
    if (!outcome && state->sink)
        state->sink(std::move(data));
    session.reset();

    std::lock_guard lock(state->mutex);
    // The device is released as the work ends unless its owner goes on with it.
    if (!state->keepSession)
        state->session.reset();
    state->outcome = outcome;
    state->bytesConfirmed = confirmed;
    state->afterManifest = afterManifest;
    state->leave = leave;
    if (!outcome) {
        state->percent = 100;
        state->done = state->total;
        state->data = std::move(data);
    }
    state->running = false;
    state->endedSignal.notify_all();
}

std::variant<std::unique_ptr<Operation>, Refusal> refusedPlan(const Plan& plan, const DeviceInfo& device,
                                                              std::uint8_t alternate)
{
    if (!planFits(plan, device, alternate))
        return Refusal{plan.job == Job::Upload ? RefusalReason::CannotUpload : RefusalReason::CannotDownload};
    return std::unique_ptr<Operation>();
}

// A worker's whole life, in the context the operation was started in; it
// then leaves the transport's clock, which it slept on (a simulated bus's
// clock waits for the threads sleeping on it).
void runWorkerIn(Context& context, const std::shared_ptr<Operation::State>& state)
{
    ContextScope scope(context);
    runWorker(state);
    if (const std::shared_ptr<usb::Transport> transport = DFU_Transport())
        transport->clock().leave();
}

} // namespace

std::uint64_t Plan::total() const
{
    std::uint64_t bytes = 0;
    for (const Sector& s : sectors)
        bytes += s.size;
    for (const DataBlock& b : blocks)
        bytes += b.data.size();
    for (const AddressRange& r : ranges)
        bytes += r.length;
    return bytes;
}

Plan planOf(const OperationPlan& plan)
{
    Plan made;
    made.job = plan.operation == DFU_OP_ERASE      ? Job::Erase
               : plan.operation == DFU_OP_DOWNLOAD ? Job::Download
                                                   : Job::Upload;
    made.sectors = plan.sectors;
    made.blocks = plan.blocks;
    made.ranges = plan.ranges;
    made.transferSize = plan.transferSize;
    return made;
}

bool planFits(const Plan& plan, const DeviceInfo& device, std::uint8_t alternate)
{
    const std::uint16_t transferSize = device.functional.transferSize;
    if (transferSize == 0 || (plan.transferSize != 0 && plan.transferSize != transferSize))
        return false;
    if (protocolOf(device.functional.dfuVersion) != DfuProtocol::Extended || plan.job == Job::Leave)
        return true;
    if (alternate >= device.layouts.size())
        return false;
    const std::optional<Memory> memory = parseMemoryLayout(device.layouts[alternate]);
    if (!memory)
        return false;
    switch (plan.job) {
    case Job::Erase:
        return std::all_of(plan.sectors.begin(), plan.sectors.end(), [&](const Sector& s) {
            return !firstAddressOutside(*memory, s.address, s.size, kErasable);
        });
    case Job::Download:
        return std::all_of(plan.blocks.begin(), plan.blocks.end(), [&](const DataBlock& b) {
            return !b.data.empty() && b.data.size() <= transferSize &&
                   !firstAddressOutside(*memory, b.address, b.data.size(), kWritable);
        });
    case Job::Upload:
        return std::all_of(plan.ranges.begin(), plan.ranges.end(), [&](const AddressRange& r) {
            return !firstAddressOutside(*memory, r.address, r.length, kReadable);
        });
    case Job::Leave: return true;
    }
    return false;
}

Operation::Operation(std::shared_ptr<State> state) : m_state(std::move(state))
{}

std::variant<std::unique_ptr<Operation>, Refusal> Operation::start(const SessionRequest& request, Plan plan,
                                                                   SessionAfter after, DataSink sink)
{
    auto checked = Session::check(request);
    if (const Refusal* refused = std::get_if<Refusal>(&checked))
        return *refused;
    auto state = std::make_shared<State>();
    state->device = std::get<std::shared_ptr<const DeviceInfo>>(std::move(checked));
    if (auto refused = refusedPlan(plan, *state->device, request.alternate); std::holds_alternative<Refusal>(refused))
        return refused;
    RunningOperations& running = runningOperations();
    if (running.busy(&state->device->path, nullptr))
        return Refusal{RefusalReason::Busy};
    state->id = nextOperationId();
    state->request = request;
    state->plan = std::move(plan);
    state->total = state->plan.total();
    state->sink = std::move(sink);
    state->keepSession = after == SessionAfter::Kept;
    {
        std::lock_guard lock(running.mutex);
        running.states.push_back(state);
    }
    // The worker runs in the context the operation was started in.
    state->worker = std::thread([state, context = &currentContext()] { runWorkerIn(*context, state); });
    return std::unique_ptr<Operation>(new Operation(std::move(state)));
}

std::variant<std::unique_ptr<Operation>, Refusal> Operation::start(std::shared_ptr<Session> session, Plan plan,
                                                                   DataSink sink)
{
    if (auto refused = refusedPlan(plan, session->device(), session->request().alternate);
        std::holds_alternative<Refusal>(refused))
        return refused;
    RunningOperations& running = runningOperations();
    if (running.busy(nullptr, session.get()))
        return Refusal{RefusalReason::Busy};
    auto state = std::make_shared<State>();
    state->id = nextOperationId();
    state->request = session->request();
    state->device = session->deviceInfo();
    state->plan = std::move(plan);
    state->total = state->plan.total();
    state->sink = std::move(sink);
    session->clearStop();
    state->session = std::move(session);
    {
        std::lock_guard lock(running.mutex);
        running.states.push_back(state);
    }
    state->worker = std::thread([state, context = &currentContext()] { runWorkerIn(*context, state); });
    return std::unique_ptr<Operation>(new Operation(std::move(state)));
}

Operation::~Operation()
{
    stop();
}

OperationStatus Operation::status() const
{
    std::lock_guard lock(m_state->mutex);
    OperationStatus status;
    status.percent = m_state->percent;
    status.done = m_state->done;
    status.running = m_state->running;
    status.outcome = m_state->outcome;
    status.bytesConfirmed = m_state->bytesConfirmed;
    status.afterManifest = m_state->afterManifest;
    status.leave = m_state->leave;
    return status;
}

void Operation::requestStop()
{
    m_state->stop();
}

void Operation::stop()
{
    m_state->stop();
    if (m_state->worker.joinable())
        m_state->worker.join();
}

std::shared_ptr<Session> Operation::session() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running ? nullptr : m_state->session;
}

std::vector<std::vector<std::uint8_t>> Operation::takeData()
{
    std::lock_guard lock(m_state->mutex);
    return std::move(m_state->data);
}

std::uint64_t Operation::id() const
{
    return m_state->id;
}

} // namespace kivo::dfu

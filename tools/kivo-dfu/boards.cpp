/*
 * Carries boards from the bus listing to a counted ending. flashAll() groups the listed interfaces
 * by place and hands each group to a BoardRun, which reads descriptors on worker threads
 * (m_arriving), starts the updates that pass their checks (m_boards) and drives them from poll().
 * Refused, failed, stopped and successful boards all leave through finish(), so display, log,
 * tally and m_ended stay in step; only a board that vanished before it was read bypasses it.
 * startFlash() has to succeed first, since it supplies the file and log that the run refers to.
 */
#include "boards.h"
#include "sha256.h"

#include "os/append_file.h"

#include "dfulib/dfu_context.h"

#include <algorithm>
#include <thread>

namespace kivo::dfutool::device {

namespace {

// How often the bus is looked at while waiting for the first board.
constexpr auto kListInterval = std::chrono::milliseconds(50);

// The DFU-mode interfaces among `listed`, grouped by place, in listed order.
std::vector<std::vector<Interface>> groupedByPlace(const std::vector<Interface>& listed)
{
    // Comparing with the first entry of a group is enough, as all its entries share one place. Two
    // DFU-mode interfaces of one device thus form one group of two, which flashAll() refuses
    // rather than choosing between them.
    std::vector<std::vector<Interface>> boards;
    for (const Interface& entry : listed) {
        if (!entry.dfuMode)
            continue;
        const auto there = std::find_if(boards.begin(), boards.end(), [&](const std::vector<Interface>& group) {
            return dfu::samePlace(group.front().path, entry.path);
        });
        if (there == boards.end())
            boards.push_back({entry});
        else
            there->push_back(entry);
    }
    return boards;
}

// Asks again on the transport's clock until a DFU-mode interface is there,
// `wait` has passed or the stop signal is set.
std::vector<std::vector<Interface>> waitForBoards(std::chrono::milliseconds wait, const std::atomic<bool>& stop)
{
    usb::Clock& clock = DFU_Transport()->clock();
    const usb::Micros until = clock.now() + wait;
    std::vector<std::vector<Interface>> boards = dfuModeBoards();
    while (boards.empty() && !stop.load() && clock.now() < until) {
        // The last sleep is cut to the time left: with 20 ms to go it sleeps 20 ms, not 50, and
        // the bus is looked at once more before giving up.
        clock.sleepFor(std::min<usb::Micros>(kListInterval, until - clock.now()));
        boards = dfuModeBoards();
    }
    // From here this thread waits for the boards' workers in real time.
    clock.leave();
    return boards;
}

} // namespace

std::optional<FlashStart> startFlash(const FlashOptions& options, CommandIo& io, int* exit)
{
    // The command line must already have supplied an operand, because front() on an empty list is
    // undefined.
    std::variant<FlashFile, Refusal> checked = loadFlashFile(options.operands.front(), options);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) {
        *exit = refuse(io, options.json, nullptr, *refusal, false);
        return std::nullopt;
    }
    FlashStart start{std::get<FlashFile>(std::move(checked)), nullptr};
    if (!options.log)
        return start;
    const FlashFile& file = start.file;
    // The hash is taken from the bytes in memory that will be flashed, so the log matches them
    // even if the file on disk changes afterwards.
    LogContext context{options.station.value_or(os::hostName()), file.name, sha256Hex(file.bytes.span())};
    std::string why;
    start.log = ProductionLog::open(*options.log, std::move(context), &why);
    if (!start.log) {
        *exit = refuse(io, options.json, nullptr, Refusal{kExitFileRefused, "output-not-writable", why}, false);
        return std::nullopt;
    }
    return start;
}

std::optional<std::string> logEnding(ProductionLog* log, const Ending& ending)
{
    std::string why;
    if (!log || log->append(resultJson(ending), std::chrono::system_clock::now(), &why))
        return std::nullopt;
    return messages::kPrefix + why;
}

BoardRun::BoardRun(const FlashFile& file, const FlashOptions& options, ProductionLog* log, CommandIo& io)
    : m_file(file), m_options(options), m_log(log), m_io(io), m_view(io, options.json, DFU_Transport()->clock())
{}

// Destroying m_arriving waits for descriptor reads still under way, because a future from
// std::async blocks in its destructor; destroying m_boards then stops each running update.
BoardRun::~BoardRun() = default;

void BoardRun::add(const Interface& listed)
{
    // The interface is captured by value, since the caller's reference may be gone before the
    // thread runs. The context is looked up on the calling thread and entered on the worker, and
    // it must outlive the read.
    m_arriving.push_back(std::async(std::launch::async, [listed, context = &dfu::currentContext()] {
        const dfu::ContextScope scope{*context};
        return dfu::readInterface(listed);
    }));
}

void BoardRun::start(Interface board)
{
    if (!board.info) {
        // Gone meanwhile: no board is there to flash.
        if (board.problem == dfu::RefusalReason::Gone)
            return m_vanished.push_back(placeName(board.path));
        using Why = dfu::NotChosen::Why;
        const dfu::NotChosen unread{board.problem == dfu::RefusalReason::NoAccess ? Why::NoAccess : Why::Unreadable, 0,
                                    false, board.path};
        return refuse(board, refusalOf(unread, m_options, ""));
    }
    auto flash = std::make_unique<BoardFlash>(m_file, m_options, board, m_io.stop);
    Board started{m_nextId++, placeName(board.path), boardName(board), std::move(flash)};
    // A board whose checks fail never enters m_boards: it is finished here, and its BoardFlash is
    // destroyed on return.
    if (started.flash->start())
        m_boards.push_back(std::move(started));
    else
        finish(started, started.flash->ending());
}

void BoardRun::refuse(const Interface& board, const Refusal& refusal)
{
    end(placeName(board.path), boardName(board), refusalEnding(interfaceJson(board), refusal, false));
}

void BoardRun::end(const std::string& place, const std::string& name, const Ending& ending)
{
    // A fresh id matches no progress line, so the view only prints the result. The null flash is
    // harmless because finish() reads just the id, place and name.
    finish(Board{m_nextId++, place, name, nullptr}, ending);
}

void BoardRun::poll()
{
    for (auto it = m_arriving.begin(); it != m_arriving.end();) {
        // A zero wait only asks whether the read is done, so a slow board is left for a later
        // round while the others go on.
        if (it->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        start(it->get());
        it = m_arriving.erase(it);
    }
    const bool stopping = m_io.stop.load();
    for (auto it = m_boards.begin(); it != m_boards.end();) {
        Board& board = *it;
        if (stopping)
            if (const std::optional<Event> stopped = board.flash->stop())
                m_view.onEvent(board.id, board.name, *stopped);
        // Events are drained before running() is looked at, so a board's last events are shown
        // ahead of its result.
        for (const Event& event : board.flash->poll())
            m_view.onEvent(board.id, board.name, event);
        if (board.flash->running()) {
            ++it;
            continue;
        }
        // finish() comes before erase() because `board` refers to the list element that erase()
        // destroys.
        finish(board, board.flash->ending());
        it = m_boards.erase(it);
    }
}

std::vector<std::string> BoardRun::takeEnded()
{
    return std::exchange(m_ended, {});
}

std::vector<std::string> BoardRun::takeVanished()
{
    return std::exchange(m_vanished, {});
}

int BoardRun::status() const
{
    if (m_io.stop.load())
        return kExitStopped;
    // Three boards ended with two ok gives kExitDeviceFailed, and so does a run whose boards all
    // vanished, as nothing ended. A failed log line matters only after these tests, so it never
    // hides a board's failure.
    if (m_tally.ended() == 0 || m_tally.ok != m_tally.ended())
        return kExitDeviceFailed;
    return m_logFailed ? kExitFileRefused : kExitDone;
}

void BoardRun::finish(const Board& board, const Ending& ending)
{
    m_view.ended(board.id, board.name, ending);
    // Recorded after the result is shown, so a note about a failed write appears below the result
    // it concerns. The board keeps its own result in the tally; only m_logFailed changes.
    if (const std::optional<std::string> notRecorded = logEnding(m_log, ending)) {
        m_view.note(*notRecorded);
        m_logFailed = true;
    }
    const std::string_view result = ending.result.result;
    ++(result == "ok" ? m_tally.ok : result == "stopped" ? m_tally.stopped : m_tally.failed);
    m_ended.push_back(board.place);
}

std::vector<std::vector<Interface>> dfuModeBoards()
{
    return groupedByPlace(dfu::listInterfaces());
}

int flashAll(const FlashFile& file, const FlashOptions& options, ProductionLog* log, CommandIo& io)
{
    std::vector<std::vector<Interface>> boards = dfuModeBoards();
    std::string within;
    if (boards.empty() && options.wait && options.wait->count() > 0) {
        // On a terminal one line says what is waited for, cleared before what follows.
        const std::string waiting = io.terminal ? messages::waitingFor(*options.wait) : std::string();
        io.err << waiting << std::flush;
        boards = waitForBoards(*options.wait, io.stop);
        if (!waiting.empty())
            io.err << '\r' << std::string(waiting.size(), ' ') << '\r' << std::flush;
        within = messages::within(*options.wait);
    }
    if (boards.empty()) {
        // Listed again without the DFU-mode filter, so the refusal can take into account a device
        // attached in run-time mode, which dfuModeBoards() leaves out.
        const std::vector<Interface> listed = dfu::listInterfaces();
        const bool runTimePresent =
            std::any_of(listed.begin(), listed.end(), [](const Interface& entry) { return !entry.dfuMode; });
        const dfu::NotChosen none{io.stop.load() ? dfu::NotChosen::Why::StoppedWaiting : dfu::NotChosen::Why::NoDevice,
                                  0, runTimePresent, ""};
        return refuse(io, options.json, nullptr, refusalOf(none, options, within), false);
    }

    BoardRun run(file, options, log, io);
    // An ambiguous group is refused without holding up the rest, but it counts as failed: two
    // boards flashed ok beside one such group still end with kExitDeviceFailed.
    for (const std::vector<Interface>& group : boards) {
        if (group.size() == 1)
            run.add(group.front());
        else
            run.refuse(group.front(),
                       Refusal{kExitNoDevice, "several-devices",
                               messages::severalInterfacesAt(placeName(group.front().path), group.size())});
    }
    // Updates are started and followed only from poll(), so the loop must run until both lists are
    // empty. If every group was refused, it is skipped and the summary follows at once.
    while (run.inWork()) {
        std::this_thread::sleep_for(kPollInterval);
        run.poll();
    }
    run.view().clear();
    const Tally& tally = run.tally();
    io.err << messages::boardsSummary(tally.ok, tally.failed, tally.stopped) << '\n';
    return run.status();
}

} // namespace kivo::dfutool::device

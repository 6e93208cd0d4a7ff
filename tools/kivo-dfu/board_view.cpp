/*
 * Keeps one record per board in work and draws those records as a block of lines at the bottom of
 * the terminal. Events change a record and then ask for a redraw; endings and notes go through
 * above(), which lifts the block, prints and puts it back. m_drawn must equal the number of block
 * lines above the cursor, so while the block is up, other output has to go through above() or
 * follow clear().
 */
#include "board_view.h"

#include <algorithm>

namespace kivo::dfutool::device {

namespace {

// Redrawn at most this often while boards only make progress.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

} // namespace

std::string boardName(const Interface& board)
{
    std::string name = placeName(board.path);
    if (!board.info)
        return name;
    if (const std::optional<std::string> serial = board.serial())
        return name + " " + printable(*serial);
    if (const std::optional<std::string> product = board.name())
        return name + " " + printable(*product);
    return name;
}

void BoardView::onEvent(std::uint64_t id, const std::string& name, const Event& event)
{
    if (!m_io.cursorMoves)
        return;
    auto board = std::find_if(m_boards.begin(), m_boards.end(), [&](const Progress& p) { return p.id == id; });
    if (board == m_boards.end())
        board = m_boards.insert(m_boards.end(), Progress{id, name});
    switch (event.kind) {
    // Here event.bytes is the phase's total, while in a Progress event it is the amount done. The
    // whole record is replaced, so percentage, count and start time begin afresh with each phase.
    case Event::Kind::PhaseStarted:
        *board = Progress{id, name, event.phase, 0, event.bytes, 0, m_clock.now()};
        return redraw(true);
    case Event::Kind::Progress:
        board->percent = event.percent;
        board->done = event.bytes;
        return redraw(false);
    case Event::Kind::PhaseFinished:
        board->percent = 100;
        board->done = board->total;
        return redraw(false);
    default: return;
    }
}

void BoardView::ended(std::uint64_t id, const std::string& name, const Ending& ending)
{
    // Removed before above(), whose closing redraw would otherwise draw the ended board again.
    std::erase_if(m_boards, [&](const Progress& p) { return p.id == id; });
    above([&] {
        if (ending.note)
            m_io.err << messages::boardLine(name, ending.note) << '\n';
        if (m_json)
            m_io.out << resultJson(ending).dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
        if (ending.exit == kExitDone) {
            if (!m_json)
                m_io.out << messages::boardLine(name, ending.message) << '\n';
        } else {
            m_io.err << messages::kPrefix << messages::boardLine(name, ending.message) << '\n';
        }
    });
}

void BoardView::note(const std::string& line)
{
    above([&] { m_io.err << line << '\n'; });
}

void BoardView::clear()
{
    erase();
    m_io.err.flush();
}

template <typename Print>
void BoardView::above(Print&& print)
{
    // The block is on standard error and results may go to standard output, so each stream is
    // flushed before the other writes; otherwise buffering could reorder them on a shared
    // terminal.
    erase();
    m_io.err.flush();
    print();
    m_io.out.flush();
    m_io.err.flush();
    redraw(true);
}

void BoardView::erase()
{
    // m_drawn stays 0 where the cursor cannot move, since redraw() returns before setting it, so
    // no escape sequence reaches a log.
    if (m_drawn == 0)
        return;
    // Up to the first progress line, and everything from there down cleared.
    m_io.err << "\x1b[" << m_drawn << "A\r\x1b[J";
    m_drawn = 0;
}

void BoardView::redraw(bool force)
{
    if (!m_io.cursorMoves)
        return;
    const auto now = std::chrono::steady_clock::now();
    // A skipped draw loses nothing: the records are already updated and the next draw shows them.
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    std::size_t nameWidth = 0;
    for (const Progress& board : m_boards)
        nameWidth = std::max(nameWidth, board.name.size());
    // A line that wrapped would not be redrawn in place.
    nameWidth = std::min<std::size_t>(nameWidth, m_io.columns / 2);
    erase();
    for (const Progress& board : m_boards) {
        const double elapsed = secondsBetween(board.started, m_clock.now());
        const double rate = elapsed > 0 ? static_cast<double>(board.done) / elapsed : 0;
        std::string name = board.name;
        name.resize(nameWidth, ' ');
        // With 80 columns and a longest name of 20, 80 - 20 - 2 leaves 58 for the bar. The test
        // keeps the unsigned subtraction from wrapping on a very narrow terminal.
        const unsigned room = m_io.columns > nameWidth + 2 ? m_io.columns - static_cast<unsigned>(nameWidth) - 2 : 2;
        m_io.err << name << "  "
                 << barLine(sequence::phaseWords(board.phase).name, board.percent, rate,
                            timeLeft(board.done, board.total, rate).c_str(), room)
                 << '\n';
    }
    m_drawn = m_boards.size();
    m_io.err.flush();
}

} // namespace kivo::dfutool::device

// What flash --all and station show of many boards at once: on a terminal
// that takes cursor movements, one progress line per board in work,
// redrawn in place below the lines already printed; each board's result
// when it ends (its JSON line with --json, else its "ok" line on standard
// output or its message on standard error, each named by the board); and
// notes between them. Elsewhere only the results and notes, so a log or a
// pipe gets whole lines. Driven by one thread; nothing here blocks.
#pragma once

#include "device_common.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::dfutool::device {

// "usb-1-3 000000000001": a board as its lines name it, its place and its
// serial number (else its name) so the operator can tell it from the others.
std::string boardName(const Interface& board);

class BoardView {
public:
    BoardView(CommandIo& io, bool json, usb::Clock& clock) : m_io(io), m_json(json), m_clock(clock) {}

    // Board `id` (named `name`) reported `event` of its update.
    void onEvent(std::uint64_t id, const std::string& name, const Event& event);
    // Board `id` ended so: its progress line goes, its result is printed.
    void ended(std::uint64_t id, const std::string& name, const Ending& ending);
    // A line on standard error, above the progress lines.
    void note(const std::string& line);
    // Takes the progress lines away (before the summary).
    void clear();

private:
    struct Progress {
        std::uint64_t id;
        std::string name;
        Phase phase = Phase::Erase;
        unsigned percent = 0;
        std::uint64_t total = 0, done = 0;
        usb::Micros started{0};
    };

    void redraw(bool force);
    void erase();
    // Prints a whole line above the progress lines, which are drawn again.
    template <typename Print>
    void above(Print&& print);

    CommandIo& m_io;
    const bool m_json;
    usb::Clock& m_clock;
    std::vector<Progress> m_boards; // in work, in the order they started
    std::size_t m_drawn = 0;        // progress lines on the terminal now, the cursor below them
    std::chrono::steady_clock::time_point m_lastDraw{};
};

} // namespace kivo::dfutool::device

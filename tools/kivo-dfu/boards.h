// Many boards flashed at once from one file, for flash --all and station:
// each board its own BoardFlash (its own session, engine and result), all
// driven by one thread that only polls, so no board waits for another but
// on the bus they share. Each board's ending is shown (board_view.h) and,
// with --log, recorded (production_log.h) as soon as it ends. Internal to
// the device commands.
#pragma once

#include "board_flash.h"
#include "board_view.h"
#include "production_log.h"

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dfutool::device {

// What flash, flash --all and station have before any device is waited
// for or touched: the file read and checked (its own error ends the command
// at once, also when --wait would wait long), and --log opened for
// appending (a production record that cannot be kept ends the command
// before a board is touched: kExitFileRefused, "output-not-writable"); the
// log is null without --log.
struct FlashStart {
    FlashFile file;
    std::unique_ptr<ProductionLog> log;
};
// None: the refusal was printed and *exit holds the command's status.
std::optional<FlashStart> startFlash(const FlashOptions& options, CommandIo& io, int* exit);

// Records a board's ending in the log, when there is one (its "time": now).
// When the line could not be written: the line that says so (the board's
// result stands, its record does not).
std::optional<std::string> logEnding(ProductionLog* log, const Ending& ending);

// How the boards ended so far.
struct Tally {
    std::size_t ok = 0, failed = 0, stopped = 0;
    std::size_t ended() const { return ok + failed + stopped; }
};

class BoardRun {
public:
    // All references outlive the run; `log` may be null.
    BoardRun(const FlashFile& file, const FlashOptions& options, ProductionLog* log, CommandIo& io);
    BoardRun(const BoardRun&) = delete;
    BoardRun& operator=(const BoardRun&) = delete;
    ~BoardRun(); // stops the boards still in work

    // Takes `board` (listed, in DFU mode) to flash beside those in work:
    // its descriptors are read on a thread of its own (a board slow to
    // answer holds up no other), then a later poll() starts its update. One
    // that cannot be read or that its checks refuse ends with nothing sent
    // to it; one gone before it could be read ends without a result
    // (takeVanished). Does not block.
    void add(const Interface& board);
    // Ends a board that was not flashed, with this refusal (its device
    // object: `board` as listed).
    void refuse(const Interface& board, const Refusal& refusal);
    // Ends a board with this ending (station: a board that did not switch to DFU mode).
    void end(const std::string& place, const std::string& name, const Ending& ending);

    // One round over the boards in work: each one's events since the last
    // round shown, and those that ended shown and recorded. Once the stop
    // signal is set, every board is stopped after its request in flight.
    // Never blocks on a device.
    void poll();

    bool inWork() const { return !m_boards.empty() || !m_arriving.empty(); }
    // The places of the boards that ended since the last call.
    std::vector<std::string> takeEnded();
    // The places of the boards taken that were gone before they could be
    // read, since the last call: nothing was flashed, and no result told.
    std::vector<std::string> takeVanished();
    const Tally& tally() const { return m_tally; }
    bool logFailed() const { return m_logFailed; }
    BoardView& view() { return m_view; }

    // The command's status for the boards so far: kExitStopped after the
    // stop signal; else 0 when at least one board ended and every one ok,
    // 1 otherwise; a log line not written makes 0 kExitFileRefused.
    int status() const;

private:
    struct Board {
        std::uint64_t id;
        std::string place, name;
        std::unique_ptr<BoardFlash> flash; // null for a board ended before it was started
    };

    // Starts the update of a board whose descriptors were read.
    void start(Interface board);
    // Shows, records and counts the board's ending.
    void finish(const Board& board, const Ending& ending);

    const FlashFile& m_file;
    const FlashOptions& m_options;
    ProductionLog* m_log;
    CommandIo& m_io;
    BoardView m_view;
    std::list<Board> m_boards;                    // in work
    std::list<std::future<Interface>> m_arriving; // being read
    std::vector<std::string> m_ended, m_vanished;
    Tally m_tally;
    bool m_logFailed = false;
    std::uint64_t m_nextId = 1;
};

// The DFU-mode interfaces attached, grouped by their place on the bus (not
// read: no request to any device).
std::vector<std::vector<Interface>> dfuModeBoards();

// flash --all with the file read and the log opened: every DFU-mode board
// attached (with --wait: once at least one is) flashed at once; the summary
// at the end. Returns the command's status (BoardRun::status; no board:
// kExitNoDevice).
int flashAll(const FlashFile& file, const FlashOptions& options, ProductionLog* log, CommandIo& io);

} // namespace kivo::dfutool::device

/*
 * Plugs and unplugs simulated boards as told by text lines written to a FIFO. A reader thread cuts
 * the bytes into lines, parses each one and carries it out on the bus, reporting to standard
 * error. Boards pulled out are kept by port, so that a later plug can bring the same board back;
 * otherwise the maker supplies a new one. The constructor starts the thread last, when the
 * descriptors it waits on are open, and the destructor stops and joins it before closing them.
 */
#include "board_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kivo::tool {

namespace {

// Reads errno, so it must be called right after the failed call, before any cleanup that may
// change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void tell(const std::string& text)
{
    std::fprintf(stderr, "kivo-sim-harness: %s\n", text.c_str());
}

} // namespace

BoardMaker::BoardMaker(sim::SimConfig model, std::shared_ptr<usb::Clock> clock)
    : m_model(std::move(model)), m_clock(std::move(clock))
{}

std::shared_ptr<sim::SimDevice> BoardMaker::model()
{
    return make(m_model);
}

// The serial is taken before make() raises the count: with m_made at 1 the new board gets
// "000000000002". Boards from model() count too, but keep the model's own serial.
std::shared_ptr<sim::SimDevice> BoardMaker::next()
{
    sim::SimConfig config = m_model;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%012d", m_made + 1);
    config.serial = serial;
    return make(std::move(config));
}

std::shared_ptr<sim::SimDevice> BoardMaker::make(sim::SimConfig config)
{
    ++m_made;
    auto board = std::make_shared<sim::SimDevice>(std::move(config), m_clock);
    board->fillMemory(0x00); // the old firmware
    return board;
}

// Exactly two words, separated by any white space; a third one makes the line invalid.
std::optional<BoardCommand> parseBoardCommand(const std::string& line)
{
    std::istringstream words(line);
    std::string action, port, extra;
    if (!(words >> action >> port) || (words >> extra))
        return std::nullopt;
    BoardCommand command;
    if (action == "plug")
        command.action = BoardCommand::Action::Plug;
    else if (action == "unplug")
        command.action = BoardCommand::Action::Unplug;
    else if (action == "replace")
        command.action = BoardCommand::Action::Replace;
    else
        return std::nullopt;
    // Digits only and three at most, checked before std::stoi so that it cannot throw: "-1" and
    // "1000" end here, "200" at the range check below, and "007" is port 7.
    if (port.empty() || port.size() > 3 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int number = std::stoi(port);
    if (number < 1 || number > 127)
        return std::nullopt;
    command.port = static_cast<std::uint8_t>(number);
    return command;
}

BoardControl::BoardControl(const std::string& fifo, sim::UmockdevBus& bus, BoardMaker& maker)
    : m_fifo(fifo), m_bus(bus), m_maker(maker)
{
    struct stat info {};
    if (stat(fifo.c_str(), &info) != 0) {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error(systemError("cannot make the control FIFO " + fifo));
        // Remembered so that only a FIFO made here is removed again; one that was already there
        // stays.
        m_made = true;
    } else if (!S_ISFIFO(info.st_mode)) {
        throw std::runtime_error("the control file " + fifo + " is not a FIFO");
    }
    // Open for writing too: no writer ever blocks on it, and a writer that
    // closes it is no end of the commands.
    m_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0 || pipe2(m_stop, O_CLOEXEC) != 0) {
        // The error text is built first, since close() and unlink() may change errno. The cleanup
        // is done by hand because the destructor does not run when a constructor throws.
        const std::string error = systemError("cannot open the control FIFO " + fifo);
        if (m_fd >= 0)
            close(m_fd);
        if (m_made)
            unlink(fifo.c_str());
        throw std::runtime_error(error);
    }
    m_reader = std::thread([this] { read(); });
}

BoardControl::~BoardControl()
{
    // One byte on the pipe wakes the reader out of its endless poll(). A command being carried out
    // is finished first, and the descriptors are closed only after the join, so the thread never
    // uses a closed one.
    const char stop = 's';
    (void)!write(m_stop[1], &stop, 1);
    m_reader.join();
    close(m_stop[0]);
    close(m_stop[1]);
    close(m_fd);
    if (m_made)
        unlink(m_fifo.c_str());
}

void BoardControl::read()
{
    std::string pending;
    for (;;) {
        pollfd watched[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            tell(systemError("control FIFO"));
            return;
        }
        // The stop pipe is looked at before the FIFO, so commands still waiting there are not
        // carried out once the end was asked for.
        if (watched[1].revents != 0)
            return;
        char chunk[256];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        // The FIFO is non-blocking, so a read that finds nothing returns at once and the loop goes
        // back to waiting.
        if (got <= 0)
            continue;
        // A read may end in the middle of a line: after "plug 3\nunpl" the first command is
        // carried out and "unpl" waits for the rest.
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            if (const std::optional<BoardCommand> command = parseBoardCommand(line))
                carryOut(*command);
            else
                tell("control: not a command (plug, unplug or replace, and a port 1 to 127): " + line);
        }
        // Whole lines are already gone from `pending`, so this measures only an unfinished one and
        // bounds what a writer that sends no line feed can pile up.
        if (pending.size() > 4096) {
            tell("control: a line too long, left out");
            pending.clear();
        }
    }
}

// Runs on the reader thread. What the port holds is looked up first, and decides whether the
// command applies.
void BoardControl::carryOut(const BoardCommand& command)
{
    const std::string port = "port " + std::to_string(command.port);
    const sim::BusPlace place{1, {command.port}};
    const std::shared_ptr<const sim::BusAttachment> there = m_bus.bus().at(place);
    try {
        switch (command.action) {
        case BoardCommand::Action::Unplug:
            if (!there) {
                tell(port + ": no board to pull out");
                return;
            }
            // Kept before the unplugging, so that the next plug on this port finds it. There is
            // one board per port: replace, unplug, plug brings back the replacement, and the board
            // before it is no longer kept.
            m_pulledOut[command.port] = there->board();
            m_bus.unplug(command.port);
            tell(port + ": unplugged");
            return;
        case BoardCommand::Action::Plug: {
            if (there) {
                tell(port + ": a board is there; unplug or replace it first");
                return;
            }
            const auto pulled = m_pulledOut.find(command.port);
            if (pulled == m_pulledOut.end()) {
                const auto board = m_maker.next();
                m_bus.plug(board, command.port);
                tell(port + ": a new board, serial " + board->config().serial);
                return;
            }
            // Copied out of the map before the erase, so the board stays owned until it is on the
            // bus again.
            const std::shared_ptr<sim::SimDevice> board = pulled->second;
            m_pulledOut.erase(pulled);
            board->plugBackIn();
            m_bus.plug(board, command.port);
            tell(port + ": plugged in again, serial " + board->config().serial);
            return;
        }
        case BoardCommand::Action::Replace: {
            // An empty port is no error here: the new board is simply plugged in. Unlike plug,
            // this takes a new board even when a pulled-out one is kept for the port.
            if (there) {
                m_pulledOut[command.port] = there->board();
                m_bus.unplug(command.port);
            }
            const auto board = m_maker.next();
            m_bus.plug(board, command.port);
            tell(port + ": replaced by a new board, serial " + board->config().serial);
            return;
        }
        }
    } catch (const std::exception& e) {
        // Reported and dropped, so that the reader goes on with the next command; an exception
        // that left the thread's function would end the whole program.
        tell(port + ": " + e.what());
    }
}

} // namespace kivo::tool

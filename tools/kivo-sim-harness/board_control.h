// The harness's boards: the model they are made from, and the control FIFO
// through which the child (a test script) plugs, pulls out and replaces
// them while it runs.
#pragma once

#include "sim/sim_device.h"
#include "sim/umockdev/umockdev_bus.h"
#include "usb/clock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::tool {

inline constexpr int kMostBoards = 64;

// Makes boards of one model, each holding the old firmware (0x00
// throughout). Every board made gets the next number; next() makes it its
// serial (000000000001, 000000000002, ...), model() keeps the model's.
class BoardMaker {
public:
    BoardMaker(sim::SimConfig model, std::shared_ptr<usb::Clock> clock);
    std::shared_ptr<sim::SimDevice> model();
    std::shared_ptr<sim::SimDevice> next();

private:
    std::shared_ptr<sim::SimDevice> make(sim::SimConfig config);
    sim::SimConfig m_model;
    std::shared_ptr<usb::Clock> m_clock;
    int m_made = 0;
};

// One line of the control FIFO.
struct BoardCommand {
    enum class Action { Plug, Unplug, Replace };
    Action action = Action::Plug;
    std::uint8_t port = 0; // 1..127
};

// "unplug 3", "plug 3", "replace 3" (spaces around allowed); nullopt for
// anything else.
std::optional<BoardCommand> parseBoardCommand(const std::string& line);

// Reads commands from a FIFO on a thread of its own and carries them out on
// the bus in order, each told on standard error once done.
class BoardControl {
public:
    // Makes the FIFO when there is nothing at `fifo`. Throws
    // std::runtime_error when it cannot be made or opened.
    BoardControl(const std::string& fifo, sim::UmockdevBus& bus, BoardMaker& maker);
    // Stops reading (a command being carried out is finished first) and
    // removes the FIFO when it made it.
    ~BoardControl();
    BoardControl(const BoardControl&) = delete;
    BoardControl& operator=(const BoardControl&) = delete;

    void carryOut(const BoardCommand& command);

private:
    void read();

    std::string m_fifo;
    bool m_made = false;
    int m_fd = -1;
    int m_stop[2] = {-1, -1}; // a pipe: written to stop the reader
    sim::UmockdevBus& m_bus;
    BoardMaker& m_maker;
    std::map<std::uint8_t, std::shared_ptr<sim::SimDevice>> m_pulledOut; // by port, the last one
    std::thread m_reader;
};

} // namespace kivo::tool

// One board flashed: what flash does to the device it chose, and what
// flash --all and station do to each board, side by side. The file is read
// and checked once (loadFlashFile) and shared by every board; each board
// has its own update sequence (its own session, engine and result), so one
// board's failure, unplug or slowness reaches no other. Internal to the
// device commands.
#pragma once

#include "device_common.h"

#include "dfulib/dfu_container.h"
#include "dfulib/shared_bytes.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::dfutool::device {

// The file flash programs, read once and checked before any device is
// waited for: one of the two kinds of DFU file, and for a 1.1a container one
// image for the alternate setting and, with --leave, where the firmware
// starts. What every board gets is these bytes, whatever happens to the file
// meanwhile.
struct FlashFile {
    std::string name; // as given
    dfu::AnyDfuFile content;
    dfu::SharedBytes bytes; // the file as read
};

// Reads and checks the file (blocking: reads the whole file). A refusal
// names the file and what is wrong with it (exit kExitFileRefused).
std::variant<FlashFile, Refusal> loadFlashFile(const std::string& file, const FlashOptions& options);

// One board's update. Not thread-safe: one thread drives it, and one thread
// may drive many (each poll only reads its operation's status).
class BoardFlash {
public:
    // `file` and `options` outlive the board; `stop` is the command's stop
    // signal (the board's work stops after the block in flight once it is set).
    BoardFlash(const FlashFile& file, const FlashOptions& options, Interface device, const std::atomic<bool>& stop);
    BoardFlash(const BoardFlash&) = delete;
    BoardFlash& operator=(const BoardFlash&) = delete;
    ~BoardFlash(); // stops a running update

    // Checks the file against the board (its kind, its ids unless --force,
    // its memory) and starts the update; nothing reaches the device unless
    // every check passed. False: refused, nothing sent, and ending() says
    // why. Does not block on the device (its descriptors were read already).
    bool start();

    // The update's events since the last poll (UpdateSequence::poll).
    std::vector<Event> poll();
    // Stops the running phase after the request in flight, the device left
    // in dfuIDLE where it can; the Stopped event, or nothing when none ran.
    std::optional<Event> stop();
    bool running() const { return m_update.running(); }

    const Interface& device() const { return m_device; }
    // How the board ended: only once it was refused or is no longer running.
    Ending ending() const;

private:
    class End;

    const FlashFile& m_file;
    const FlashOptions& m_options;
    const std::atomic<bool>& m_stop;
    Interface m_device;
    Json m_deviceJson;
    std::unique_ptr<End> m_end;
    std::optional<Ending> m_refused;
    sequence::UpdateSequence m_update;
};

} // namespace kivo::dfutool::device

// Driving the update dialog without a person or a running timer: choosing
// a list entry and delivering timer ticks until something holds. Shared by
// the tests, kivo-update-sim and the benchmarks.
#pragma once

#include "dfulib/dfu_types.h"
#include "dialog/update_dialog.h"

#include <QListWidgetItem>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kivo::drive {

// The entry of the dialog's file list that shows `name` as the dialog
// displays file names (exact, letter case included); null when none does.
QListWidgetItem* findListEntry(const UpdateDialog& dialog, const std::string& name);

// Makes the entry showing `name` current and runs OnFileSelected once,
// whatever the list's own signals would do. False when no entry shows it.
bool selectListEntry(UpdateDialog& dialog, const std::string& name);

// When the driver delivers the next tick.
enum class Pace {
    // As soon as the running phase has finished or failed (at once when no
    // operation runs): every run sees the same events in the same order,
    // however loaded the machine, and a phase's end is seen when it happens.
    AfterEachPhase,
    // After a short pause, while the phase runs, as the dialog's timer
    // would (only faster): progress and notices arrive mid-phase.
    WhileRunning,
};

struct TickPlan {
    Pace pace = Pace::WhileRunning;
    // The most ticks one runUntil() delivers.
    int maxTicks = 200000;
    // AfterEachPhase: the real time one phase may take before it counts as hung.
    std::chrono::seconds phaseBound{60};
    // WhileRunning: the real time between two ticks.
    std::chrono::microseconds pause{100};
};

// What a driver adds around the ticks; every hook may be empty.
struct TickHooks {
    // AfterEachPhase: the running phase and its operation's status once it
    // has finished or failed, before the tick that acts on it.
    std::function<void(sequence::Phase, const dfu::OperationStatus&)> phaseSettled;
    // Before each look at the condition (deliver events, take screenshots).
    std::function<void()> beforeLook;
    // Just before and just after each tick (e.g. hold the operation's thread).
    std::function<void()> beforeTick;
    std::function<void()> afterTick;
};

// Delivers the dialog's timer ticks (OnTimerTick) from the calling thread;
// the dialog's own timer is left alone (a driver stops it if it must).
class DialogTicker {
public:
    explicit DialogTicker(UpdateDialog& dialog, TickPlan plan = {}, TickHooks hooks = {});

    // Ticks until `done` holds, looking before each tick. nullopt when it came
    // to hold; else which bound was hit, as text. Blocks the calling thread.
    std::optional<std::string> runUntil(const std::function<bool()>& done);
    // runUntil() no operation runs.
    std::optional<std::string> runUntilIdle();

private:
    // AfterEachPhase: waits (bounded) for the running operation to finish or
    // fail and hands its status to the hook. False when the bound was hit.
    bool waitForPhaseToSettle();

    UpdateDialog& m_dialog;
    TickPlan m_plan;
    TickHooks m_hooks;
};

} // namespace kivo::drive

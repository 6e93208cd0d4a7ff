/*
 * Runs the update dialog from code by choosing list entries and calling its timer handler
 * directly. A ticker loops over waiting, looking at the condition and ticking, until the condition
 * holds or a bound is hit. The hooks run inside that loop, on the calling thread.
 */
#include "drive/dialog_driver.h"

#include "platform/display_text.h"

#include <QListWidget>
#include <QSignalBlocker>

#include <thread>

namespace kivo::drive {

namespace {

constexpr int kTimerId = 1;
// How often a settling phase is looked at, in real time.
constexpr auto kSettleLookPeriod = std::chrono::microseconds(200);

} // namespace

QListWidgetItem* findListEntry(const UpdateDialog& dialog, const std::string& name)
{
    QListWidget* list = dialog.fileList();
    if (!list)
        return nullptr;
    const QList<QListWidgetItem*> found =
        list->findItems(platform::textForDisplay(name), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Of several entries with the same text, the first found is taken.
    return found.isEmpty() ? nullptr : found.front();
}

bool selectListEntry(UpdateDialog& dialog, const std::string& name)
{
    QListWidgetItem* entry = findListEntry(dialog, name);
    if (!entry)
        return false;
    {
        // Blocked only while the current item changes, so the list's own signal does not run
        // OnFileSelected a second time. The block ends before the direct call below.
        const QSignalBlocker blocker(dialog.fileList());
        dialog.fileList()->setCurrentItem(entry);
    }
    dialog.OnFileSelected();
    return true;
}

DialogTicker::DialogTicker(UpdateDialog& dialog, TickPlan plan, TickHooks hooks)
    : m_dialog(dialog), m_plan(plan), m_hooks(std::move(hooks))
{}

std::optional<std::string> DialogTicker::runUntil(const std::function<bool()>& done)
{
    for (int tick = 0;; ++tick) {
        if (m_plan.pace == Pace::AfterEachPhase && !waitForPhaseToSettle())
            return "an operation neither finished nor failed within " + std::to_string(m_plan.phaseBound.count()) +
                   " s";
        if (m_hooks.beforeLook)
            m_hooks.beforeLook();
        if (done())
            return std::nullopt;
        // Checked after the condition, so success on the last tick still counts: a limit of 3
        // allows three ticks and four looks.
        if (tick >= m_plan.maxTicks)
            return "not done after " + std::to_string(m_plan.maxTicks) + " timer ticks";
        if (m_hooks.beforeTick)
            m_hooks.beforeTick();
        m_dialog.OnTimerTick(kTimerId);
        if (m_hooks.afterTick)
            m_hooks.afterTick();
        if (m_plan.pace == Pace::WhileRunning)
            std::this_thread::sleep_for(m_plan.pause);
    }
}

std::optional<std::string> DialogTicker::runUntilIdle()
{
    return runUntil([this] { return !m_dialog.isOperationRunning(); });
}

bool DialogTicker::waitForPhaseToSettle()
{
    if (!m_dialog.runningOperation())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + m_plan.phaseBound;
    for (;;) {
        // One copy of the status serves both the test and the hook, so the hook sees the state
        // that ended the wait.
        const std::optional<dfu::OperationStatus> status = m_dialog.operationStatus();
        if (!status || !status->running) {
            if (status && m_hooks.phaseSettled)
                m_hooks.phaseSettled(m_dialog.operationPhase(), *status);
            return true;
        }
        // The deadline is tested after the look, so at least one look always happens.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kSettleLookPeriod);
    }
}

} // namespace kivo::drive

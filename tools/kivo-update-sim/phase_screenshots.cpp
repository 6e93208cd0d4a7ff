/*
 * Grabs pictures of the dialog into a single pending slot and writes that slot to disk later. Each
 * look refreshes the slot until progress is far enough or the label changes. The slot must be
 * flushed before another phase's picture goes in.
 */
#include "phase_screenshots.h"

#include "transcript.h"

#include "dialog/update_dialog.h"
#include "update/update_texts.h"

#include <QLabel>
#include <QProgressBar>

#include <cstdio>
#include <cstring>

namespace kivo::update_sim {

namespace {

// The picture's file name for an Operation label, or nullptr outside the phases.
const char* phaseFileFor(const QString& label)
{
    if (label == QLatin1String(update_texts::kErasing))
        return "3-erasing.png";
    if (label == QLatin1String(update_texts::kProgramming))
        return "4-programming.png";
    if (label == QLatin1String(update_texts::kVerify))
        return "5-verifying.png";
    return nullptr;
}

std::string labelsNote(const UpdateDialog& dialog)
{
    return "Operation \"" + lineForLabel(dialog.operationLabel()->text()) + "\", Device \"" +
           lineForLabel(dialog.deviceLabel()->text()) + "\", File \"" + lineForLabel(dialog.fileLabel()->text()) +
           "\", progress " + std::to_string(dialog.progressBar()->value()) + "%";
}

} // namespace

PhaseScreenshots::PhaseScreenshots(std::string folder, UpdateDialog& dialog)
    : m_folder(std::move(folder)), m_dialog(dialog)
{}

void PhaseScreenshots::look()
{
    const char* phase = phaseFileFor(m_dialog.operationLabel()->text());
    // Comparing pointers is enough, as phaseFileFor returns the same literal for a phase on each
    // call. Flush first: hold() below would overwrite the ended phase's last picture.
    if (phase != m_phase) {
        savePending();
        m_phase = phase;
        m_phaseSaved = false;
    }
    if (!m_phase || m_phaseSaved)
        return;
    hold(m_phase);
    const int progress = m_dialog.progressBar()->value();
    // Looks at 10, 35 and 45 percent write the third picture; after 10 and 100, the one at 100
    // stays held until the label changes or done() runs.
    if (progress >= kPhaseShotPercent && progress < 100) {
        savePending();
        m_phaseSaved = true;
    }
}

void PhaseScreenshots::done()
{
    savePending();
    m_phase = nullptr;
    saveNow("6-done.png");
}

void PhaseScreenshots::hold(const char* name)
{
    m_pending = m_dialog.grab();
    m_pendingName = name;
    // Read along with the grab, so the labels match the picture however late it is written.
    m_pendingNote = labelsNote(m_dialog);
}

void PhaseScreenshots::saveNow(const char* name)
{
    hold(name);
    savePending();
}

void PhaseScreenshots::savePending()
{
    if (!m_pending)
        return;
    const std::string path = m_folder + "/" + m_pendingName;
    const bool saved = m_pending->save(QString::fromStdString(path), "PNG");
    std::fprintf(stderr, "%s %s: %s\n", saved ? "saved" : "could not save", path.c_str(), m_pendingNote.c_str());
    // Emptied even if saving failed: each picture is tried once.
    m_pending.reset();
}

} // namespace kivo::update_sim

// One picture of the dialog per phase of an update, saved as PNG files in a
// folder: 1-device-found, 2-file-selected, 3-erasing, 4-programming,
// 5-verifying, 6-done. Each is also told on standard error with the labels
// a person would have read at that moment.
//
// The three operation phases are recognised by the Operation label. A phase
// picture is taken once its progress shows kPhaseShotPercent or more, or at
// the last look before the phase ends when it ends sooner, so the bar shows
// the phase under way rather than its first instant.
#pragma once

#include <QPixmap>
#include <QString>

#include <optional>
#include <string>

class UpdateDialog;

namespace kivo::update_sim {

class PhaseScreenshots {
public:
    static constexpr int kPhaseShotPercent = 40;

    // The folder must exist.
    PhaseScreenshots(std::string folder, UpdateDialog& dialog);

    void deviceFound() { saveNow("1-device-found.png"); }
    void fileSelected() { saveNow("2-file-selected.png"); }
    // Call after every tick or look at the dialog while the update runs.
    void look();
    // The update has ended: saves a phase picture still held, then "done".
    void done();

private:
    // Takes the picture now and keeps it until savePending.
    void hold(const char* name);
    void saveNow(const char* name);
    void savePending();

    std::string m_folder;
    UpdateDialog& m_dialog;
    const char* m_phase = nullptr; // file name of the phase seen last
    bool m_phaseSaved = false;
    std::optional<QPixmap> m_pending;
    const char* m_pendingName = nullptr;
    std::string m_pendingNote;
};

} // namespace kivo::update_sim

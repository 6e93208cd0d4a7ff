// The one dialog of the program. It owns every piece of the program's state;
// each event has one handler. The handlers live beside the subsystem they
// belong to:
//   dialog/    construction, OnInit, PushData, SetStatus, layout, icons, boxes
//   device/    RefreshDevices, OnDeviceChange, CheckDevice, GuidToText
//   firmware/  OnBrowse, OnFileSelected
//   update/    OnUpdate, StartUpgrade, OnTimerTick, StartVerify,
//              CompareImages: they drive the update sequence (sequence/)
//              and turn its events into texts, labels and boxes
//
// Texts are single-byte strings: the program's own texts in Windows-1250,
// file names in the platform's bytes.
#pragma once

#include "dfulib/dfu_types.h"
#include "platform/dialog_services.h"
#include "sequence/update_sequence.h"
#include "update/failure_text.h"

#include <QDialog>
#include <QIcon>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QCheckBox;
class QTimer;

// Braced upper-case text of a GUID, always 38 characters.
std::string GuidToText(const Guid& guid);

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    // Control numbers of the dialog template.
    enum ControlId : int {
        IDC_EXIT = 2,
        IDC_BROWSE = 1000,
        IDC_DEVICE_DESCRIPTION = 1003,
        IDC_UPDATE = 1005,
        IDC_STATUS = 1006,
        IDC_PROGRESS = 1007,
        IDC_OPERATION = 1008,
        IDC_DEVICE_ICON = 1009,
        IDC_DEVICE = 1010,
        IDC_FILE_LIST = 1011,
        IDC_FILE_NAME = 1012,
        IDC_VERIFY = 1013,
    };

    // Uses the system's services unless others are given (tests, the driver).
    explicit UpdateDialog(kivo::platform::DialogServices services = {});
    ~UpdateDialog() override;

    bool OnInit();
    void PushData();
    void SetStatus(const std::string& text);
    // Ends the modal run with the cancel result once control is back in the
    // event loop; returns at once, and a further call changes nothing.
    void CancelDialog();

    // Handlers, as the event routing calls them.
    void OnPaint();
    QIcon OnQueryDragIcon() const;
    void OnBrowse();
    void OnTimerTick(int timerId);
    void OnUpdate();
    void OnFileSelected();
    void OnVerifyToggled();
    bool OnDeviceChange(std::uint32_t eventCode, const kivo::platform::DeviceChangeHeader* header);

    void RefreshDevices();
    void CheckDevice();
    // Starts the update sequence (or tells why it cannot start).
    void StartUpgrade();
    // The read-back's start as the sequence reports it after programming:
    // PhaseStarted(ReadBack) shows the Verify label; a read-back that could
    // not start (Failed in ReadBack before the device was asked) is told.
    void StartVerify(const kivo::sequence::Event& event);
    // The read-back's comparison with the file, told in boxes.
    void CompareImages(const kivo::sequence::Comparison& comparison);

    // A modal box with the application title, the text and one OK button.
    // Ticks and notices still reach the dialog while it is open; a box they
    // raise with the text of a box that is already open is not shown, so a
    // lasting condition cannot stack a new box on every tick.
    void MessageBox(const std::string& text);

    // Reports a failed operation with one box through MessageBox and one
    // line in the log (kivo.update).
    void ReportOperationFailure(kivo::sequence::Phase phase, const kivo::dfu::Failure& failure);

    // Queries for observers (tests, the scripted driver, benchmarks); the
    // dialog keeps ownership of what they name.
    bool isOperationRunning() const { return m_operation.running(); }
    // The running operation's number (dfu::Operation::id), 0 when none runs;
    // its status and the image it works on (0 when none), for peeks only.
    std::uint64_t runningOperation() const { return m_operation.operationId(); }
    std::optional<kivo::dfu::OperationStatus> operationStatus() const { return m_operation.operationStatus(); }
    ImageHandle operationImage() const { return m_operation.runningImage(); }
    kivo::sequence::Phase operationPhase() const { return m_operation.phase(); }
    // The image held beside the running operation (the programming image
    // while erasing, the reference while reading back), 0 when none.
    ImageHandle sourceImage() const { return m_operation.keptImage(); }
    const std::string& deviceName() const { return m_deviceName; }
    const std::string& devicePath() const { return m_devicePath; }
    const std::string& deviceDescription() const { return m_deviceDescription; }
    // Whether discovery last found a DFU-mode device to update (kept as a
    // state, not read back from the display text).
    bool devicePresent() const { return m_devicePresent; }
    const std::string& filePath() const { return m_filePath; }
    const std::string& folder() const { return m_folder; }
    // The text of the status field, as SetStatus last set it.
    const std::string& statusText() const { return m_status; }
    bool verifyEnabled() const { return m_verify != 0; }
    const QIcon& deviceIcon() const { return m_iconDevice; }
    const QIcon& noDeviceIcon() const { return m_iconNoDevice; }
    // Widgets by control number, for observers: control(id) cast.
    QLabel* operationLabel() const { return m_operationLabel; }
    QLabel* deviceLabel() const { return m_deviceLabel; }
    QLabel* fileLabel() const { return m_fileLabel; }
    QListWidget* fileList() const { return m_fileList; }
    QProgressBar* progressBar() const { return m_progress; }

    // The attached device as the last device check saw it, for log lines.
    kivo::update::DeviceIdentity DeviceIdentity() const;

    // The control with the given number (nullptr when there is none).
    QWidget* control(int id) const;

    // The text the dialog's message boxes carry as their caption: the
    // program file's name without its extension.
    std::string ApplicationTitle() const;

    // Where the minimised icon is drawn: ((w - iconW + 1) / 2, (h - iconH + 1) / 2),
    // truncating toward zero.
    static QPoint centredIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

protected:
    // Exit, Escape and the close box: CancelDialog, after asking when an
    // operation runs. Enter with no push button focused: accept, likewise.
    void accept() override;
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // State, in declared order; only the dialog's handlers write it.
    std::uint8_t m_deviceDescriptor[18] = {};
    std::string m_devicePath;
    std::string m_filePath;
    std::string m_folder;
    QProgressBar* m_progress = nullptr;
    std::string m_deviceDescription;
    std::string m_status;
    std::int32_t m_verify = 0;
    QIcon m_appIcon;
    // The running update: its operation and the images it holds (the
    // programming image and the read-back reference), each released once.
    kivo::sequence::UpdateSequence m_operation;
    std::string m_deviceName;
    QIcon m_iconDevice;
    QIcon m_iconNoDevice;
    QLabel* m_iconCtrl = nullptr;
    QLabel* m_operationLabel = nullptr;
    QLabel* m_deviceLabel = nullptr;
    QLabel* m_fileLabel = nullptr;
    QListWidget* m_fileList = nullptr;
    MappingHandle m_mapping = 0;
    std::uint8_t m_dfuDescriptor[9] = {};
    std::uint32_t m_alternateCount = 0;

    // After a start that did not happen: nothing runs, so the Operation label
    // and the progress bar go back to idle; the status field gets the launch
    // error and the user a box with it, followed by `detail` (may be empty).
    void ReportLaunchRefused(const std::string& detail);

    // One event of the update sequence, turned into the progress bar, the
    // Operation label and the boxes.
    void OnSequenceEvent(const kivo::sequence::Event& event);

    // Stops the running operation and releases the images held for it.
    // Does nothing when none runs.
    void StopRunningOperation();

    // Asked on a removal notice: true when an operation runs and its device
    // is still listed (or the list cannot be had), so the notice was about
    // another device and the update must go on undisturbed: stopping it
    // would leave the device half written.
    bool UpdateOutlivesRemoval();

    // Ends the modal run once control is back in the dialog's own event loop.
    void FinishEnding();

    void BuildLayout();
    void ShowDeviceIcon(const QIcon& icon);
    // The device check refused the device: the reason goes to the Device
    // label, Browse is disabled, and the log gets one line for each new
    // reason (not one per tick).
    void ShowRefusal(const std::string& reason, const kivo::update::DeviceIdentity& device);
    // A later refusal is logged again (the device passed, or went away).
    void ForgetRefusal();

    // Asks before the dialog ends while an operation runs; true to go on
    // (the operation has then been stopped).
    bool ConfirmLeaving();

    kivo::platform::DialogServices m_services;
    // Set by discovery together with m_deviceDescription: true when a device
    // gave its description, false when it is "No device" (or none came yet).
    bool m_devicePresent = false;
    bool m_initialised = false;
    bool m_ending = false;
    bool m_endQueued = false; // FinishEnding's reject is waiting in the event queue
    bool m_ended = false;     // that reject has run
    // Re-entry guard: the texts of the boxes open now, outermost first.
    std::vector<std::string> m_openBoxTexts;
    // While the leave-during-an-update question is open: the boxes raised
    // meanwhile, shown once it is answered.
    bool m_askingToLeave = false;
    std::vector<std::string> m_heldBoxTexts;
    // The permission problem has been told to the user once for this path.
    std::string m_permissionToldFor;
    // The refusal last logged; empty when the last check passed.
    std::string m_loggedRefusal;
    // The serial number string of the device that last passed the check.
    std::string m_deviceSerial;

    QTimer* m_timer = nullptr;
    QPushButton* m_exitButton = nullptr;
    QPushButton* m_browseButton = nullptr;
    QPushButton* m_updateButton = nullptr;
    QLineEdit* m_descriptionEdit = nullptr;
    QLineEdit* m_statusEdit = nullptr;
    QCheckBox* m_verifyBox = nullptr;
};

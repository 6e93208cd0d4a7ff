// The real implementations of the dialog's services (dialog_services.h):
//
// - the DFU interface list comes from the USB transport installed with
//   DFU_UseTransport (dfulib/dfu_backend.h), asked afresh on every call;
// - its arrival and removal events are posted to the dialog's thread as
//   device-change notices: an arrival as kDeviceArrival, with the header's
//   device type kDeviceTypeInterface when the device offers a DFU interface
//   and 0 otherwise; a removal of any device as kDeviceRemoveComplete;
// - the folder chooser is Qt's folder dialog, the folder search a listing
//   of the folder matched with matchesNamePattern (files and sub-folders,
//   hidden ones included, in no particular order);
// - message boxes are Qt message boxes modal to the running dialog.
//
// Make them on the dialog's thread, after the QApplication exists: notices
// are delivered on the thread that made the services.
#pragma once

#include "platform/dialog_services.h"
#include "usb/transport.h"

#include <memory>

namespace kivo::platform {

// Notices follow the transport installed at the time the handler is set;
// with no transport installed the list is unavailable and no notice comes.
class TransportDeviceInterfaces : public DeviceInterfaces {
public:
    TransportDeviceInterfaces();
    ~TransportDeviceInterfaces() override;

    std::optional<std::vector<InterfaceEntry>> present() override;
    void setNoticeHandler(NoticeHandler handler) override;

    // One interface of the transport as the dialog sees it: a path longer
    // than 259 characters or an empty one cannot be read (detailFails).
    static InterfaceEntry toEntry(const usb::DfuInterfaceInfo& info);

private:
    struct Relay;
    std::shared_ptr<Relay> m_relay;
    std::shared_ptr<usb::Transport> m_noticeSource;
    NoticeHandler m_handler;
};

class QtFolderChooser : public FolderChooser {
public:
    std::optional<std::string> chooseFolder(const std::string& title) override;
};

class QtFolderSearch : public FolderSearch {
public:
    std::vector<std::string> find(const std::string& pattern) override;
};

// Boxes carry the given caption; texts are decoded with textForDisplay and
// shown as plain text (never as markup). A question defaults to "No".
class QtMessageBoxes : public MessageBoxes {
public:
    void show(const std::string& caption, const std::string& text) override;
    bool askYesNo(const std::string& caption, const std::string& text) override;
};

DialogServices makeSystemServices();

} // namespace kivo::platform

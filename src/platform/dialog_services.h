// What the dialog asks of the operating system, behind small interfaces so
// that tests and the scripted driver can stand in for each piece. The real
// implementations (system_services.h) use Qt and the installed USB transport;
// the dialog never knows which it has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// Event codes and device type of device-change notices.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;        // a device has arrived
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004; // a device has been removed
inline constexpr std::uint32_t kDeviceTypeInterface = 5;       // header device type: a device interface

// The header of a device-change notice: size, device type, reserved.
struct DeviceChangeHeader {
    std::uint32_t size = sizeof(DeviceChangeHeader);
    std::uint32_t deviceType = 0;
    std::uint32_t reserved = 0;
};

// One present DFU-class interface.
struct InterfaceEntry {
    std::string path;                       // as the system delivers it (lower-case GUID part)
    bool detailFails = false;               // the path cannot be read for this interface
    std::optional<std::string> description; // nullopt: the description cannot be read
    // false for a run-time interface (protocol 1): a device still running its
    // application. Only DFU-mode interfaces are devices the program updates.
    bool dfuMode = true;
};

// The list of present DFU-class interfaces, and device-change notices.
class DeviceInterfaces {
public:
    virtual ~DeviceInterfaces() = default;
    // The DFU-class interfaces present now (DFU-mode and run-time ones), in
    // a stable order; nullopt when the list cannot be had at all.
    virtual std::optional<std::vector<InterfaceEntry>> present() = 0;
    // Notices are delivered to `handler` on the dialog's thread.
    using NoticeHandler = std::function<void(std::uint32_t eventCode, const DeviceChangeHeader* header)>;
    virtual void setNoticeHandler(NoticeHandler handler) = 0;
};

// The modal choice of one file-system folder.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The chosen folder's path, or nullopt when the user cancels.
    virtual std::optional<std::string> chooseFolder(const std::string& title) = 0;
};

// Lists a folder's entries (files and sub-folders) by a pattern whose last
// component may hold '*' (any run of characters); letter case is ignored.
class FolderSearch {
public:
    virtual ~FolderSearch() = default;
    // Bare entry names, no folder part; empty when nothing matches.
    virtual std::vector<std::string> find(const std::string& pattern) = 0;
};

// Modal message boxes: one OK button and no icon, or a yes/no question.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void show(const std::string& caption, const std::string& text) = 0;
    virtual bool askYesNo(const std::string& caption, const std::string& text) = 0;
};

struct DialogServices {
    std::shared_ptr<DeviceInterfaces> devices;
    std::shared_ptr<FolderChooser> folderChooser;
    std::shared_ptr<FolderSearch> folderSearch;
    std::shared_ptr<MessageBoxes> messageBoxes;
};

} // namespace kivo::platform

// Scripted stand-ins for the dialog's services, for tests and the scripted
// driver. Each one does exactly what the test tells it and records what the
// dialog asked, so a test can drive every path without a display, a person
// or a USB device.
//
// Typical use:
//
//   auto devices = std::make_shared<ScriptedDeviceInterfaces>();
//   auto boxes = std::make_shared<ScriptedMessageBoxes>();
//   UpdateDialog dialog(scriptedServices(devices, boxes));
//   devices->setPresent({{{"usb-1-1:1.0#{3fe8...}", false, "Board"}}});
//   dialog.OnInit();
//   devices->notify(kDeviceRemoveComplete);
//   EXPECT_EQ(boxes->texts(), ...);
//
// Everything runs on the caller's thread; nothing here is thread-safe.
#pragma once

#include "platform/dialog_services.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// The interface list is whatever the test set last; notices are delivered
// only when the test calls notify(), synchronously, to the handler the
// dialog registered.
class ScriptedDeviceInterfaces : public DeviceInterfaces {
public:
    // What present() returns from now on; nullopt: the list cannot be had.
    // Starts as an empty list (no device attached).
    void setPresent(std::optional<std::vector<InterfaceEntry>> entries);

    // Delivers one notice to the registered handler, with a header that
    // carries `deviceType`. Does nothing when no handler is registered.
    void notify(std::uint32_t eventCode, std::uint32_t deviceType = 0);
    // Delivers a notice without a header (the handler gets nullptr).
    void notifyWithoutHeader(std::uint32_t eventCode);

    bool hasNoticeHandler() const { return static_cast<bool>(m_handler); }
    // How many times present() has been asked since construction.
    int presentCalls() const { return m_presentCalls; }

    std::optional<std::vector<InterfaceEntry>> present() override;
    void setNoticeHandler(NoticeHandler handler) override;

private:
    std::optional<std::vector<InterfaceEntry>> m_entries = std::vector<InterfaceEntry>{};
    NoticeHandler m_handler;
    int m_presentCalls = 0;
};

// Answers every question with the path (or the cancel) set last, and
// records the titles it was asked with. Starts by cancelling.
class ScriptedFolderChooser : public FolderChooser {
public:
    void setAnswer(std::optional<std::string> folder) { m_answer = std::move(folder); }
    const std::vector<std::string>& titles() const { return m_titles; }

    std::optional<std::string> chooseFolder(const std::string& title) override;

private:
    std::optional<std::string> m_answer;
    std::vector<std::string> m_titles;
};

// A folder search over folders the test fills in: each folder holds a list
// of entry names. A pattern is split at its last '/' into the folder and the
// name pattern, which is matched as the real search does (matchesNamePattern:
// '*' any run, letter case ignored). Entries come back in the order given.
class ScriptedFolderSearch : public FolderSearch {
public:
    void setFolder(const std::string& folder, std::vector<std::string> entries);
    // Every pattern asked for, in order.
    const std::vector<std::string>& patterns() const { return m_patterns; }

    std::vector<std::string> find(const std::string& pattern) override;

private:
    std::map<std::string, std::vector<std::string>> m_folders;
    std::vector<std::string> m_patterns;
};

// Records every box in the order raised and closes it at once, as if the
// user pressed OK (or gave the scripted answer to a question).
class ScriptedMessageBoxes : public MessageBoxes {
public:
    struct Box {
        std::string caption;
        std::string text;
        bool question = false; // raised with askYesNo
    };

    // Runs while a box is "open", before it closes: a test can deliver ticks
    // or notices here to see what the dialog does while a modal box waits.
    void setWhileOpen(std::function<void(const Box&)> action) { m_whileOpen = std::move(action); }
    // The answer askYesNo gives; starts as true (yes).
    void setAnswer(bool yes) { m_answer = yes; }

    const std::vector<Box>& boxes() const { return m_boxes; }
    // The texts of the boxes in order (questions included).
    std::vector<std::string> texts() const;
    void clear() { m_boxes.clear(); }

    void show(const std::string& caption, const std::string& text) override;
    bool askYesNo(const std::string& caption, const std::string& text) override;

private:
    void open(Box box);

    std::vector<Box> m_boxes;
    std::function<void(const Box&)> m_whileOpen;
    bool m_answer = true;
};

// A full set of services from the given doubles; missing ones are made
// fresh (empty interface list, cancelling chooser, empty folders).
DialogServices scriptedServices(std::shared_ptr<ScriptedDeviceInterfaces> devices = nullptr,
                                std::shared_ptr<ScriptedMessageBoxes> boxes = nullptr,
                                std::shared_ptr<ScriptedFolderChooser> chooser = nullptr,
                                std::shared_ptr<ScriptedFolderSearch> search = nullptr);

} // namespace kivo::platform

/*
 * Plays the operating system's part from prepared answers: each request is counted or recorded,
 * then answered from what was set beforehand. Notices and box actions run inside the call that
 * triggers them, so a handler can call back into these objects before that call returns.
 */
#include "platform/scripted_services.h"

#include "platform/name_pattern.h"

#include <utility>

namespace kivo::platform {

void ScriptedDeviceInterfaces::setPresent(std::optional<std::vector<InterfaceEntry>> entries)
{
    m_entries = std::move(entries);
}

void ScriptedDeviceInterfaces::notify(std::uint32_t eventCode, std::uint32_t deviceType)
{
    if (!m_handler)
        return;
    // The header lives on this stack frame, so the handler may use the pointer only during the
    // call.
    DeviceChangeHeader header;
    header.deviceType = deviceType;
    m_handler(eventCode, &header);
}

void ScriptedDeviceInterfaces::notifyWithoutHeader(std::uint32_t eventCode)
{
    if (m_handler)
        m_handler(eventCode, nullptr);
}

std::optional<std::vector<InterfaceEntry>> ScriptedDeviceInterfaces::present()
{
    // Counted even when the answer is nullopt.
    ++m_presentCalls;
    return m_entries;
}

// Replaces the former handler; an empty one turns notices off.
void ScriptedDeviceInterfaces::setNoticeHandler(NoticeHandler handler)
{
    m_handler = std::move(handler);
}

std::optional<std::string> ScriptedFolderChooser::chooseFolder(const std::string& title)
{
    m_titles.push_back(title);
    return m_answer;
}

// Replaces the folder's whole list. The key must be written without its final '/', since find()
// cuts that off.
void ScriptedFolderSearch::setFolder(const std::string& folder, std::vector<std::string> entries)
{
    m_folders[folder] = std::move(entries);
}

std::vector<std::string> ScriptedFolderSearch::find(const std::string& pattern)
{
    m_patterns.push_back(pattern);
    // "fw/a*.bin" looks in "fw" for "a*.bin". A pattern without '/' looks in the folder stored
    // under the empty name.
    const auto slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash);
    const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    std::vector<std::string> found;
    const auto it = m_folders.find(folder);
    // An unknown folder gives the same empty result as one without matches; the pattern has been
    // recorded either way.
    if (it == m_folders.end())
        return found;
    for (const auto& entry : it->second)
        if (matchesNamePattern(namePattern, entry))
            found.push_back(entry);
    return found;
}

std::vector<std::string> ScriptedMessageBoxes::texts() const
{
    std::vector<std::string> result;
    result.reserve(m_boxes.size());
    for (const auto& box : m_boxes)
        result.push_back(box.text);
    return result;
}

void ScriptedMessageBoxes::open(Box box)
{
    // Recorded before the action runs, so the action finds this box in boxes() and nested boxes
    // follow it in order.
    m_boxes.push_back(box);
    if (m_whileOpen)
        m_whileOpen(box); // `box` is a copy: the action may raise further boxes
}

void ScriptedMessageBoxes::show(const std::string& caption, const std::string& text)
{
    open({caption, text, false});
}

bool ScriptedMessageBoxes::askYesNo(const std::string& caption, const std::string& text)
{
    open({caption, text, true});
    // Read after the action has run, so setAnswer() called while the box is open still decides
    // this question.
    return m_answer;
}

// A caller that wants to script or inspect a double passes it in and keeps its own pointer; those
// made here can be reached only through the result.
DialogServices scriptedServices(std::shared_ptr<ScriptedDeviceInterfaces> devices,
                                std::shared_ptr<ScriptedMessageBoxes> boxes,
                                std::shared_ptr<ScriptedFolderChooser> chooser,
                                std::shared_ptr<ScriptedFolderSearch> search)
{
    DialogServices services;
    services.devices = devices ? std::move(devices) : std::make_shared<ScriptedDeviceInterfaces>();
    services.messageBoxes = boxes ? std::move(boxes) : std::make_shared<ScriptedMessageBoxes>();
    services.folderChooser = chooser ? std::move(chooser) : std::make_shared<ScriptedFolderChooser>();
    services.folderSearch = search ? std::move(search) : std::make_shared<ScriptedFolderSearch>();
    return services;
}

} // namespace kivo::platform

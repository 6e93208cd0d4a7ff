// Interface paths: the text that names one DFU-class interface of one
// attached device, as the enumeration delivers it and the device library
// opens it.
//
//   usb-<bus>-<port>[.<port>...]:<configuration>.<interface>#{<guid>}
//
// e.g. "usb-1-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}". The GUID is the
// DFU-mode interface class for protocol 0x02 and the run-time class for 0x01,
// in lower case as the enumeration delivers it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::usb {

inline constexpr const char* kDfuModeGuidText = "{3fe809ab-fb91-4cb5-a643-69670d52366e}";
inline constexpr const char* kRunTimeGuidText = "{cb979912-5029-420a-aeb1-34fc0a7d5726}";

// An interface path as a value: the text as it was given, compared with ASCII
// letter case ignored. The dialog keeps paths in upper case and the
// enumeration delivers them in lower case, so every comparison of two paths
// goes through this type. The ordering follows the same rule (paths that are
// equal here are equivalent in it), so it keys a std::map. Any text is
// accepted; whether it names an interface is parseInterfacePath's question.
class InterfacePath {
public:
    InterfacePath() = default;
    explicit InterfacePath(std::string text) : m_text(std::move(text)) {}

    // The text as given, letter case kept.
    const std::string& text() const { return m_text; }
    // The text with its ASCII letters in upper case, as the dialog keeps paths.
    std::string upperText() const;

    friend bool operator==(const InterfacePath& a, const InterfacePath& b);
    friend std::weak_ordering operator<=>(const InterfacePath& a, const InterfacePath& b);

private:
    std::string m_text;
};

struct InterfaceLocation {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports; // port chain from the root hub
    std::uint8_t configuration = 1;
    std::uint8_t interfaceNumber = 0;
    bool dfuMode = true;
};

std::string makeInterfacePath(const InterfaceLocation& location);

// Parses a path made by makeInterfacePath; letter case is ignored (the dialog
// keeps paths in upper case). nullopt for anything else.
std::optional<InterfaceLocation> parseInterfacePath(const std::string& path);

} // namespace kivo::usb

/*
 * Builds, parses and compares the text that names a DFU-class interface. Comparison folds ASCII
 * case character by character and leaves the stored text alone; parsing folds the whole text
 * first, then walks it with one position that must end exactly on the '#'. With one to seven
 * ports, parsing gives back the fields the path was built from.
 */
#include "usb/interface_path.h"

#include <algorithm>
#include <charconv>

namespace kivo::usb {

namespace {

// Letter case is folded for ASCII letters only, whatever the locale: paths
// are ASCII, and no other byte has a case here.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
    return text;
}

} // namespace

std::string InterfacePath::upperText() const
{
    std::string text = m_text;
    std::transform(text.begin(), text.end(), text.begin(), upperAscii);
    return text;
}

bool operator==(const InterfacePath& a, const InterfacePath& b)
{
    return a.m_text.size() == b.m_text.size() &&
           std::equal(a.m_text.begin(), a.m_text.end(), b.m_text.begin(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::weak_ordering operator<=>(const InterfacePath& a, const InterfacePath& b)
{
    // Bytes compare as unsigned, as std::string's own ordering does.
    const auto folded = [](char c) { return static_cast<unsigned char>(lowerAscii(c)); };
    // Folding to lower case puts '_' (0x5F) before the letters; upper case would put it after
    // them.
    return std::lexicographical_compare_three_way(a.m_text.begin(), a.m_text.end(), b.m_text.begin(), b.m_text.end(),
                                                  [&](char x, char y) { return folded(x) <=> folded(y); });
}

std::string makeInterfacePath(const InterfaceLocation& location)
{
    std::string path = "usb-" + std::to_string(location.bus) + "-";
    for (std::size_t i = 0; i < location.ports.size(); ++i) {
        if (i > 0)
            path += '.';
        // The port is promoted to int here, so 4 is written as the digit 4, not as the character
        // with code 4.
        path += std::to_string(location.ports[i]);
    }
    path += ":" + std::to_string(location.configuration) + "." + std::to_string(location.interfaceNumber);
    path += "#";
    path += location.dfuMode ? kDfuModeGuidText : kRunTimeGuidText;
    return path;
}

namespace {

// Reads a decimal number of at most 255 from text[pos..], advancing pos.
bool readByte(const std::string& text, std::size_t& pos, std::uint8_t& out)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    // "300" is read whole and then refused by its value. pos and out change only on success.
    if (ec != std::errc() || end == text.data() + pos || value > 255)
        return false;
    pos = static_cast<std::size_t>(end - text.data());
    out = static_cast<std::uint8_t>(value);
    return true;
}

} // namespace

std::optional<InterfaceLocation> parseInterfacePath(const std::string& path)
{
    // The GUID constants are lower case, so the text must be too before they are compared.
    const std::string text = lower(path);
    InterfaceLocation location;
    const auto hash = text.find('#');
    if (text.rfind("usb-", 0) != 0 || hash == std::string::npos)
        return std::nullopt;
    const std::string guid = text.substr(hash + 1);
    if (guid == kDfuModeGuidText)
        location.dfuMode = true;
    else if (guid == kRunTimeGuidText)
        location.dfuMode = false;
    else
        return std::nullopt;

    // Starts behind "usb-". In "usb-1-1.4:1.0#..." pos is 5 after the bus, 9 after the ports, 11
    // after the configuration and 13, the place of '#', after the interface number.
    std::size_t pos = 4;
    if (!readByte(text, pos, location.bus) || pos >= hash || text[pos] != '-')
        return std::nullopt;
    ++pos;
    for (;;) {
        std::uint8_t port = 0;
        // Checked before the push: seven ports pass, an eighth ends the parse.
        if (!readByte(text, pos, port) || location.ports.size() >= 7)
            return std::nullopt;
        location.ports.push_back(port);
        if (pos < hash && text[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    if (pos >= hash || text[pos] != ':')
        return std::nullopt;
    ++pos;
    if (!readByte(text, pos, location.configuration) || pos >= hash || text[pos] != '.')
        return std::nullopt;
    ++pos;
    // Anything left between the interface number and the '#' makes the path invalid.
    if (!readByte(text, pos, location.interfaceNumber) || pos != hash)
        return std::nullopt;
    return location;
}

} // namespace kivo::usb

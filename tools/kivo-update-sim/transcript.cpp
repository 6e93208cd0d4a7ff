#include "transcript.h"

#include "platform/display_text.h"

namespace kivo::update_sim {

namespace {

std::string escapeControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string lineForBoxText(const std::string& bytes)
{
    // Escaped before decoding: the decoder drops carriage returns. Escaping
    // only replaces ASCII bytes, so the text stays valid UTF-8 if it was.
    return platform::textForDisplay(escapeControls(bytes)).toStdString();
}

std::string lineForLabel(const QString& text)
{
    return escapeControls(text.toStdString());
}

void PrintingMessageBoxes::show(const std::string&, const std::string& text)
{
    std::fprintf(m_out, "BOX %s\n", lineForBoxText(text).c_str());
    std::fflush(m_out);
}

bool PrintingMessageBoxes::askYesNo(const std::string& caption, const std::string& text)
{
    show(caption, text);
    return true;
}

} // namespace kivo::update_sim

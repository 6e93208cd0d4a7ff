// What the driver prints on standard output: one line per message box and
// the final state. Every text goes on one line: line feed and carriage
// return are written as the two characters \n and \r, any other control
// byte as \xNN. Texts are printed as UTF-8.
#pragma once

#include "platform/dialog_services.h"

#include <QString>

#include <cstdio>
#include <string>

namespace kivo::update_sim {

// A dialog text (Windows-1250 or UTF-8 bytes) as one printable UTF-8 line.
std::string lineForBoxText(const std::string& bytes);
// A label's text as one printable UTF-8 line.
std::string lineForLabel(const QString& text);

// Answers every box with OK (and every question with yes) at once, after
// printing "BOX <text>" and flushing, so the line is out even if the run
// stops later.
class PrintingMessageBoxes : public platform::MessageBoxes {
public:
    explicit PrintingMessageBoxes(std::FILE* out) : m_out(out) {}

    void show(const std::string& caption, const std::string& text) override;
    bool askYesNo(const std::string& caption, const std::string& text) override;

private:
    std::FILE* m_out;
};

} // namespace kivo::update_sim

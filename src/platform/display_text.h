// How the program's byte texts reach the screen.
//
// The dialog keeps texts as bytes: its own texts in the Windows-1250 code
// page (one status text holds the byte 0xB9), file names and device texts in
// UTF-8 as the platform and the USB layer deliver them. A text that is valid
// UTF-8 is shown as UTF-8; any other is decoded as Windows-1250. (Windows-1250
// text outside ASCII is practically never valid UTF-8, so the two cannot be
// confused in practice.) Carriage returns are dropped: the program's two-line
// texts separate their lines with "\n\r".
#pragma once

#include <QString>

#include <string>

namespace kivo::platform {

QString textForDisplay(const std::string& bytes);

// Windows-1250 only; bytes the code page leaves undefined become U+FFFD.
QString decodeWindows1250(const std::string& bytes);

} // namespace kivo::platform

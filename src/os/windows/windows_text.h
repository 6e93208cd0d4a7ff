// What the Windows side shares: UTF-8 names turned into the UTF-16 the
// wide-character calls take, and the system's errors into errno values.
#pragma once

#include <optional>
#include <string>

#include <windows.h>

namespace kivo::os::windows {

// UTF-16 of UTF-8 text; nullopt (errno EINVAL) for bytes that are no UTF-8.
std::optional<std::wstring> wideOf(const std::string& text);
// UTF-8 of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string utf8Of(const std::wstring& text);

// The nearest errno value to a system error (EIO when none is near).
int errnoOf(DWORD error);
// Sets errno from GetLastError(); for the `return failed()` of a call.
void setErrnoFromLastError();

} // namespace kivo::os::windows

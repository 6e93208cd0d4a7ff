/*
 * Converts names between UTF-8 and UTF-16 and maps Win32 errors to errno values. Both conversions
 * call the system twice, first to learn the length and then to fill a string of that size.
 */
#include "windows_text.h"

#include <cerrno>
#include <climits>

namespace kivo::os::windows {

std::optional<std::wstring> wideOf(const std::string& text)
{
    // The system call treats a length of 0 as an error, so empty text is answered here and stays
    // valid.
    if (text.empty())
        return std::wstring();
    if (text.size() > INT_MAX) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    const int length = static_cast<int>(text.size());
    // The explicit length means no terminator is counted: the two bytes of "é" give 1. The flag
    // makes malformed bytes fail instead of being replaced.
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    return wide;
}

// Unlike wideOf(), this has no error result: text that is too long or cannot be converted comes
// back empty, with errno untouched.
std::string utf8Of(const std::wstring& text)
{
    if (text.empty() || text.size() > INT_MAX)
        return std::string();
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file held open or locked by another program is reported like missing rights.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANNOT_MAKE: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
    }
}

// Call it straight after the failed call; another Win32 call in between may change the last error.
void setErrnoFromLastError()
{
    errno = errnoOf(::GetLastError());
}

} // namespace kivo::os::windows

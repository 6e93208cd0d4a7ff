/*
 * Appends records through C runtime descriptors laid over Win32 handles. Opening creates the
 * handle and wraps it, writing goes through the runtime, and syncing fetches the handle back.
 * Win32 failures are translated to errno so callers can treat them as on POSIX.
 */
#include "os/append_file.h"

#include "windows_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <io.h>

namespace kivo::os {

int openForAppending(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return -1;
    // A handle that may only append writes at the end of the file whatever
    // its position, as O_APPEND does; not inherited (no SECURITY_ATTRIBUTES
    // says otherwise).
    const HANDLE handle = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Must come before the attribute query, which can overwrite the last error.
        windows::setErrnoFromLastError();
        // As open() says it: a folder is in the way, not a lack of rights.
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        // Opening a folder this way is reported as access denied, so only that error is looked at
        // again.
        if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        return -1;
    }
    // On success the descriptor owns the handle and closing it closes both; on failure the handle
    // must still be closed here.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return descriptor;
}

bool appendAll(int descriptor, const void* data, std::size_t size)
{
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // _write returns an int, so larger requests are split: 3,000,000,000 bytes go as
        // 2,147,483,647 and then 852,516,353.
        const auto count = static_cast<unsigned>(size < INT_MAX ? size : INT_MAX);
        const int written = _write(descriptor, next, count);
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool syncToDisk(int descriptor)
{
    // The handle is only borrowed from the descriptor and must not be closed here.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    if (!::FlushFileBuffers(handle)) {
        windows::setErrnoFromLastError();
        return false;
    }
    return true;
}

std::string hostName()
{
    // The first call fails on purpose and reports the size needed, terminator included; the second
    // sets size to the length without it.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0)
        return std::string();
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
        return std::string();
    name.resize(size); // without the terminator
    return windows::utf8Of(name);
}

std::string utcTimestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // Rounding down keeps the remainder between 0 and 999 ms, so it fits three digits: 4.1239 s
    // gives 4 and 123.
    const auto whole = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - whole).count();
    const std::time_t time = system_clock::to_time_t(whole);
    std::tm date{};
    // The arguments are in the opposite order to gmtime_r, and 0 means success.
    if (gmtime_s(&date, &time) != 0)
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace kivo::os

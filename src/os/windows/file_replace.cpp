/*
 * Wraps the Win32 calls for replacing a file: make a new file under an unused name, write it,
 * flush it, then move it over the target. UTF-8 names pass through wideOf() first, and a name that
 * cannot be converted ends the call before the system is asked. The file calls report failure as
 * false or -1 with the reason in errno, translated from GetLastError() where Win32 gave it. Opened
 * files leave as C runtime descriptors, which own their Win32 handle from then on.
 */
#include "os/file_replace.h"

#include "windows_text.h"

#include <cerrno>
#include <climits>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

namespace kivo::os {

// The size check keeps the cast to ULONG from cutting a length short and leaving part of the
// buffer unfilled. Failure is told by the result alone; errno is not set here.
bool randomBytes(std::span<unsigned char> bytes)
{
    if (bytes.size() > ULONG_MAX)
        return false;
    return BCRYPT_SUCCESS(
        ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

int createNewFile(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return -1;
    // CREATE_NEW fails on any existing name, a symlink's included; the
    // handle is not inherited (no SECURITY_ATTRIBUTES says otherwise).
    const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::setErrnoFromLastError();
        return -1;
    }
    // The descriptor takes over the handle, so closing the descriptor closes both. Binary mode
    // keeps "\n" from being written as "\r\n".
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // Without a descriptor the handle is still ours to close. The empty file goes too, or a second
    // try with the same name would fail with EEXIST.
    if (descriptor < 0) {
        ::CloseHandle(handle);
        ::DeleteFileW(wide->c_str());
        errno = EMFILE;
    }
    return descriptor;
}

// Opens without truncating: writing starts at offset 0, and a text shorter than the old one leaves
// the old tail in place.
int openInPlaceForWriting(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return -1;
    const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::setErrnoFromLastError();
        return -1;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // Only the handle is closed; the file was there before this call and must stay.
    if (descriptor < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return descriptor;
}

// Looks at the read-only attribute alone, so true does not promise that opening for writing will
// succeed.
bool mayWrite(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        windows::setErrnoFromLastError();
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::ptrdiff_t writeSome(int descriptor, const void* data, std::size_t size)
{
    // _write() returns an int, so one call takes at most INT_MAX bytes. Of 3,221,225,472 bytes the
    // first call asks for 2,147,483,647; the caller goes on from the count returned.
    const auto count = static_cast<unsigned>(size < INT_MAX ? size : INT_MAX);
    return _write(descriptor, data, count);
}

bool syncFile(int descriptor)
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

bool replaceFile(const std::string& from, const std::string& to)
{
    const std::optional<std::wstring> source = windows::wideOf(from);
    const std::optional<std::wstring> target = windows::wideOf(to);
    if (!source || !target)
        return false;
    // No copying is allowed, so a target on another volume fails with EXDEV instead of being
    // replaced piece by piece.
    if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Must come before the attribute query, which can overwrite the last error.
        windows::setErrnoFromLastError();
        // As rename() says it: a folder is in the way, not a lack of rights.
        const DWORD attributes = ::GetFileAttributesW(target->c_str());
        if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        return false;
    }
    return true;
}

// A name that does not exist counts as a failure, with ENOENT.
bool removeFile(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return false;
    if (!::DeleteFileW(wide->c_str())) {
        windows::setErrnoFromLastError();
        return false;
    }
    return true;
}

// Does nothing and reports success; the write-through flag in replaceFile() is what asks for the
// move to reach the disk.
bool syncFolder(const std::string&)
{
    return true;
}

} // namespace kivo::os

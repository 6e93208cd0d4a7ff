/*
 * Opens, examines, reads and closes files through C runtime descriptors, and converts between
 * UTF-8 names and filesystem paths. A descriptor from openForReading() serves the other calls
 * until closeFile() ends it. Failures leave their reason in errno.
 */
#include "os/files.h"

#include "windows_text.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <io.h>

namespace kivo::os {

// Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be
// taken in the system's code page. nameOf() is the way back.
std::filesystem::path pathOf(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string nameOf(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

int openForReading(const std::string& name)
{
    const std::optional<std::wstring> wide = windows::wideOf(name);
    if (!wide)
        return -1;
    // Backup semantics let a folder open too (then fileKind() says so);
    // every sharing mode, so a file another program writes can be read.
    const HANDLE handle =
        ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::setErrnoFromLastError();
        return -1;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return descriptor;
}

bool fileKind(int descriptor, FileKind* kind)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // Pipes and consoles have no file information to ask for, so they succeed with a default
    // FileKind.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        *kind = FileKind{};
        return true;
    }
    if (!::GetFileInformationByHandle(handle, &info)) {
        windows::setErrnoFromLastError();
        return false;
    }
    kind->regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    // Joins the two 32-bit halves: high 1 and low 5 give 4,294,967,301 bytes.
    kind->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

// May return fewer bytes than asked for, so callers read on until 0 marks the end of the file.
std::ptrdiff_t readSome(int descriptor, void* into, std::size_t room)
{
    const auto count = static_cast<unsigned>(room < INT_MAX ? room : INT_MAX);
    return _read(descriptor, into, count);
}

// Closes the underlying Win32 handle as well.
bool closeFile(int descriptor)
{
    return _close(descriptor) == 0;
}

} // namespace kivo::os

/*
 * Passes names to the system as the bytes they are, since paths here are narrow strings and need
 * no conversion.
 */
#include "os/files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::os {

std::filesystem::path pathOf(const std::string& name)
{
    return std::filesystem::path(name);
}

std::string nameOf(const std::filesystem::path& path)
{
    return path.string();
}

int openForReading(const std::string& name)
{
    // The flag stays on the descriptor, so reading a FIFO whose writer has sent nothing yet fails
    // with EAGAIN instead of waiting.
    return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool fileKind(int descriptor, FileKind* kind)
{
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        return false;
    kind->regular = S_ISREG(info.st_mode);
    kind->size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::ptrdiff_t readSome(int descriptor, void* into, std::size_t room)
{
    return ::read(descriptor, into, room);
}

bool closeFile(int descriptor)
{
    return ::close(descriptor) == 0;
}

} // namespace kivo::os

/*
 * Thin wrappers over single system calls that leave errno as the call set it. The caller supplies
 * the order: create, write, sync, close, rename, then sync the folder.
 */
#include "os/file_replace.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace kivo::os {

bool randomBytes(std::span<unsigned char> bytes)
{
    // A partial fill counts as failure, so the caller never uses a half-random buffer.
    return ::getrandom(bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

int createNewFile(const std::string& name)
{
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int openInPlaceForWriting(const std::string& name)
{
    return ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool mayWrite(const std::string& name)
{
    return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

std::ptrdiff_t writeSome(int descriptor, const void* data, std::size_t size)
{
    // May write fewer bytes than asked; the caller has to continue with the rest.
    return ::write(descriptor, data, size);
}

bool syncFile(int descriptor)
{
    return ::fsync(descriptor) == 0;
}

bool replaceFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& name)
{
    return ::unlink(name.c_str()) == 0;
}

bool syncFolder(const std::string& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    // The close may overwrite errno, so the reason the sync failed is kept across it.
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return synced;
}

} // namespace kivo::os

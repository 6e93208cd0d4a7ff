#include "os/append_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace kivo::os {

int openForAppending(const std::string& name)
{
    // O_NONBLOCK only for the open, so a FIFO without a reader fails
    // instead of waiting; the writes block as usual. A folder cannot be
    // opened for writing (EISDIR).
    const int descriptor =
        ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return -1;
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

bool appendAll(int descriptor, const void* data, std::size_t size)
{
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, next, size);
        if (written < 0 && errno == EINTR)
            continue;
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
    return ::fsync(descriptor) == 0;
}

std::string hostName()
{
    // The system's bound is HOST_NAME_MAX; a name that fills the buffer
    // may be cut without its terminator, which is put in here.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}

std::string utcTimestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto whole = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - whole).count();
    const std::time_t time = system_clock::to_time_t(whole);
    std::tm date{};
    if (!::gmtime_r(&time, &date))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace kivo::os

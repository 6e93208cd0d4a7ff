#include "os/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kivo::os {

std::vector<std::string> programArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void useBinaryStandardStreams()
{}

bool standardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned standardErrorColumns()
{
    winsize size{};
    if (!standardErrorIsTerminal() || ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

} // namespace kivo::os

/*
 * Answers from argv, the TERM variable and the terminal driver; both cursor support and width
 * depend on standard error being a terminal.
 */
#include "os/console.h"

#include <cstdlib>
#include <string_view>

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

bool standardErrorTakesCursorMoves()
{
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule cursor movements out.
    return standardErrorIsTerminal() && !(term && std::string_view(term) == "dumb");
}

unsigned standardErrorColumns()
{
    winsize size{};
    if (!standardErrorIsTerminal() || ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    // A terminal that does not know its size reports 0 here.
    return size.ws_col;
}

} // namespace kivo::os

#include "os/stop_signals.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace kivo::os {

namespace {

std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_stopSignal{0};

// How long a closing console waits for the program: longer than the
// system's own bound, after which it ends the program anyway.
constexpr DWORD kHoldOnClose = 30000;

// Runs in a thread of its own that the system starts for each event.
BOOL WINAPI requestStop(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stopSignal.store(kInterruptSignal);
        g_stopRequested.store(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Returning would end the program at once: hold it while the main
        // thread stops and cleans up; its exit ends this thread too.
        g_stopSignal.store(kHangUpSignal);
        g_stopRequested.store(true);
        ::Sleep(kHoldOnClose);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

void catchStopSignals()
{
    static const bool installed = ::SetConsoleCtrlHandler(requestStop, TRUE) != 0;
    (void)installed;
}

const std::atomic<bool>& stopRequested()
{
    return g_stopRequested;
}

int stopSignalNumber()
{
    return g_stopSignal.load();
}

void endByStopSignal()
{
    const int signal = g_stopSignal.load();
    if (signal == 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(128 + signal);
}

} // namespace kivo::os

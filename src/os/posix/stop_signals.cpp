/*
 * A handler records the signal in two globals, which the program polls and finally uses to end
 * itself by that same signal.
 */
#include "os/stop_signals.h"

#include <csignal>
#include <cstdio>

#include <signal.h>

namespace kivo::os {

namespace {

std::atomic<bool> g_stopRequested{false};
volatile std::sig_atomic_t g_stopSignal = 0;

void requestStop(int signal)
{
    // The number is stored before the flag, so whoever sees the flag set finds a number too.
    g_stopSignal = signal;
    g_stopRequested.store(true);
}

} // namespace

void catchStopSignals()
{
    static const bool installed = [] {
        // Without SA_RESTART in the zeroed flags, a blocked system call can return EINTR.
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
        return true;
    }();
    (void)installed;
}

const std::atomic<bool>& stopRequested()
{
    return g_stopRequested;
}

int stopSignalNumber()
{
    return g_stopSignal;
}

void endByStopSignal()
{
    const int signal = g_stopSignal;
    if (signal == 0)
        return;
    // Death by a signal does not flush stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace kivo::os

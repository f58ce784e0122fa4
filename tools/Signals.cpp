/*
 * Turns signals into readable pipe ends that a poll loop can watch beside its other descriptors.
 */
#include "Signals.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

int g_stop[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
int g_reload[2] = {-1, -1};

void OnReload(int)
{
    // The pipe does not block, so a full one cannot hang the handler; the bytes already in it wake
    // the reader.
    const char byte = 1;
    (void)!write(g_reload[1], &byte, 1);
}

void OnStop(int sig)
{
    // Set before the write, so whoever the byte wakes finds the signal number.
    g_signal = sig;
    const char byte = 1;
    (void)!write(g_stop[1], &byte, 1);
}

}  // namespace

int CatchStopSignals()
{
    if (g_stop[0] >= 0)
        return g_stop[0];
    if (pipe2(g_stop, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return g_stop[0];
}

int StopSignal()
{
    return g_signal;
}

int StatusAfterStop(int status)
{
    // SIGTERM is 15, so it gives 143.
    return g_signal != 0 ? 128 + g_signal : status;
}

int CatchReloadSignal()
{
    if (g_reload[0] >= 0)
        return g_reload[0];
    if (pipe2(g_reload, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa = {};
    sa.sa_handler = OnReload;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    return g_reload[0];
}

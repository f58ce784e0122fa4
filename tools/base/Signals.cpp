/*
 * Turns signals into readable pipe ends, so that code waiting on descriptors notices them and the
 * handlers do no more than a write. Each pipe is made on the first request and handed out again
 * later. Stop and reload both claim SIGHUP, and the last sigaction wins, hence their order.
 */
#include "base/Signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

int g_stop[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
int g_reload[2] = {-1, -1};
int g_child[2] = {-1, -1};

// A handler's write must not change the errno of the code it interrupted.
void Poke(int fd)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(fd, &byte, 1);
    errno = saved;
}

void OnReload(int)
{
    Poke(g_reload[1]);
}

void OnChild(int)
{
    Poke(g_child[1]);
}

void OnStop(int sig)
{
    // Stored before the write, so whoever the pipe wakes already finds the signal in StopSignal.
    g_signal = sig;
    Poke(g_stop[1]);
}

// The read end of `fds`, made once, that `handler` makes readable on `sig`.
int CatchInto(int fds[2], int sig, void (*handler)(int), int flags)
{
    if (fds[0] >= 0)
        return fds[0];
    // Made before the handler is installed, which writes to it. Non-blocking, because a handler
    // must not hang on a full pipe; a byte lost then changes nothing, as the pipe is readable
    // already.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    return fds[0];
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
    // SIGTERM, 15, gives 143.
    return g_signal != 0 ? 128 + g_signal : status;
}

int CatchReloadSignal()
{
    return CatchInto(g_reload, SIGHUP, OnReload, 0);
}

int CatchChildSignal()
{
    return CatchInto(g_child, SIGCHLD, OnChild, SA_NOCLDSTOP | SA_RESTART);
}

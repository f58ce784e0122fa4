#include "TermiosSpy.h"

#include <dlfcn.h>

namespace {

int g_calls = 0;
int g_lastFd = -1;
termios g_last{};

using TcSetAttr = int (*)(int, int, const termios*);

}  // namespace

namespace TermiosSpy {

int PassOn(int fd, int action, const termios* tio)
{
    // The next definition after the test binary's own: the C library's.
    static const TcSetAttr real = reinterpret_cast<TcSetAttr>(dlsym(RTLD_NEXT, "tcsetattr"));
    ++g_calls;
    g_lastFd = fd;
    if (tio)
        g_last = *tio;
    return real ? real(fd, action, tio) : -1;
}

void Reset()
{
    g_calls = 0;
    g_lastFd = -1;
    g_last = termios{};
}

int Calls() { return g_calls; }
int LastFd() { return g_lastFd; }
termios Last() { return g_last; }

}  // namespace TermiosSpy

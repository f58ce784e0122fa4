/*
 * Interrupts blocking calls with a periodic SIGALRM from the process-wide real-time timer, which
 * the handler disarms once the limit is reached. Count and limit are globals because a signal
 * handler receives no object, so one timer at a time is supported.
 */
#include "NetHostTimer.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_count = 0;
volatile sig_atomic_t g_limit = 0;

void Stop()
{
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

void OnAlarm(int)
{
    if (++g_count >= g_limit)
        Stop();
}

}  // namespace

NetHostTimer::NetHostTimer(int periodMs, int limit)
{
    g_count = 0;
    g_limit = limit;
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &m_old);
    itimerval t{};
    t.it_value.tv_sec = periodMs / 1000;
    // 1500 ms becomes 1 second and 500000 microseconds.
    t.it_value.tv_usec = (periodMs % 1000) * 1000;
    t.it_interval = t.it_value;
    setitimer(ITIMER_REAL, &t, nullptr);
}

NetHostTimer::~NetHostTimer()
{
    // Disarmed first, so that no new alarm is raised under the restored disposition.
    Stop();
    sigaction(SIGALRM, &m_old, nullptr);
}

int NetHostTimer::Count()
{
    return g_count;
}

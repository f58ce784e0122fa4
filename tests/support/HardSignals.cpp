/*
 * Directs a periodic SIGALRM at the constructing thread and counts the deliveries. The handler is
 * installed before the timer is armed, because the default action of SIGALRM ends the process. The
 * counter is one per process and restarts with each new storm.
 */
#include "HardSignals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

std::atomic<long> g_count{0};

void OnAlarm(int)
{
    g_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

HardSignalStorm::HardSignalStorm(long intervalUs)
{
    g_count.store(0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    if (sigaction(SIGALRM, &sa, &m_old) != 0)
        return;
    sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGALRM;
    // SIGEV_THREAD_ID takes the kernel's thread id, not a pthread_t.
    sev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &sev, &m_timer) != 0) {
        sigaction(SIGALRM, &m_old, nullptr);
        return;
    }
    itimerspec its{};
    its.it_interval.tv_sec = intervalUs / 1000000;
    // For 2000 microseconds this gives 0 seconds and 2000000 nanoseconds.
    its.it_interval.tv_nsec = (intervalUs % 1000000) * 1000;
    // The first expiry must be set too; a zero it_value would leave the timer disarmed.
    its.it_value = its.it_interval;
    timer_settime(m_timer, 0, &its, nullptr);
    m_ok = true;
}

HardSignalStorm::~HardSignalStorm()
{
    if (!m_ok)
        return;
    // Unblocked, a signal still pending reaches our handler when
    // timer_delete returns, before the old disposition is back.
    timer_delete(m_timer);
    sigaction(SIGALRM, &m_old, nullptr);
}

long HardSignalStorm::Count()
{
    return g_count.load(std::memory_order_relaxed);
}

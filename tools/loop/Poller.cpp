/*
 * Gathers the descriptors for one poll() call and merges timeouts in which a negative value means
 * no limit.
 */
#include "loop/Poller.h"

#include <cerrno>

int SoonerMs(int a, int b)
{
    return a < 0 ? b : b < 0 ? a : (a < b ? a : b);
}

int Poller::Add(int fd, short events)
{
    if (fd < 0)
        return -1;
    m_fds.push_back({fd, events, 0});
    return static_cast<int>(m_fds.size() - 1);
}

int Poller::Wait(int timeoutMs)
{
    const int n = poll(m_fds.data(), m_fds.size(), timeoutMs);
    if (n < 0 && errno == EINTR) {
        // Callers read Revents after a 0 too, so no slot may look ready.
        for (pollfd& p : m_fds)
            p.revents = 0;
        return 0;
    }
    return n;
}

#ifndef TQSER_TOOL_POLLER_H
#define TQSER_TOOL_POLLER_H

#include <cstddef>
#include <poll.h>
#include <vector>

// The earlier of two "milliseconds until due" values, -1 being never.
int SoonerMs(int a, int b);

// The descriptors of one wait of the loop.
class Poller {
public:
    // The slot of `fd`; -1 (never reported) for a negative descriptor.
    int Add(int fd, short events);
    short Revents(int slot) const { return slot < 0 ? 0 : m_fds[static_cast<std::size_t>(slot)].revents; }
    // poll(); -1 on a failure other than EINTR, which counts as 0.
    int Wait(int timeoutMs);
    std::size_t Size() const { return m_fds.size(); }
    const pollfd& At(std::size_t slot) const { return m_fds[slot]; }
    // Takes back the slots from `size` on: they are watched elsewhere.
    void Truncate(std::size_t size) { m_fds.resize(size < m_fds.size() ? size : m_fds.size()); }

private:
    std::vector<pollfd> m_fds;
};

#endif

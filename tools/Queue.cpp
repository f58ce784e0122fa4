/*
 * Buffers bytes for a descriptor and hands them over in pieces sized so that the loop does not
 * stall. Bytes are appended to an OutQueue, an Outlet picks its chunk size once from the kind of
 * descriptor and sends at most one chunk per Drain, and a Poller gathers the descriptors for one
 * poll(). What a write did not take stays at the front of the queue for the next one.
 */
#include "Queue.h"

#include "FileType.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A terminal reports POLLOUT while less than this is queued for it.
const std::size_t TERMINAL_CHUNK = 256;
const std::size_t MAX_CHUNK = 65536;
// Consumed bytes are cut off the front once they are this many.
const std::size_t COMPACT_AT = 65536;

}  // namespace

void OutQueue::Add(const void* data, std::size_t len)
{
    m_bytes.append(static_cast<const char*>(data), len);
}

void OutQueue::Drop(std::size_t n)
{
    // Clamped to Size(), so that m_head never passes the end of m_bytes and Size() cannot wrap.
    m_head += n < Size() ? n : Size();
    if (m_head == m_bytes.size()) {
        Clear();
    } else if (m_head >= COMPACT_AT) {
        m_bytes.erase(0, m_head);
        m_head = 0;
    }
}

void OutQueue::Clear()
{
    m_bytes.clear();
    m_head = 0;
}

Outlet::Outlet(int fd, Kind kind) : m_fd(fd), m_chunk(MAX_CHUNK), m_socket(kind == Kind::Socket)
{
    if (kind != Kind::Shared)
        return;
    const unsigned mode = FdMode(fd);
    if (S_ISSOCK(mode))
        m_socket = true;
    else if (S_ISFIFO(mode))
        m_chunk = PIPE_BUF;
    else if (S_ISCHR(mode) && isatty(fd))
        m_chunk = TERMINAL_CHUNK;
}

bool Outlet::Drain(OutQueue& queue)
{
    if (queue.Empty())
        return true;
    const std::size_t len = queue.Size() < m_chunk ? queue.Size() : m_chunk;
    const ssize_t n = m_socket ? send(m_fd, queue.Front(), len, MSG_NOSIGNAL | MSG_DONTWAIT)
                               : write(m_fd, queue.Front(), len);
    if (n > 0) {
        queue.Drop(static_cast<std::size_t>(n));
        return true;
    }
    // A write that would block or was interrupted is no failure: nothing was dropped, and the same
    // bytes go with the next call.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool Outlet::DrainAll(OutQueue& queue, int waitMs)
{
    while (!queue.Empty()) {
        pollfd pfd = {m_fd, POLLOUT, 0};
        // The wait applies to each step, not to the whole queue; on a timeout the rest stays
        // queued.
        if (poll(&pfd, 1, waitMs) <= 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0 || !Drain(queue))
            return false;
    }
    return true;
}

int SoonerMs(int a, int b)
{
    // Negative means never, so (-1, 200) gives 200 and (-1, -1) stays -1.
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
        for (pollfd& p : m_fds)
            p.revents = 0;
        return 0;
    }
    return n;
}

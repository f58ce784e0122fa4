#include "loop/Outlet.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/FileType.h"

namespace {

// A terminal reports POLLOUT while less than this is queued for it.
const std::size_t TERMINAL_CHUNK = 256;
const std::size_t MAX_CHUNK = 65536;
// What a POLLOUT promised holds this long: another writer of the same
// descriptor could take the room in time.
const long long ROOM_US = 100000;

}  // namespace

Outlet::Outlet(int fd, Kind kind)
    : m_fd(fd), m_chunk(MAX_CHUNK), m_socket(kind == Kind::Socket), m_room(Room::NonBlocking), m_ask(false)
{
    if (kind != Kind::Shared)
        return;
    const unsigned mode = FdMode(fd);
    if (S_ISSOCK(mode)) {
        m_socket = true;
        return;
    }
    m_room = S_ISREG(mode) ? Room::Always : Room::OneWrite;
    if (S_ISFIFO(mode)) {
        m_chunk = PIPE_BUF;
        // A pipe in packet mode gives each write a page of its own.
        const int flags = fcntl(fd, F_GETFL);
        m_room = flags >= 0 && (flags & O_DIRECT) == 0 ? Room::Pages : Room::OneWrite;
    } else if (S_ISCHR(mode) && isatty(fd)) {
        m_chunk = TERMINAL_CHUNK;
    }
    m_ask = m_room != Room::Always;
}

std::size_t Outlet::Takes() const
{
    switch (m_room) {
    case Room::Always:
        return MAX_CHUNK;
    case Room::NonBlocking:
        return m_blocked ? 0 : MAX_CHUNK;
    default:
        return m_until.Expired() ? 0 : m_credit;
    }
}

bool Outlet::WantsRoom() const
{
    return m_ask && Takes() < m_chunk / 2;
}

bool Outlet::Write(OutQueue& queue, std::size_t len)
{
    const ssize_t n = m_socket ? send(m_fd, queue.Front(), len, MSG_NOSIGNAL | MSG_DONTWAIT | (m_more ? MSG_MORE : 0))
                               : write(m_fd, queue.Front(), len);
    if (m_socket && n > 0)
        m_corked = m_more;
    if (m_room == Room::OneWrite)
        m_credit = 0;
    if (n > 0) {
        queue.Drop(static_cast<std::size_t>(n));
        m_blocked = static_cast<std::size_t>(n) < len;
        m_credit -= m_room == Room::Pages ? static_cast<std::size_t>(n) : 0;
        return true;
    }
    m_blocked = true;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool Outlet::Drain(OutQueue& queue)
{
    m_blocked = false;
    m_credit = m_chunk;
    m_until = tq::CDeadline::InUs(ROOM_US);
    if (queue.Empty())
        return true;
    return Write(queue, queue.Size() < m_chunk ? queue.Size() : m_chunk);
}

bool Outlet::Push(OutQueue& queue)
{
    while (!queue.Empty()) {
        const std::size_t len = queue.Size() < m_chunk ? queue.Size() : m_chunk;
        // Room for a part only would split the bytes into more writes.
        if (Takes() < len)
            return true;
        if (!Write(queue, len))
            return false;
        if (m_blocked || m_room == Room::OneWrite)
            return true;
    }
    return true;
}

bool Outlet::DrainAll(OutQueue& queue, int waitMs)
{
    while (!queue.Empty()) {
        pollfd pfd = {m_fd, POLLOUT, 0};
        if (poll(&pfd, 1, waitMs) <= 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0 || !Drain(queue))
            return false;
    }
    return true;
}

// Setting TCP_NODELAY again sends the frames that MSG_MORE held.
void Outlet::Uncork()
{
    if (!m_corked)
        return;
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_corked = false;
}

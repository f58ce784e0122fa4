/*
 * Plays the remote side of a TCP connection over loopback and offers small probes for descriptors
 * and sockets. The constructor binds and listens, after which Port() can be handed to the code
 * under test; Accept then fills m_conn, which Send, Receive, Close and Reset work on. SendLater
 * uses the same connection from a second thread, so the connection has to stay open until that
 * thread is done. Waits go through poll with a time limit.
 */
#include "SocketPeer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool WaitIn(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) > 0;
}

}  // namespace

SocketPeer::SocketPeer()
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free one; BoundPort reads back which. m_port stays 0 if any
    // step fails.
    sockaddr_in addr = Loopback(0);
    if (m_listener >= 0 && bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(m_listener, 8) == 0)
        m_port = sockettest::BoundPort(m_listener);
}

SocketPeer::~SocketPeer()
{
    // The delayed sender uses m_conn, so it has to finish before the descriptor is closed. This
    // also makes the destructor wait out the remaining delay.
    if (m_late.joinable())
        m_late.join();
    Close();
    if (m_listener >= 0)
        close(m_listener);
}

bool SocketPeer::Accept(int timeoutMs)
{
    if (m_listener < 0 || !WaitIn(m_listener, timeoutMs))
        return false;
    m_conn = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_conn >= 0;
}

bool SocketPeer::Send(const std::string& data)
{
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process.
    return send(m_conn, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void SocketPeer::SendLater(const std::string& data, int delayMs)
{
    // The data is captured by value because the caller's string may be gone when the delay ends.
    // Only the destructor joins m_late, and assigning to a joinable std::thread terminates the
    // process, so call this once per object.
    m_late = std::thread([this, data, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Send(data);
    });
}

std::string SocketPeer::Receive(std::size_t max, int timeoutMs)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (out.size() < max && std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 makes poll sleep
        // rather than spin until the deadline.
        if (!WaitIn(m_conn, static_cast<int>(left.count()) + 1))
            break;
        const ssize_t n = recv(m_conn, buf, std::min(sizeof buf, max - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void SocketPeer::Close()
{
    if (m_conn >= 0)
        close(m_conn);
    m_conn = -1;
}

void SocketPeer::Reset()
{
    if (m_conn < 0)
        return;
    // With lingering on and a time of zero, close drops unsent data and sends a reset instead of
    // the normal end of stream.
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

namespace sockettest {

int OpenFdCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsOpenFd(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

int GetIntOpt(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0)
        return -1;
    return value;
}

unsigned short BoundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

int BoundUdp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool FillSendBuffer(int fd)
{
    static char chunk[65536];
    // Bounds the attempt at 8192 sends of 64 KiB, 512 MiB in all, in case the peer is reading
    // after all.
    for (int i = 0; i < 8192; ++i) {
        if (send(fd, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return false;
}

}  // namespace sockettest

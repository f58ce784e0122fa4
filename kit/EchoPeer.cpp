/*
 * Runs a far end that answers whatever a client sends, over a pseudo-terminal or a loopback TCP or
 * UDP socket. A factory opens the peer's descriptor and calls Start, which makes the stop pipe and
 * then the thread; Run picks the serve loop for the kind. The loops sleep in WaitFor on a
 * descriptor and the pipe, read, pass the bytes through Reply and send back the result. The log of
 * received bytes is shared with callers under the mutex. Descriptors are closed only after the
 * thread has been joined.
 */
#include "EchoPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WriteBlocking.h"

namespace kit {

int BindLoopback(int type, int* port, std::string* error)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    // The port left at zero makes the system pick a free one; getsockname then reads back which.
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *error = std::string("loopback socket: ") + std::strerror(errno);
        // The message is built before this close, which may overwrite errno.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

std::unique_ptr<EchoPeer> EchoPeer::Pty(std::string* error, Answer answer)
{
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Pty, std::move(answer)));
    peer->m_pty.reset(new PtyPair);
    if (!peer->m_pty->Ok()) {
        *error = peer->m_pty->Error();
        return nullptr;
    }
    // Borrowed: the pair still owns the master and closes it.
    peer->m_fd = peer->m_pty->Master();
    return peer->Start(error) ? std::move(peer) : nullptr;
}

std::unique_ptr<EchoPeer> EchoPeer::Tcp(std::string* error, Answer answer)
{
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Tcp, std::move(answer)));
    peer->m_fd = BindLoopback(SOCK_STREAM, &peer->m_port, error);
    if (peer->m_fd >= 0 && listen(peer->m_fd, 4) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        // Dropping the peer closes the listener; Stop finds no pipe and no thread yet, and does
        // nothing.
        return nullptr;
    }
    return peer->m_fd >= 0 && peer->Start(error) ? std::move(peer) : nullptr;
}

std::unique_ptr<EchoPeer> EchoPeer::Udp(std::string* error, Answer answer)
{
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Udp, std::move(answer)));
    peer->m_fd = BindLoopback(SOCK_DGRAM, &peer->m_port, error);
    return peer->m_fd >= 0 && peer->Start(error) ? std::move(peer) : nullptr;
}

EchoPeer::~EchoPeer()
{
    // The thread must be gone first, or it could poll a descriptor number that is closed or
    // already reused.
    Stop();
    for (int fd : {m_stop[0], m_stop[1]})
        if (fd >= 0)
            close(fd);
    // The pair closes its own descriptors.
    if (m_kind != Kind::Pty && m_fd >= 0)
        close(m_fd);
}

std::string EchoPeer::Def(const std::string& settings) const
{
    switch (m_kind) {
    case Kind::Pty:
        return m_pty->Def(settings);
    case Kind::Udp:
        return "u127.0.0.1:" + std::to_string(m_port);
    default:
        return "127.0.0.1:" + std::to_string(m_port);
    }
}

std::string EchoPeer::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void EchoPeer::Stop()
{
    // The byte is never read, so the pipe stays readable and every later WaitFor sees the stop. A
    // reply in progress, its delay included, is finished before the join returns.
    if (m_stop[1] >= 0) {
        const char stop = 1;
        (void)!write(m_stop[1], &stop, 1);
    }
    m_thread.Join();
}

void EchoPeer::HangUp()
{
    Stop();
    if (m_pty) {
        m_pty->CloseSlave();
        m_pty->CloseMaster();
    }
}

bool EchoPeer::Start(std::string* error)
{
    // The pipe comes before the thread, which polls its read end at once.
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (!m_thread.Start<EchoPeer, &EchoPeer::Run>(this)) {
        *error = "cannot start the answering thread";
        return false;
    }
    return true;
}

void EchoPeer::Run()
{
    switch (m_kind) {
    case Kind::Pty:
        ServePty();
        break;
    case Kind::Tcp:
        ServeTcp();
        break;
    case Kind::Udp:
        ServeUdp();
        break;
    }
}

bool EchoPeer::WaitFor(int fd, bool* stopped)
{
    pollfd pfd[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    const int n = poll(pfd, 2, -1);
    // A signal leaves *stopped as it was, so the caller simply loops and waits again.
    if (n < 0 && errno == EINTR)
        return false;
    *stopped = n < 0 || (pfd[1].revents != 0);
    // Stop wins over waiting data. A hang-up or error on fd also counts as readable, so that the
    // caller's next read reports it.
    return !*stopped && pfd[0].revents != 0;
}

std::string EchoPeer::Reply(const char* data, std::size_t len)
{
    const std::string in(data, len);
    {
        // Held for the append alone, so that Received() does not wait out the delay below.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += in;
    }
    if (m_answer.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_answer.delayMs));
    // The transform runs on the answering thread and sees one read's bytes, which on a stream may
    // be part of a message or several.
    return m_answer.transform ? m_answer.transform(in) : in;
}

void EchoPeer::ServePty()
{
    char buf[4096];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file, a read error or a failed write ends the thread; Stop still joins it.
        if (n <= 0 || !WriteBlocking(m_fd, Reply(buf, static_cast<std::size_t>(n)), false))
            return;
    }
}

void EchoPeer::ServeTcp()
{
    char buf[4096];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        const int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        // One connection at a time, answered until the client closes it.
        std::size_t answered = 0;
        // Further clients wait in the listen queue meanwhile. A stop seen here ends the outer loop
        // too, once the connection is closed.
        while (!stopped) {
            if (!WaitFor(conn, &stopped))
                continue;
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            const std::string reply = Reply(buf, static_cast<std::size_t>(n));
            if (!WriteBlocking(conn, reply, true))
                break;
            answered += reply.size();
            // Checked after whole replies, which are never cut: with closeAfter 10 and replies of
            // 6 bytes, the connection closes after the second, at 12.
            if (m_answer.closeAfter != 0 && answered >= m_answer.closeAfter)
                break;
        }
        close(conn);
    }
}

void EchoPeer::ServeUdp()
{
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is truncated.
    char buf[65536];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        sockaddr_in from;
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only errors are skipped: an empty datagram is valid and gets an answer as well.
        if (n < 0)
            continue;
        const std::string reply = Reply(buf, static_cast<std::size_t>(n));
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace kit

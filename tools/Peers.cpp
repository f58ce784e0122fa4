/*
 * Runs echo servers inside the process, over a pseudo-terminal, a TCP listener or a UDP socket.
 * Each factory makes its descriptor, hands it to an EchoPeer and calls Start, which creates the
 * stop pipe before the thread because the echo loops poll that pipe beside their own descriptor in
 * WaitFor. The destructor writes to the pipe, joins the thread and only then closes the
 * descriptors. When Start fails, the factory returns null and that same destructor releases them.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One write may take only part of the data: if it takes 1000 of 4096 bytes, the next turn offers
// the other 3096. An interrupted write is tried again; false means another error or no progress.
bool SendAll(int fd, const unsigned char* data, ssize_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, static_cast<std::size_t>(len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= n;
    }
    return true;
}

// A socket bound to 127.0.0.1 on a port the system picks.
int BindLoopback(int type, int* port, std::string* error)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    // The zeroed port makes bind pick a free one, which getsockname then writes back into addr.
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        *error = std::string("loopback socket: ") + std::strerror(errno);
        // The message is built before this close, which could overwrite errno.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

EchoPeer::EchoPeer(Kind kind, int fd, int extraFd) : m_kind(kind), m_fd(fd), m_extraFd(extraFd) {}

EchoPeer::~EchoPeer()
{
    // If the pipe was never made, its ends are still -1 and there is no thread to wake.
    if (m_stop[1] >= 0) {
        const char stop = 1;
        (void)!write(m_stop[1], &stop, 1);
    }
    // The thread uses the descriptors until it returns; a number closed earlier could be reused
    // elsewhere in the process while it still reads from it.
    m_thread.Join();
    for (int fd : {m_fd, m_extraFd, m_stop[0], m_stop[1]})
        if (fd >= 0)
            close(fd);
}

std::unique_ptr<EchoPeer> EchoPeer::Pty(std::string* slavePath, std::string* error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
            close(master);
        return nullptr;
    }
    *slavePath = ptsname(master);
    // Holding the slave open keeps the master readable without hang-ups
    // before the module opens the line and after it closes it; raw mode so
    // the line discipline echoes nothing itself in between.
    const int slave = open(slavePath->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (slave >= 0 && tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Pty, master, slave));
    return peer->Start(error) ? std::move(peer) : nullptr;
}

std::unique_ptr<EchoPeer> EchoPeer::Tcp(int* port, std::string* error)
{
    const int fd = BindLoopback(SOCK_STREAM, port, error);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Tcp, fd, -1));
    return peer->Start(error) ? std::move(peer) : nullptr;
}

std::unique_ptr<EchoPeer> EchoPeer::Udp(int* port, std::string* error)
{
    const int fd = BindLoopback(SOCK_DGRAM, port, error);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<EchoPeer> peer(new EchoPeer(Kind::Udp, fd, -1));
    return peer->Start(error) ? std::move(peer) : nullptr;
}

bool EchoPeer::Start(std::string* error)
{
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (!m_thread.Start<EchoPeer, &EchoPeer::Run>(this)) {
        *error = "cannot start the echo thread";
        return false;
    }
    return true;
}

void EchoPeer::Run()
{
    switch (m_kind) {
    case Kind::Pty:
        EchoPty();
        break;
    case Kind::Tcp:
        EchoTcp();
        break;
    case Kind::Udp:
        EchoUdp();
        break;
    }
}

bool EchoPeer::WaitFor(int fd, bool* stopped)
{
    pollfd pfd[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    const int n = poll(pfd, 2, -1);
    // An interrupted poll reports neither event, so the caller's loop waits again. Other failures
    // count as a stop, which ends the loop instead of letting it spin.
    if (n < 0 && errno == EINTR)
        return false;
    *stopped = n < 0 || (pfd[1].revents != 0);
    // A stop wins when both are ready. A hang-up or error on fd also counts as ready, so the
    // caller's next call on it meets the failure.
    return !*stopped && pfd[0].revents != 0;
}

void EchoPeer::EchoPty()
{
    unsigned char buf[4096];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0 || !SendAll(m_fd, buf, n))
            return;
    }
}

void EchoPeer::EchoTcp()
{
    unsigned char buf[4096];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        const int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        // One connection at a time, echoed until the client closes it.
        while (!stopped) {
            // Both loops share the stopped flag, so one stop byte ends them both, with conn closed
            // on the way out.
            if (!WaitFor(conn, &stopped))
                continue;
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(conn, buf, n))
                break;
        }
        close(conn);
    }
}

void EchoPeer::EchoUdp()
{
    // An IPv4 datagram carries at most 65507 bytes of payload, so none is cut short here.
    unsigned char buf[65536];
    bool stopped = false;
    while (!stopped) {
        if (!WaitFor(m_fd, &stopped))
            continue;
        sockaddr_in from;
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An empty datagram is valid in UDP, so a length of 0 is echoed too.
        if (n >= 0)
            sendto(m_fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

/*
 * Provides the far ends of loopback connections for network tests: a scripted TCP peer, a
 * self-running acceptor, a UDP socket and a port that refuses. Each binds to a port chosen by the
 * system and reads the number back with BoundPort. Waiting goes through poll with a time limit, so
 * a silent device cannot hang a test. LoopbackPeer keeps one connection at a time, and its delayed
 * sender is joined before Close, Reset or destruction gives up that descriptor.
 */
#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "EchoPeer.h"

namespace {

sockaddr_in Loopback(in_addr_t addr, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Another address than 127.0.0.1: every interface, or another loopback
// address.
int BindAddress(int type, in_addr_t addr)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Port 0 asks the system for a free port.
    const sockaddr_in a = Loopback(addr, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int BindLoopback(int type)
{
    int port = 0;
    std::string error;
    return kit::BindLoopback(type, &port, &error);
}

int BoundUdp()
{
    return BindLoopback(SOCK_DGRAM);
}

int BoundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool FillSendBuffer(int fd)
{
    static char chunk[65536];
    // Bounded at 8192 sends of 64 KiB, 512 MiB in total, in case the peer keeps draining the data.
    for (int i = 0; i < 8192; ++i) {
        // MSG_DONTWAIT makes this one call non-blocking without changing the socket's own flags.
        if (send(fd, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return false;
}

bool WaitEvents(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

LoopbackPeer::LoopbackPeer()
{
    m_listen = BindLoopback(SOCK_STREAM);
    if (m_listen >= 0 && listen(m_listen, 8) == 0)
        m_port = BoundPort(m_listen);
}

LoopbackPeer::~LoopbackPeer()
{
    // The late sender holds a copy of the descriptor number; closing first could let it write to
    // an unrelated descriptor that reused the number.
    JoinLate();
    if (m_conn >= 0)
        close(m_conn);
    if (m_listen >= 0)
        close(m_listen);
}

std::string LoopbackPeer::Def() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

bool LoopbackPeer::Accept(int timeoutMs)
{
    if (!WaitEvents(m_listen, POLLIN, timeoutMs))
        return false;
    // A second Accept replaces the previous connection, but only once a new one is waiting; after
    // a timeout the old one stays.
    if (m_conn >= 0)
        close(m_conn);
    m_conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_conn >= 0;
}

bool LoopbackPeer::Send(const std::string& bytes)
{
    // A short send counts as failure, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE.
    return send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string LoopbackPeer::Receive(std::size_t count, int timeoutMs)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        // The remaining time is recomputed each round, so the limit covers the whole call: after
        // 1500 ms of 2000, the next wait gets at most 500.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitEvents(m_conn, POLLIN, static_cast<int>(left)))
            break;
        char buf[4096];
        // Never asks for more than is still missing, so surplus bytes stay queued for the next
        // call.
        const std::size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
        const ssize_t n = recv(m_conn, buf, want, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool LoopbackPeer::SeesEnd(int timeoutMs)
{
    if (!WaitEvents(m_conn, POLLIN, timeoutMs))
        return false;
    char c;
    // Only an orderly end gives 0. Unread data gives 1 and loses a byte, and a reset gives -1;
    // both return false.
    return recv(m_conn, &c, 1, 0) == 0;
}

bool LoopbackPeer::Echo(std::size_t count, int timeoutMs)
{
    const std::string got = Receive(count, timeoutMs);
    // Nothing is sent back unless the full count arrived.
    return got.size() == count && Send(got);
}

void LoopbackPeer::Close()
{
    JoinLate();
    if (m_conn >= 0)
        close(m_conn);
    m_conn = -1;
}

void LoopbackPeer::Reset()
{
    JoinLate();
    if (m_conn < 0)
        return;
    // Linger on with zero seconds makes close discard unsent data and send RST instead of FIN.
    linger lg{1, 0};
    setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(m_conn);
    m_conn = -1;
}

void LoopbackPeer::SendLater(const std::string& bytes, int delayMs)
{
    JoinLate();
    // The thread gets copies of the descriptor, bytes and delay, so it touches neither the object
    // nor the caller's string.
    const int fd = m_conn;
    m_late = std::thread([fd, bytes, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
}

void LoopbackPeer::JoinLate()
{
    if (m_late.joinable())
        m_late.join();
}

LoopbackUdp::LoopbackUdp(in_addr_t bindAddr)
{
    m_sock = bindAddr == htonl(INADDR_LOOPBACK) ? BindLoopback(SOCK_DGRAM)
                                                : BindAddress(SOCK_DGRAM, bindAddr);
    if (m_sock >= 0)
        m_port = BoundPort(m_sock);
}

LoopbackUdp::~LoopbackUdp()
{
    if (m_sock >= 0)
        close(m_sock);
}

bool LoopbackUdp::Receive(std::string* data, int timeoutMs)
{
    if (!WaitEvents(m_sock, POLLIN, timeoutMs))
        return false;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut off.
    char buf[65536];
    const ssize_t n = recv(m_sock, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    data->assign(buf, static_cast<std::size_t>(n));
    return true;
}

bool LoopbackUdp::SendToSocketOf(int fd, const std::string& data)
{
    sockaddr_in to{};
    socklen_t len = sizeof to;
    // The local address of the device's socket serves as the destination here.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len) != 0)
        return false;
    return sendto(m_sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len)
        == static_cast<ssize_t>(data.size());
}

LoopbackRefusingPort::LoopbackRefusingPort()
{
    // Held open without listen for the object's lifetime, which keeps the port from being given to
    // another socket.
    m_sock = BindLoopback(SOCK_STREAM);
    if (m_sock >= 0)
        m_port = BoundPort(m_sock);
}

LoopbackRefusingPort::~LoopbackRefusingPort()
{
    if (m_sock >= 0)
        close(m_sock);
}

LoopbackAcceptor::LoopbackAcceptor()
{
    m_listen = BindLoopback(SOCK_STREAM);
    if (m_listen < 0 || listen(m_listen, 128) != 0 || (m_port = BoundPort(m_listen)) == 0)
        return;
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Reset only after the device has closed its end: a reset that
            // overtakes a slow (emulated) connect would fail the Open.
            pollfd c{fd, POLLIN, 0};
            char byte;
            // Ends on end of stream or error; bytes received are dropped one per round, within 100
            // rounds.
            for (int i = 0; i < 100 && !m_stop.load(); ++i) {
                if (poll(&c, 1, 20) > 0 && recv(fd, &byte, 1, 0) <= 0)
                    break;
            }
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            m_accepted.fetch_add(1);
        }
    });
}

LoopbackAcceptor::~LoopbackAcceptor()
{
    // The accepting thread sees the flag within about 20 ms; the listener is closed only after it
    // has ended.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
}

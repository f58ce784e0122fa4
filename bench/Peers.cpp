#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "Harness.h"

namespace bench {

namespace {

const int POLL_MS = 50;  // how often a peer looks at its stop flag
const std::size_t CHUNK = 4096;

// Readiness of one descriptor: 1 ready, 0 not yet, -1 failed.
int WaitFor(int fd, short events)
{
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, POLL_MS);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r;
}

int BoundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

}  // namespace

sockaddr_in LoopbackAddr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t len, const std::atomic<bool>* stop)
{
    while (len > 0) {
        if (stop && stop->load())
            return false;
        const int ready = WaitFor(fd, POLLOUT);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        const ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void Peer::Start(void (*body)(Peer*))
{
    m_thread = std::thread([this, body] {
        PinThisThread(Cpus().peer);
        body(this);
    });
}

void Peer::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void Peer::Serve(int fd)
{
    std::vector<unsigned char> buf(64 * 1024);
    std::vector<unsigned char> pattern(CHUNK);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    std::size_t counted = 0;
    while (!m_stop) {
        const int ready = WaitFor(fd, POLLIN);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        switch (m_mode) {
        case PeerMode::Echo:
            if (!WriteAll(fd, buf.data(), got, &m_stop))
                return;
            break;
        case PeerMode::Sink:
            counted += got;
            while (counted >= m_bulk) {
                const unsigned char ack = 'K';
                if (!WriteAll(fd, &ack, 1, &m_stop))
                    return;
                counted -= m_bulk;
            }
            break;
        case PeerMode::Source:
            for (std::size_t request = 0; request < got; ++request) {
                for (std::size_t sent = 0; sent < m_bulk; sent += CHUNK) {
                    const std::size_t len = m_bulk - sent < CHUNK ? m_bulk - sent : CHUNK;
                    if (!WriteAll(fd, pattern.data(), len, &m_stop))
                        return;
                }
            }
            break;
        }
    }
}

PtyPeer::PtyPeer(PeerMode mode, std::size_t bulk)
{
    m_mode = mode;
    m_bulk = bulk;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0
        || ptsname_r(m_master, name, sizeof name) != 0)
        return;
    m_path = name;
    m_anchor = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_anchor < 0)
        return;
    termios tio;
    if (tcgetattr(m_anchor, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_anchor, TCSANOW, &tio);
    }
    Start([](Peer* self) {
        PtyPeer* pty = static_cast<PtyPeer*>(self);
        pty->Serve(pty->m_master);
    });
}

PtyPeer::~PtyPeer()
{
    Stop();
    if (m_anchor >= 0)
        close(m_anchor);
    if (m_master >= 0)
        close(m_master);
}

std::string PtyPeer::ModuleDef() const
{
    return PtyModuleDef(m_path);
}

std::string PtyModuleDef(const std::string& slavePath)
{
    const std::string prefix = "/dev/pts/";
    if (slavePath.compare(0, prefix.size(), prefix) != 0 || slavePath.size() == prefix.size())
        return std::string();
    const std::string number = slavePath.substr(prefix.size());
    return "pts/" + number + ":115200,N,8,1";
}

TcpPeer::TcpPeer(PeerMode mode, std::size_t bulk)
{
    m_mode = mode;
    m_bulk = bulk;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = LoopbackAddr(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    m_listen = fd;
    m_port = BoundPort(fd);
    Start([](Peer* self) {
        TcpPeer* tcp = static_cast<TcpPeer*>(self);
        while (!tcp->m_stop) {
            const int ready = WaitFor(tcp->m_listen, POLLIN);
            if (ready < 0)
                return;
            if (ready == 0)
                continue;
            const int conn = accept4(tcp->m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            const int on = 1;
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            tcp->Serve(conn);
            close(conn);
        }
    });
}

TcpPeer::~TcpPeer()
{
    Stop();
    if (m_listen >= 0)
        close(m_listen);
}

UdpSink::UdpSink()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const sockaddr_in addr = LoopbackAddr(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
    }
    m_sock = fd;
    m_port = BoundPort(fd);
    Start([](Peer* self) {
        UdpSink* udp = static_cast<UdpSink*>(self);
        unsigned char buf[2048];
        while (!udp->m_stop) {
            const int ready = WaitFor(udp->m_sock, POLLIN);
            if (ready < 0)
                return;
            if (ready == 0)
                continue;
            if (recv(udp->m_sock, buf, sizeof buf, MSG_DONTWAIT) >= 0)
                ++udp->m_received;
        }
    });
}

UdpSink::~UdpSink()
{
    Stop();
    if (m_sock >= 0)
        close(m_sock);
}

}  // namespace bench

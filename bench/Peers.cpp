/*
 * Runs the far ends of the benchmark's streams: a pseudo-terminal master, a TCP listener and a UDP
 * receiver on loopback, each on its own thread. A constructor sets the mode, bulk size and
 * descriptor and only then calls Start, because the thread reads them without a lock. The thread
 * waits in short polls and looks at m_stop in between, which lets Stop set the flag and join. The
 * pseudo-terminal and TCP peers share Serve, while the UDP one just counts datagrams.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "EchoPeer.h"
#include "Harness.h"

namespace bench {

namespace {

const int POLL_MS = 50;  // how often a peer looks at its stop flag
const std::size_t CHUNK = 4096;

// Readiness of one descriptor: 1 ready, 0 not yet, -1 failed.
int WaitFor(int fd, short events)
{
    pollfd p{fd, events, 0};
    // An interrupted poll counts as not ready, so the caller checks its stop flag and polls again.
    // A hang-up also makes poll return 1; the read or write that follows then reports it.
    const int r = poll(&p, 1, POLL_MS);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r;
}

}  // namespace

const char PTY_SETTINGS[] = "115200,N,8,1";

sockaddr_in LoopbackAddr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// With a null stop, only completion or a failure ends the loop, however long fd stays full.
bool WriteUntilStopped(int fd, const unsigned char* data, std::size_t len, const std::atomic<bool>* stop)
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

// The joinable test lets this run twice, from the derived destructor and from ~Peer, and also when
// Start was never reached. m_stop is not cleared again, so a stopped peer stays stopped.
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
            if (!WriteUntilStopped(fd, buf.data(), got, &m_stop))
                return;
            break;
        case PeerMode::Sink:
            counted += got;
            // The surplus carries over to the next batch: with m_bulk 10000, 9000 bytes counted
            // and 2500 more read, one 'K' goes out and 1500 remain. m_bulk must be above zero
            // here, or the condition would hold forever.
            while (counted >= m_bulk) {
                const unsigned char ack = 'K';
                if (!WriteUntilStopped(fd, &ack, 1, &m_stop))
                    return;
                counted -= m_bulk;
            }
            break;
        case PeerMode::Source:
            for (std::size_t request = 0; request < got; ++request) {
                for (std::size_t sent = 0; sent < m_bulk; sent += CHUNK) {
                    // The last piece may be shorter: a bulk of 10000 goes out as 4096, 4096 and
                    // 1808 bytes.
                    const std::size_t len = m_bulk - sent < CHUNK ? m_bulk - sent : CHUNK;
                    if (!WriteUntilStopped(fd, pattern.data(), len, &m_stop))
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
    if (!m_pair.Ok())
        return;
    Start([](Peer* self) {
        PtyPeer* pty = static_cast<PtyPeer*>(self);
        pty->Serve(pty->m_pair.Master());
    });
}

// Joins here because the thread uses m_pair, which is already destroyed when ~Peer runs.
PtyPeer::~PtyPeer()
{
    Stop();
}

std::string PtyPeer::ModuleDef() const
{
    return m_pair.Def(PTY_SETTINGS);
}

TcpPeer::TcpPeer(PeerMode mode, std::size_t bulk)
{
    m_mode = mode;
    m_bulk = bulk;
    std::string error;
    const int fd = kit::BindLoopback(SOCK_STREAM, &m_port, &error);
    if (fd < 0)
        return;
    if (listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    m_listen = fd;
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
            // Without this, Nagle's algorithm could hold back small replies and distort the
            // round-trip times.
            const int on = 1;
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            tcp->Serve(conn);
            close(conn);
        }
    });
}

TcpPeer::~TcpPeer()
{
    // The thread must be gone before m_listen is closed, or it could poll a number that has been
    // reused.
    Stop();
    if (m_listen >= 0)
        close(m_listen);
}

UdpSink::UdpSink()
{
    std::string error;
    m_sock = kit::BindLoopback(SOCK_DGRAM, &m_port, &error);
    if (m_sock < 0)
        return;
    Start([](Peer* self) {
        UdpSink* udp = static_cast<UdpSink*>(self);
        unsigned char buf[2048];
        while (!udp->m_stop) {
            const int ready = WaitFor(udp->m_sock, POLLIN);
            if (ready < 0)
                return;
            if (ready == 0)
                continue;
            // An empty datagram returns 0 and still counts. MSG_DONTWAIT keeps the thread from
            // blocking, and so missing m_stop, if the datagram that poll announced is no longer
            // there.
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

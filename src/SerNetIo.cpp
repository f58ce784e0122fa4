// The network device's sockets: opening in the three modes, reading,
// writing, purging and reconnecting.
#include "SerNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "NetDef.h"
#include "SysUtil.h"

namespace {

const int CONNECT_WAITS = 3;
const long long CONNECT_WAIT_US = 5000000;
const long long PURGE_WAIT_US = 50;
// Purge drops input in chunks of this size, and stops after this time even
// when a peer sends faster than it drains.
const std::size_t PURGE_CHUNK = 4096;
const long long PURGE_LIMIT_US = 1000000;
const int TOS_LOW_DELAY = 0x10;
// Sockets that the kernel connected to themselves before Open gives up;
// each one held takes its local port out of the kernel's choice.
const int SELF_CONNECT_TRIES = 4;
// A send that the peer or the interface holds gives up after this, in
// every mode: a TCP peer that stopped reading must not keep a host thread.
const time_t SEND_TIMEOUT_S = 2;
const int INFINITE_WAIT = -1;

// The numbers IsConnDropped knows; a host may hand in either family.
constexpr unsigned long ERR_AGAIN = 11;
constexpr unsigned long ERR_NOT_SOCK = 88;
constexpr unsigned long ERR_NET_DOWN = 100;
constexpr unsigned long ERR_NET_UNREACH = 101;
constexpr unsigned long ERR_NET_RESET = 102;
constexpr unsigned long ERR_CONN_ABORTED = 103;
constexpr unsigned long ERR_CONN_RESET = 104;
constexpr unsigned long WSA_ERR_SHUTDOWN = 10058;
constexpr unsigned long WSA_ERR_HOST_DOWN = 10064;
constexpr unsigned long WSA_ERR_HOST_UNREACH = 10065;
// Reports after which EAGAIN counts as a drop.
constexpr int AGAIN_TOLERATED = 2;
static_assert(ERR_AGAIN == EAGAIN && ERR_NOT_SOCK == ENOTSOCK && ERR_NET_DOWN == ENETDOWN
                  && ERR_NET_UNREACH == ENETUNREACH && ERR_NET_RESET == ENETRESET
                  && ERR_CONN_ABORTED == ECONNABORTED && ERR_CONN_RESET == ECONNRESET,
              "the numbers are Linux's");

using Mode = tq::NetMode;

Mode ModeOf(const char* host)
{
    return tq::NetModeOf(host[0]);
}

sockaddr_in MakeAddr(in_addr_t addrNet, int port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));
    addr.sin_addr.s_addr = addrNet;
    return addr;
}


int SetSendTimeout(int fd)
{
    timeval tv{};
    tv.tv_sec = SEND_TIMEOUT_S;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// TCP: Nagle off and the low-delay service, for small messages. Every
// mode: a send that is held gives up; a broadcast socket may send to the
// broadcast address.
bool SetModeOptions(int fd, Mode mode)
{
    switch (mode) {
    case Mode::Broadcast:
        return tq::SetIntOpt(fd, SOL_SOCKET, SO_BROADCAST, 1) == 0 && SetSendTimeout(fd) == 0;
    case Mode::Unicast:
        return SetSendTimeout(fd) == 0;
    default:
        return tq::SetIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1) == 0
               && tq::SetIntOpt(fd, IPPROTO_IP, IP_TOS, TOS_LOW_DELAY) == 0 && SetSendTimeout(fd) == 0;
    }
}

// A socket of the mode with its options; -1 with errno set. Close-on-exec:
// a child the host starts must not inherit the connection.
int ModeSocket(Mode mode)
{
    const int fd = tq::AboveStdio(socket(AF_INET, (mode == Mode::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        if (mode == Mode::Tcp)
            tq::QuietPipe().Put("CSerNet::Open ERROR: Failed to obtain Socket Descriptor!");
        return -1;
    }
    if (!SetModeOptions(fd, mode)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void SetNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// What a select on the descriptor would have reported as ready; POLLNVAL is
// the case where select itself fails (EBADF).
bool WaitFailed(int revents)
{
    return revents < 0 || (revents & POLLNVAL) != 0;
}

int ConnectTo(int fd, const sockaddr_in& remote)
{
    return connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
}

// Non-blocking, so that the attempt is bounded by our waits rather than the
// platform's long connect time-out. False with errno the last outcome:
// the connect's error, or ETIMEDOUT when no wait saw one.
bool ConnectBounded(int fd, const sockaddr_in& remote)
{
    SetNonBlocking(fd, true);
    if (ConnectTo(fd, remote) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    int outcome = ETIMEDOUT;
    for (int i = 0; i < CONNECT_WAITS; ++i) {
        const int ready = tq::WaitFd(fd, POLLIN | POLLOUT, CONNECT_WAIT_US, tq::OnSignal::Resume);
        if (WaitFailed(ready)) {
            if (ready > 0)
                errno = EBADF;
            return false;
        }
        if (ready == 0)
            continue;
        if (ConnectTo(fd, remote) == 0 || errno == EISCONN)
            return true;
        if (errno != EINPROGRESS && errno != EALREADY)
            outcome = errno;
    }
    errno = outcome;
    return false;
}

void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

// The kernel's simultaneous open connects a socket to its own address and
// port when nothing listens on a port of the ephemeral range; what it then
// reads is what it wrote. That is no peer.
bool ConnectedToItself(int fd)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0
        || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return false;
    return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// A signal (a host's timer) is no failure of the connection: receive again.
inline ssize_t RecvResume(int fd, void* buf, std::size_t len, int flags)
{
    ssize_t n;
    do {
        n = recv(fd, buf, len, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

// An urgent byte, which no Read delivers, marks the socket until it is
// taken: dropped, so that the next wait waits for data again.
void DropUrgent(int fd)
{
    unsigned char scratch;
    recv(fd, &scratch, 1, MSG_OOB | MSG_DONTWAIT);
}

// The tries after a signal that came before any byte went. The kernel
// starts the send time-out afresh at each try, so they end by a deadline of
// that time (EAGAIN, as the time-out gives), or a host's timer would keep
// the send for ever. Out of line: the plain send stays small.
__attribute__((noinline)) ssize_t SendAfterSignal(int fd, const void* data, std::size_t len,
                                                  const sockaddr* dest, socklen_t destLen)
{
    const tq::CDeadline limit = tq::CDeadline::InMs(SEND_TIMEOUT_S * 1000);
    ssize_t n;
    do {
        n = sendto(fd, data, len, MSG_NOSIGNAL, dest, destLen);
    } while (n < 0 && errno == EINTR && !limit.Expired());
    if (n < 0 && errno == EINTR)
        errno = EAGAIN;
    return n;
}

// MSG_NOSIGNAL: a peer that reset the connection must give a failed Write,
// not the broken-pipe signal that would end the host.
inline ssize_t SendResume(int fd, const void* data, std::size_t len, const sockaddr_in* to)
{
    const sockaddr* dest = reinterpret_cast<const sockaddr*>(to);
    const socklen_t destLen = to ? sizeof *to : 0;
    const ssize_t n = sendto(fd, data, len, MSG_NOSIGNAL, dest, destLen);
    if (n < 0 && errno == EINTR)
        return SendAfterSignal(fd, data, len, dest, destLen);
    return n;
}

// A send that is not made: -1 with `error`.
ssize_t Refused(int error)
{
    errno = error;
    return -1;
}

}  // namespace

int CSerNet::Open(const char* def)
{
    UpdParams(def);
    ReleaseSocket();
    // A cut host text could name a host the definition did not; a port out
    // of range, a port it did not.
    if (m_bHostCut || !tq::IsNetPort(m_nNetPort)) {
        errno = EINVAL;
        return 0;
    }
    const Mode mode = ModeOf(m_szHost);
    sockaddr_in remote{};
    if (mode != Mode::Broadcast && !RemoteAddr(&remote)) {
        errno = EINVAL;
        return 0;
    }
    // A broadcast socket sends to every host and connects to none.
    if (mode == Mode::Broadcast) {
        m_sock = ModeSocket(mode);
        return m_sock >= 0 ? 1 : 0;
    }
    if (!Attach(mode, remote))
        return 0;
    if (mode == Mode::Unicast) {
        m_nPeerAddr = remote.sin_addr.s_addr;
        m_nPeerPort = remote.sin_port;
        m_bPeerSet = true;
    }
    return 1;
}

// Connects a new socket and makes it the device's, in blocking mode. One
// that the kernel connected to itself is no peer (kept refused), but it is
// no failure of the Open either: a new socket tries again, while the
// refused ones stay open so that the kernel cannot give it the same local
// port.
int CSerNet::Attach(Mode mode, const sockaddr_in& remote)
{
    int refused[SELF_CONNECT_TRIES];
    int nRefused = 0;
    int fd = ModeSocket(mode);
    while (fd >= 0) {
        if (!ConnectBounded(fd, remote)) {
            CloseKeepingErrno(fd);
            fd = -1;
        } else if (ConnectedToItself(fd)) {
            refused[nRefused++] = fd;
            fd = nRefused < SELF_CONNECT_TRIES ? ModeSocket(mode) : -1;
            if (fd < 0 && nRefused == SELF_CONNECT_TRIES)
                errno = ECONNREFUSED;
        } else {
            break;
        }
    }
    for (int i = 0; i < nRefused; ++i)
        CloseKeepingErrno(refused[i]);
    if (fd < 0)
        return 0;
    m_sock = fd;
    SetNonBlocking(fd, false);
    return 1;
}

// The address that the mode names (the whole host text, or the text after
// the letter), with the socket port; false when it is no dotted quad.
bool CSerNet::RemoteAddr(sockaddr_in* addr) const
{
    if (m_bHostCut)
        return false;
    const char* text = ModeOf(m_szHost) == Mode::Unicast ? m_szHost + 1 : m_szHost;
    *addr = MakeAddr(0, m_nNetPort);
    return inet_pton(AF_INET, text, &addr->sin_addr) == 1;
}

void CSerNet::ReleaseSocket()
{
    if (m_sock >= 0)
        close(m_sock);
    m_sock = -1;
    m_bPeerSet = false;
}

int CSerNet::Close()
{
    ReleaseSocket();
    return 1;
}

int CSerNet::IsOpened()
{
    if (m_sock >= 0)
        return 1;
    if (++m_nTryCount < m_nMaxTry)
        return 0;
    m_nTryCount = 0;
    return Open(nullptr);
}

int CSerNet::Purge()
{
    if (m_sock < 0)
        return 0;
    const tq::CDeadline limit = tq::CDeadline::InUs(PURGE_LIMIT_US);
    unsigned char scratch[PURGE_CHUNK];
    for (;;) {
        const int ready = tq::WaitFd(m_sock, POLLIN, PURGE_WAIT_US, tq::OnSignal::Resume);
        if (WaitFailed(ready))
            return 0;
        if (ready == 0)
            return 1;
        // One datagram, or a chunk of the stream, per receive.
        if (RecvResume(m_sock, scratch, sizeof scratch, MSG_DONTWAIT) <= 0)
            return 1;
        if (limit.Expired())
            return 1;
    }
}

// Per-byte multiplier plus constant, unless the caller names a wait of its
// own (> 0) or no limit (-1). Widened so that large sizes cannot overflow.
long long CSerNet::ReadWaitMs(int size, int timeout) const
{
    if (timeout == INFINITE_WAIT)
        return INFINITE_WAIT;
    if (timeout > 0)
        return timeout;
    return static_cast<long long>(m_nTimeoutMultiplier) * size + m_nTimeoutConstant;
}

int CSerNet::Read(unsigned char* buf, int size, int timeout)
{
    // A negative size would reach the system as a huge count.
    if (m_sock < 0 || size < 0)
        return -1;
    const long long waitMs = ReadWaitMs(size, timeout);
    int flags = 0;
    if (waitMs > 0) {
        const int ready = tq::WaitFd(m_sock, POLLIN | POLLPRI, tq::MsToUs(waitMs), tq::OnSignal::Resume);
        if (WaitFailed(ready)) {
            if (ModeOf(m_szHost) != Mode::Broadcast)
                Close();
            return -1;
        }
        if (ready == 0)
            return ModeOf(m_szHost) == Mode::Broadcast ? 0 : -1;
        // Urgent data alone also ends the wait; the receive must not then
        // wait on for normal data.
        flags = MSG_DONTWAIT;
    }
    ssize_t n;
    int error;
    {
        tq::QuietPipe out;
        out.Put("CSerNet::Read recv start:\r");
        n = RecvResume(m_sock, buf, static_cast<std::size_t>(size), flags);
        error = errno;
        out.Put("CSerNet::Read recv end:\r");
    }
    if (n < 0 && flags != 0 && tq::WouldBlock(error)) {
        DropUrgent(m_sock);
        return ModeOf(m_szHost) == Mode::Broadcast ? 0 : -1;
    }
    if (n < 0) {
        Close();
        return -1;
    }
    return static_cast<int>(n);
}

int CSerNet::Write(const unsigned char* data, int len)
{
    if (m_sock < 0 || len < 0)
        return -1;
    const std::size_t count = static_cast<std::size_t>(len);
    ssize_t n;
    switch (ModeOf(m_szHost)) {
    case Mode::Tcp:
        n = SendResume(m_sock, data, count, nullptr);
        break;
    case Mode::Broadcast: {
        // A datagram goes to the socket port of now: one that a later
        // definition put out of range names no port.
        if (!tq::IsNetPort(m_nNetPort)) {
            n = Refused(EINVAL);
            break;
        }
        const sockaddr_in to = MakeAddr(htonl(INADDR_BROADCAST), m_nNetPort);
        n = SendResume(m_sock, data, count, &to);
        break;
    }
    default: {
        if (!m_bDestOk || !tq::IsNetPort(m_nNetPort)) {
            n = Refused(m_bDestOk ? EINVAL : EDESTADDRREQ);
            break;
        }
        const sockaddr_in to = MakeAddr(m_nDestAddr, m_nNetPort);
        // Without an address only on the socket that Open connected to
        // this very peer; any other socket needs the address.
        const bool connectedPeer =
            m_bPeerSet && to.sin_addr.s_addr == m_nPeerAddr && to.sin_port == m_nPeerPort;
        n = SendResume(m_sock, data, count, connectedPeer ? nullptr : &to);
        break;
    }
    }
    // Every failed Write leaves the device closed, so IsOpened reports it.
    if (n < 0) {
        Close();
        return -1;
    }
    return static_cast<int>(n);
}

int CSerNet::IsConnDropped(unsigned long error)
{
    tq::QuietPipe().Print("net isdroped: %ld\r\n", static_cast<long>(error));
    switch (error) {
    case ERR_AGAIN:
        return ++m_nAgainCount > AGAIN_TOLERATED ? 1 : 0;
    case ERR_NOT_SOCK:
    case ERR_NET_DOWN:
    case ERR_NET_UNREACH:
    case ERR_NET_RESET:
    case ERR_CONN_ABORTED:
    case ERR_CONN_RESET:
    case WSA_ERR_SHUTDOWN:
    case WSA_ERR_HOST_DOWN:
    case WSA_ERR_HOST_UNREACH:
        return 1;
    default:
        return 0;
    }
}

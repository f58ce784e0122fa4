#include "SocketHandle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "SocketShared.h"
#include "SysUtil.h"

namespace {

using tq::Addr32;

const int ERR_ALREADY_OPEN = 5;

// The options word of CreateSocket is tested with the option numbers
// themselves; broadcast's 6 also covers the bit of address reuse.
const unsigned int OPT_REUSEADDR = SO_REUSEADDR;
const unsigned int OPT_BROADCAST = SO_BROADCAST;

const int LISTEN_BACKLOG = 128;
const int MULTICAST_TTL = 5;
const time_t CONNECTED_RECV_TIMEOUT_S = 3;

void RecordWsaError()
{
    SetLastError(WSAGetLastError());
}

// getsockname or getpeername into a record; a failure is recorded.
bool QueryName(long s, int (*query)(int, sockaddr*, socklen_t*), SockAddrIn& saddr_in)
{
    socklen_t length = static_cast<socklen_t>(saddr_in.Size());
    if (query(static_cast<int>(s), saddr_in, &length) == 0)
        return true;
    RecordWsaError();
    return false;
}

// The shared error path of CreateSocket and ConnectTo.
bool Abandon(int s)
{
    RecordWsaError();
    closesocket(s);
    return false;
}

// Close-on-exec: a program the host starts must not inherit our sockets.
int NewSocket(int nFamily, int nType)
{
    return tq::AboveStdio(socket(nFamily, nType | SOCK_CLOEXEC, 0));
}

int QuerySocketType(long s, int initial, bool* ok)
{
    int type = initial;
    socklen_t length = sizeof type;
    *ok = getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &length) == 0;
    return type;
}

// The failure of a toolkit call: the pending socket error becomes the last
// error.
bool Failed()
{
    RecordWsaError();
    return false;
}

// The same with a code of the toolkit's own, stored as the socket error.
bool FailedWith(int code)
{
    WSASetLastError(code);
    return Failed();
}

in_addr InterfaceAddr(const char* pszNIC)
{
    in_addr nic{};
    nic.s_addr = htonl(Addr32(CSocketHandle::GetIPAddress(pszNIC)));
    return nic;
}

// Joins or leaves (`option`) the group on the interface.
bool SetMembership(int s, int option, const char* pszGroup, in_addr nic)
{
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(Addr32(CSocketHandle::GetIPAddress(pszGroup)));
    request.imr_interface = nic;
    if (setsockopt(s, IPPROTO_IP, option, &request, sizeof request) != 0)
        return Failed();
    return true;
}

// The results are 32-bit counts; never ask for more than they can report.
std::size_t ClampCount(unsigned long count)
{
    return count > static_cast<unsigned long>(INT_MAX) ? static_cast<std::size_t>(INT_MAX)
                                                       : static_cast<std::size_t>(count);
}

// What select on the one descriptor would report: 1 ready, 0 time-out, -1
// failure with errno set. poll has no limit on the descriptor's number.
int WaitReady(long s, short events, long long timeoutUs)
{
    if (s < 0 || s > INT_MAX) {
        errno = EBADF;
        return -1;
    }
    // A host's timer signal is no failure: the wait goes on with the time
    // that remains.
    const int revents = tq::WaitFd(static_cast<int>(s), events, timeoutUs, tq::OnSignal::Resume);
    if (revents <= 0)
        return revents;
    // select fails on a descriptor that is not open; poll reports it instead.
    if (revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // POLLERR and POLLHUP are ready too: the receive or send reports them.
    return 1;
}

// MSG_NOSIGNAL: a peer that has gone away must give -1 (EPIPE), not a
// SIGPIPE that ends the host.
// A signal before any byte went is sent again; once bytes went, the kernel
// reports them.
long SendOnce(long s, const unsigned char* data, std::size_t count, const sockaddr* to, int flags)
{
    const int fd = static_cast<int>(s);
    const socklen_t toLen = to != nullptr ? sizeof(sockaddr_in) : 0;
    long n;
    do {
        n = sendto(fd, data, count, MSG_NOSIGNAL | flags, to, toLen);
    } while (n < 0 && errno == EINTR);
    return n;
}

// One receive, again after a signal that came before any byte.
long RecvOnce(long s, unsigned char* buf, std::size_t count, int flags, sockaddr* from)
{
    const int fd = static_cast<int>(s);
    long n;
    do {
        socklen_t length = sizeof(sockaddr_in);
        n = recvfrom(fd, buf, count, flags, from, from != nullptr ? &length : nullptr);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A datagram may be empty; only on a stream does a receive of 0 mean that
// the peer has closed.
bool IsDatagram(long s)
{
    bool ok = false;
    return QuerySocketType(s, 0, &ok) == SOCK_DGRAM && ok;
}

// Sends without blocking between waits for room, until everything is sent
// or the time-out has passed: the count sent, so 0 when the time passed
// before any byte went; -1 with errno set when the wait or the send failed
// before any byte went. Bytes already sent are reported, not a late failure.
long SendWithin(long s, const unsigned char* data, std::size_t count, const sockaddr* to,
                unsigned long timeoutMs)
{
    const tq::CDeadline deadline = tq::CDeadline::InMs(static_cast<long long>(timeoutMs));
    std::size_t sent = 0;
    for (;;) {
        const long long leftUs = deadline.RemainingUs();
        const int ready = WaitReady(s, POLLOUT, leftUs);
        if (ready <= 0)
            return ready == 0 || sent > 0 ? static_cast<long>(sent) : -1;
        const long n = SendOnce(s, data + sent, count - sent, to, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || tq::WouldBlock(errno)) && leftUs > 0)
            continue;
        if (n < 0)
            return sent > 0 || tq::WouldBlock(errno) ? static_cast<long>(sent) : -1;
        sent += static_cast<std::size_t>(n);
        if (sent >= count)
            return static_cast<long>(sent);
    }
}

// A server that names no interface listens on all of them: the address
// behind the machine's own name is often a loopback alias, or none at all.
void BindRecord(SockAddrIn& local, const char* pszHost, const char* pszServiceName, int nFamily)
{
    if (pszHost == nullptr || pszHost[0] == '\0')
        local.CreateFrom(INADDR_ANY, CSocketHandle::GetPortNumber(pszServiceName), nFamily, true);
    else
        local.CreateFrom(pszHost, pszServiceName, nFamily);
}


}  // namespace

// ---- CSocketHandle: the handle ----

CSocketHandle::CSocketHandle() : m_hSocket(-1) {}

CSocketHandle::~CSocketHandle()
{
    Close();
}

bool CSocketHandle::IsOpen() const
{
    return m_hSocket != -1;
}

long CSocketHandle::GetSocket() const
{
    return m_hSocket;
}

int CSocketHandle::GetSocketType() const
{
    if (!IsOpen())
        return -1;
    bool ok = false;
    const int type = QuerySocketType(m_hSocket, -1, &ok);
    if (!ok)
        RecordWsaError();
    return type;
}

bool CSocketHandle::Attach(long hSocket)
{
    if (IsOpen())
        return false;
    m_hSocket = hSocket;
    return true;
}

long CSocketHandle::Detach()
{
    return InterlockedExchange(&m_hSocket, -1);
}

bool CSocketHandle::GetSockName(SockAddrIn& saddr_in) const
{
    return IsOpen() && QueryName(m_hSocket, getsockname, saddr_in);
}

bool CSocketHandle::GetPeerName(SockAddrIn& saddr_in) const
{
    return IsOpen() && QueryName(m_hSocket, getpeername, saddr_in);
}

void CSocketHandle::Close()
{
    if (!IsOpen())
        return;
    // Taken in one step, so that two threads closing the handle at once
    // close the socket only once.
    const long s = InterlockedExchange(&m_hSocket, -1);
    if (s != -1)
        ShutdownConnection(s);
}

bool CSocketHandle::AddMembership(const char* pszIPAddr, const char* pszNIC)
{
    if (!IsOpen())
        return false;
    const int s = static_cast<int>(m_hSocket);
    bool ok = false;
    // The type check's own error, as it comes: 92 is for the interface.
    if (QuerySocketType(s, 0, &ok) != SOCK_DGRAM || !ok)
        return Failed();
    const in_addr nic = InterfaceAddr(pszNIC);
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof nic) != 0)
        return FailedWith(ENOPROTOOPT);
    if (tq::SetIntOpt(s, IPPROTO_IP, IP_MULTICAST_TTL, MULTICAST_TTL) != 0)
        return Failed();
    return SetMembership(s, IP_ADD_MEMBERSHIP, pszIPAddr, nic);
}

bool CSocketHandle::DropMembership(const char* pszIPAddr, const char* pszNIC)
{
    if (!IsOpen())
        return false;
    const int s = static_cast<int>(m_hSocket);
    bool ok = false;
    const int type = QuerySocketType(s, 0, &ok);
    if (!ok)
        return Failed();
    // Here 92 is for a socket of the wrong type.
    if (type != SOCK_DGRAM)
        return FailedWith(ENOPROTOOPT);
    return SetMembership(s, IP_DROP_MEMBERSHIP, pszIPAddr, InterfaceAddr(pszNIC));
}

bool CSocketHandle::CreateSocket(const char* pszHost, const char* pszServiceName, int nFamily,
                                 int nType, unsigned int uOptions)
{
    if (IsOpen()) {
        SetLastError(ERR_ALREADY_OPEN);
        return false;
    }
    const int s = NewSocket(nFamily, nType);
    if (s == -1)
        return false;
    if ((uOptions & OPT_REUSEADDR) != 0 && tq::SetIntOpt(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        return Abandon(s);
    if (nType == SOCK_DGRAM && (uOptions & OPT_BROADCAST) != 0 &&
        tq::SetIntOpt(s, SOL_SOCKET, SO_BROADCAST, 1) != 0)
        return Abandon(s);
    // A null record, or no host at all, binds the wildcard address; port 0
    // one of the system's choosing.
    SockAddrIn local;
    BindRecord(local, pszHost, pszServiceName, nFamily);
    if (bind(s, local, static_cast<socklen_t>(local.Size())) != 0)
        return Abandon(s);
    if (nType == SOCK_STREAM && listen(s, LISTEN_BACKLOG) != 0)
        return Abandon(s);
    m_hSocket = s;
    return true;
}

bool CSocketHandle::ConnectTo(const char* pszHostName, const char* pszRemote,
                              const char* pszServiceName, int nFamily, int nType)
{
    if (IsOpen()) {
        SetLastError(ERR_ALREADY_OPEN);
        return false;
    }
    const int s = NewSocket(nFamily, nType);
    if (s == -1)
        return false;
    // The local record is checked but not bound: the system picks the
    // source address that suits the route, where the address behind our
    // own name (a loopback alias, or all ones when it does not resolve)
    // would make the connection fail.
    SockAddrIn address;
    if (!address.CreateFrom(pszHostName, "0", nFamily))
        return Abandon(s);
    address.CreateFrom(pszRemote, pszServiceName, AF_INET);
    if (connect(s, address, static_cast<socklen_t>(address.Size())) != 0)
        return Abandon(s);
    timeval receiveTimeout{};
    receiveTimeout.tv_sec = CONNECTED_RECV_TIMEOUT_S;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    m_hSocket = s;
    return true;
}

int CSocketHandle::Read(unsigned char* lpBuffer, unsigned long dwSize, sockaddr* lpAddrIn,
                        unsigned long dwTimeout)
{
    const long s = m_hSocket;
    if (s == -1 || lpBuffer == nullptr || dwSize == 0)
        return -1;
    tq::QuietPipe out;
    long result = 1;
    int flags = 0;
    if (dwTimeout != 0 && dwTimeout != INFINITE) {
        result = WaitReady(s, POLLIN | POLLPRI, tq::MsToUs(static_cast<long long>(dwTimeout)));
        out.Print("SocketHandle::Read select %d errno=%d\r\n", static_cast<int>(result), errno);
        if (result < 0) {
            out.Print("SocketHandle::Read select err: %d\r\n", errno);
            WSASetLastError(ECONNRESET);
            result = -1;
        }
        // Urgent data alone also ends the wait; the receive must not then
        // wait on for normal data.
        flags = MSG_DONTWAIT;
    }
    if (result > 0) {
        result = RecvOnce(s, lpBuffer, ClampCount(dwSize), flags, lpAddrIn);
        if (result < 0 && flags != 0 && tq::WouldBlock(errno)) {
            result = 0;  // nothing but urgent data: as a time-out
        } else if (result == 0 && !IsDatagram(s)) {
            out.Print("Read0 connreset: %d\r\n", ECONNRESET);
            WSASetLastError(ECONNRESET);
            result = -1;
        }
    }
    out.Print("SocketHandle::Read res=%d/%ld errno=%d\r\n", static_cast<int>(result),
              static_cast<long>(dwSize), errno);
    if (result < 0) {
        // From errno itself: a 104 stored above stays pending for the caller.
        SetLastError(errno);
        out.Print("SocketHandle::Read err lastErr=%d errno=%d\r\n", GetLastError(), errno);
        return -1;
    }
    return static_cast<int>(result);
}

int CSocketHandle::Write(unsigned char* lpBuffer, unsigned long dwCount, sockaddr* lpAddrIn,
                         unsigned long dwTimeout)
{
    const long s = m_hSocket;
    if (s == -1 || lpBuffer == nullptr)
        return -1;
    if (s > INT_MAX) {
        errno = EBADF;
        RecordWsaError();
        return -1;
    }
    const std::size_t count = ClampCount(dwCount);
    const long result = dwTimeout == INFINITE ? SendOnce(s, lpBuffer, count, lpAddrIn, 0)
                                              : SendWithin(s, lpBuffer, count, lpAddrIn, dwTimeout);
    if (result < 0) {
        RecordWsaError();
        return -1;
    }
    return static_cast<int>(result);
}

bool CSocketHandle::InitLibrary(unsigned short /*wVersion*/)
{
    return true;
}

bool CSocketHandle::ReleaseLibrary()
{
    return true;
}

long CSocketHandle::WaitForConnection(long hSocket)
{
    if (hSocket < 0 || hSocket > INT_MAX)
        return -1;
    // Close-on-exec from the start, as for the sockets we create.
    return tq::AboveStdio(accept4(static_cast<int>(hSocket), nullptr, nullptr, SOCK_CLOEXEC));
}

bool CSocketHandle::ShutdownConnection(long hSocket)
{
    if (hSocket >= 0 && hSocket <= INT_MAX)
        shutdown(static_cast<int>(hSocket), SHUT_RDWR);
    return closesocket(hSocket) == 0;
}

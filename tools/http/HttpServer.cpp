// The web side's listeners and its turns in the loop: connections taken
// and handed on to the HTTP library, what the poll waits for, the end.
#include "http/HttpServer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Report.h"
#include "bridge/ClientSocket.h"
#include "http/HttpConnections.h"

namespace {

const unsigned int REQUEST_TIMEOUT_S = 30;     // an HTTP connection that says nothing
const std::size_t CONNECTION_MEMORY = 32 * 1024;  // a request's headers, per connection
const int ACCEPTS_PER_TURN = 16;

int ToInt(long long ms)
{
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int Listen(const CEndpoint& e, std::string* error)
{
    const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (e.addr.ss_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0 && listen(fd, 16) == 0)
            return fd;
    }
    *error = "cannot listen on " + EndpointName(e.addr) + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return -1;
}

// The library's C callbacks: the server is their `cls`.
int RequestThunk(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                 const char*, std::size_t*, void** state)
{
    return static_cast<CHttpServer*>(cls)->OnRequest(connection, url, method, state);
}

void CompletedThunk(void* cls, MHD_Connection*, void** state, int)
{
    static_cast<CHttpServer*>(cls)->OnCompleted(state);
}

void ConnectionThunk(void* cls, MHD_Connection* connection, void** context, int what)
{
    static_cast<CHttpServer*>(cls)->OnConnection(connection, context, what);
}

}  // namespace

int HttpListenEndpoints(const std::string& where, std::vector<CEndpoint>* out, std::string* error)
{
    std::string host;
    long port = 0;
    *error = SplitHostPort(where, "--http", "127.0.0.1", &host, &port);
    if (!error->empty())
        return EXIT_USAGE;
    return LookUpEndpoints(host, port, "--http", out, error);
}

CHttpServer::CHttpServer(IHttpSite& site) : m_site(site) {}

CHttpServer::~CHttpServer()
{
    Stop();
}

int CHttpServer::Start(CHttpConfig config, std::string* error)
{
    m_config = std::move(config);
    m_loopback = !m_config.listen.empty();
    for (const CEndpoint& e : m_config.listen)
        m_loopback = m_loopback && LoopbackAddress(e.addr);
    *error = HttpAccessRefusal(m_loopback, m_config.tls != nullptr, m_config.clientCertificates, m_config.users != nullptr);
    if (!error->empty())
        return EXIT_USAGE;
    m_api = MhdApi(error);
    if (m_api == nullptr)
        return EXIT_FAILED;
    m_daemon = m_api->MHD_start_daemon(
        MHD_USE_NO_LISTEN_SOCKET_ | MHD_USE_EPOLL_ | MHD_ALLOW_UPGRADE_, 0, nullptr, nullptr, RequestThunk, this,
        MHD_OPTION_CONNECTION_TIMEOUT_, REQUEST_TIMEOUT_S, MHD_OPTION_CONNECTION_LIMIT_,
        static_cast<unsigned int>(m_config.maxConnections), MHD_OPTION_CONNECTION_MEMORY_LIMIT_, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED_, CompletedThunk, this, MHD_OPTION_NOTIFY_CONNECTION_, ConnectionThunk, this,
        MHD_OPTION_END_);
    const void* info = m_daemon != nullptr ? m_api->MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD_) : nullptr;
    if (info == nullptr) {
        *error = "cannot start the HTTP library";
        Stop();
        return EXIT_FAILED;
    }
    m_epollFd = *static_cast<const int*>(info);
    for (const CEndpoint& e : m_config.listen) {
        const int fd = Listen(e, error);
        if (fd < 0) {
            Stop();
            return EXIT_FAILED;
        }
        m_listeners.push_back(fd);
    }
    return EXIT_OK;
}

int CHttpServer::Port(std::size_t i) const
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (i >= m_listeners.size() || getsockname(m_listeners[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

void CHttpServer::SetUsers(const CHttpUsers* users)
{
    m_config.users = users;
    m_passed.clear();
}

void CHttpServer::AddTo(Poller& poller)
{
    m_listenSlots.clear();
    const bool room = m_peers.size() + m_links.size() < m_config.maxConnections;
    for (int fd : m_listeners)
        m_listenSlots.push_back(room ? poller.Add(fd, POLLIN) : -1);
    m_epollSlot = poller.Add(m_epollFd, POLLIN);
    for (auto& link : m_links) {
        short tcp = 0;
        if (!link->tls->Established())
            tcp = link->want;
        else
            tcp = static_cast<short>((link->toInner.size() < LINK_BUFFER ? POLLIN : 0) |
                                     (!link->toClient.empty() ? POLLOUT : 0));
        link->tcpSlot = poller.Add(link->tcp, tcp);
        link->innerSlot = link->inner < 0 || link->innerEnded ? -1
                                          : poller.Add(link->inner, static_cast<short>(
                                                                        (link->toClient.size() < LINK_BUFFER ? POLLIN : 0) |
                                                                        (!link->toInner.empty() ? POLLOUT : 0)));
    }
    for (auto& s : m_sockets) {
        CSocket& socket = *s.second;
        socket.slot = socket.fd < 0 || socket.gone
                          ? -1
                          : poller.Add(socket.fd, static_cast<short>(POLLIN | (!socket.out.empty() ? POLLOUT : 0)));
    }
}

int CHttpServer::TimeoutMs() const
{
    if (m_daemon == nullptr)
        return -1;
    if (m_mhdDue)
        return 0;
    int ms = -1;
    unsigned long long mhd = 0;
    if (m_api->MHD_get_timeout(m_daemon, &mhd) == MHD_YES_)
        ms = ToInt(static_cast<long long>(mhd > INT_MAX ? INT_MAX : mhd));
    for (const auto& link : m_links) {
        if (!link->tls->Established())
            ms = SoonerMs(ms, ToInt(link->handshakeEnd.RemainingMs()));
        else if (link->tls->Pending() && link->toInner.size() < LINK_BUFFER)
            ms = 0;
    }
    for (const auto& s : m_sockets)
        if (s.second->closing)
            ms = SoonerMs(ms, ToInt(s.second->closeEnd.RemainingMs()));
    return ms;
}

void CHttpServer::Handle(const Poller& poller)
{
    if (m_daemon == nullptr)
        return;
    for (std::size_t i = 0; i < m_listenSlots.size(); ++i)
        if ((poller.Revents(m_listenSlots[i]) & POLLIN) != 0)
            Accept(m_listeners[i]);
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        CTlsLink& link = *m_links[i];
        const short tcp = poller.Revents(link.tcpSlot);
        const short inner = poller.Revents(link.innerSlot);
        if (tcp != 0 || inner != 0 || link.tls->Pending() || !link.tls->Established())
            StepLink(link);
    }
    m_mhdDue = false;
    m_api->MHD_run(m_daemon);
    for (auto& s : m_sockets) {
        if (s.second->slot >= 0 && poller.Revents(s.second->slot) != 0)
            StepSocket(*s.second, poller.Revents(s.second->slot));
        s.second->slot = -1;
    }
    Reap();
}

void CHttpServer::Accept(int listener)
{
    for (int n = 0; n < ACCEPTS_PER_TURN; ++n) {
        sockaddr_storage addr{};
        const int fd = AcceptClient(listener, &addr);
        if (fd < 0)
            return;
        if (!Allowed(m_config.allow, addr)) {
            Say(WHO, PeerName(addr) + " refused: not in --allow");
            close(fd);
            continue;
        }
        TuneClient(fd);
        CHttpPeer peer;
        peer.loopback = LoopbackAddress(addr);
        if (m_config.tls == nullptr) {
            HandOn(fd, addr, peer);
            continue;
        }
        auto link = std::make_unique<CTlsLink>();
        link->tcp = fd;
        link->addr = addr;
        link->tls = std::make_unique<CTlsStream>(*m_config.tls, fd, "");
        m_links.push_back(std::move(link));
        StepLink(*m_links.back());
    }
}

void CHttpServer::HandOn(int fd, const sockaddr_storage& addr, const CHttpPeer& peer)
{
    m_peers[fd] = peer;
    m_peers[fd].address = PeerName(addr);
    const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The library closes the socket when it cannot take it.
    if (m_api->MHD_add_connection(m_daemon, fd, reinterpret_cast<const sockaddr*>(&addr), len) != MHD_YES_) {
        m_peers.erase(fd);
        Say(WHO, PeerName(addr) + " refused: too many connections");
    }
    m_mhdDue = true;
}

void CHttpServer::Reap()
{
    for (auto it = m_links.begin(); it != m_links.end();)
        it = (*it)->done ? m_links.erase(it) : it + 1;
    for (auto it = m_sockets.begin(); it != m_sockets.end();) {
        CSocket& socket = *it->second;
        if (socket.fd >= 0 && socket.closing && socket.closeEnd.Expired())
            socket.gone = true;
        if (!socket.gone) {
            ++it;
            continue;
        }
        if (socket.urh != nullptr)
            m_api->MHD_upgrade_action(socket.urh, MHD_UPGRADE_ACTION_CLOSE_);
        m_mhdDue = true;
        const CWebSocketId id = socket.id;
        it = m_sockets.erase(it);
        m_site.SocketClosed(id);
    }
}

void CHttpServer::Stop()
{
    for (auto& s : m_sockets) {
        StartClose(*s.second, WS_CLOSE_GOING_AWAY, "the server stops");
        Flush(*s.second);
        s.second->gone = true;
    }
    if (m_api != nullptr)
        Reap();
    m_links.clear();
    if (m_daemon != nullptr)
        m_api->MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_epollFd = -1;
    m_peers.clear();
    for (int fd : m_listeners)
        close(fd);
    m_listeners.clear();
    m_listenSlots.clear();
}

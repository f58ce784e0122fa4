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
#include "http/WebSocket.h"

namespace {

const char* const WHO = "http";
const unsigned int REQUEST_TIMEOUT_S = 30;     // an HTTP connection that says nothing
const std::size_t CONNECTION_MEMORY = 32 * 1024;  // a request's headers, per connection
const long long HANDSHAKE_MS = 10000;          // a TLS handshake, as the bridge's
const long long CLOSE_MS = 2000;               // a WebSocket's close: its last frames' time
const std::size_t LINK_BUFFER = 64 * 1024;     // each way of a TLS connection
const std::size_t READ_CHUNK = 16 * 1024;
const int ACCEPTS_PER_TURN = 16;
const std::size_t PASSED_MAX = 64;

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

void UpgradeThunk(void* cls, MHD_Connection*, void* state, const char* extraIn, std::size_t extraSize, int fd,
                  MHD_UpgradeResponseHandle* urh)
{
    static_cast<CHttpServer*>(cls)->OnUpgrade(state, extraIn, extraSize, fd, urh);
}

void CompletedThunk(void* cls, MHD_Connection*, void** state, int)
{
    static_cast<CHttpServer*>(cls)->OnCompleted(state);
}

void ConnectionThunk(void* cls, MHD_Connection* connection, void** context, int what)
{
    static_cast<CHttpServer*>(cls)->OnConnection(connection, context, what);
}

bool HasToken(const std::string& list, const char* token)
{
    std::string lower;
    for (char c : list)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(token) != std::string::npos;
}

void* AsState(CWebSocketId id)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

CWebSocketId OfState(const void* state)
{
    return static_cast<CWebSocketId>(reinterpret_cast<std::uintptr_t>(state));
}

}  // namespace

// A TLS client: the handshake, then the plaintext both ways between it and
// the library's end of a socket pair.
struct CHttpServer::CTlsLink {
    int tcp = -1;
    int inner = -1;  // ours of the pair, once the handshake is done
    sockaddr_storage addr{};
    std::unique_ptr<CTlsStream> tls;
    tq::CDeadline handshakeEnd = tq::CDeadline::InMs(HANDSHAKE_MS);
    std::string toInner, toClient;
    short want = POLLIN;       // what the handshake waits for
    bool innerEnded = false;  // the library closed its end: what it said still goes out
    bool done = false;
    int tcpSlot = -1, innerSlot = -1;
    ~CTlsLink()
    {
        tls.reset();
        if (tcp >= 0)
            close(tcp);
        if (inner >= 0)
            close(inner);
    }
};

// One WebSocket: pending until the library hands over the socket.
struct CHttpServer::CSocket {
    explicit CSocket(std::size_t maxMessage) : decoder(maxMessage) {}
    CWebSocketId id = 0;
    int fd = -1;
    MHD_UpgradeResponseHandle* urh = nullptr;
    CWsDecoder decoder;
    std::string out;
    bool closing = false;  // a close frame queued: nothing more to send, what waits goes out
    bool gone = false;     // to be reaped
    tq::CDeadline closeEnd = tq::CDeadline::InMs(0);
    int slot = -1;
};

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

void CHttpServer::StepLink(CTlsLink& link)
{
    if (!link.tls->Established()) {
        const CTlsStream::Step step = link.tls->Handshake();
        if (step == CTlsStream::Step::Failed || link.handshakeEnd.Expired()) {
            const std::string subject = link.tls->PeerSubject();
            Say(WHO, PeerName(link.addr) + " refused: " +
                         (step == CTlsStream::Step::Failed ? link.tls->Why() : "no TLS handshake within 10 s") +
                         (subject.empty() ? "" : " (certificate " + subject + ")"));
            link.done = true;
            return;
        }
        if (step != CTlsStream::Step::Done) {
            link.want = step == CTlsStream::Step::WantWrite ? POLLOUT : POLLIN;
            return;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            link.done = true;
            return;
        }
        link.inner = pair[0];
        CHttpPeer peer;
        peer.tls = true;
        peer.loopback = LoopbackAddress(link.addr);
        peer.certificate = m_config.clientCertificates ? link.tls->PeerSubject() : "";
        HandOn(pair[1], link.addr, peer);
    }
    for (bool moved = true; moved && !link.done;) {
        moved = false;
        unsigned char buf[READ_CHUNK];
        CTlsStream::Step step = CTlsStream::Step::Done;
        if (link.toInner.size() < LINK_BUFFER) {
            const int n = link.tls->Read(buf, static_cast<int>(sizeof buf), &step);
            if (n < 0) {
                link.done = true;  // the library's end sees the close
                break;
            }
            link.toInner.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            moved = moved || n > 0;
        }
        if (!link.toInner.empty()) {
            const ssize_t n = send(link.inner, link.toInner.data(), link.toInner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                link.toInner.erase(0, static_cast<std::size_t>(n));
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                link.done = true;
            }
        }
        if (link.toClient.size() < LINK_BUFFER && !link.innerEnded) {
            const ssize_t n = recv(link.inner, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                link.innerEnded = true;
            } else if (n > 0) {
                link.toClient.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
                moved = true;
            }
        }
        if (!link.toClient.empty()) {
            const int n = link.tls->Write(reinterpret_cast<const unsigned char*>(link.toClient.data()),
                                          static_cast<int>(link.toClient.size()), &step);
            if (n < 0) {
                link.done = true;
            } else if (n > 0) {
                link.toClient.erase(0, static_cast<std::size_t>(n));
                moved = true;
            }
        }
        link.done = link.done || (link.innerEnded && link.toClient.empty());
    }
}

void CHttpServer::StepSocket(CSocket& socket, short events)
{
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[READ_CHUNK];
        const ssize_t n = recv(socket.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            socket.gone = true;
            return;
        }
        if (n > 0 && !socket.closing) {
            socket.decoder.Feed(buf, static_cast<std::size_t>(n));
            Deliver(socket);
        }
    }
    Flush(socket);
}

// The client's frames, handed to the site; the site may Send or Close
// meanwhile (the socket stays where it is until Reap).
void CHttpServer::Deliver(CSocket& socket)
{
    const CWebSocketId id = socket.id;
    for (CWsDecoder::Event e = socket.decoder.Next(); e.kind != CWsDecoder::Kind::None && !socket.closing;
         e = socket.decoder.Next()) {
        switch (e.kind) {
        case CWsDecoder::Kind::Text:
        case CWsDecoder::Kind::Binary:
            m_site.SocketMessage(id, e.data, e.kind == CWsDecoder::Kind::Binary);
            break;
        case CWsDecoder::Kind::Ping:
            AppendWsFrame(&socket.out, WS_PONG, e.data.data(), e.data.size());
            break;
        case CWsDecoder::Kind::Close:
            StartClose(socket, e.code == WS_CLOSE_NO_STATUS ? WS_CLOSE_NORMAL : e.code, "");
            break;
        case CWsDecoder::Kind::Error:
            StartClose(socket, e.code, e.data);
            break;
        default:
            break;
        }
    }
}

void CHttpServer::Flush(CSocket& socket)
{
    if (socket.fd < 0)
        return;
    while (!socket.out.empty()) {
        const ssize_t n = send(socket.fd, socket.out.data(), socket.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            socket.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            socket.gone = true;
        break;
    }
    if (socket.closing && socket.out.empty())
        socket.gone = true;
}

void CHttpServer::StartClose(CSocket& socket, int code, const std::string& reason)
{
    if (socket.closing)
        return;
    socket.out += WsCloseFrame(code, reason);
    socket.closing = true;
    socket.closeEnd = tq::CDeadline::InMs(CLOSE_MS);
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

bool CHttpServer::Send(CWebSocketId id, const std::string& bytes, bool binary)
{
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end() || found->second->closing || found->second->gone)
        return false;
    CSocket& socket = *found->second;
    if (socket.out.size() + bytes.size() > m_config.maxQueue) {
        Say(WHO, "a browser's WebSocket dropped: it reads too slowly");
        socket.out.clear();
        socket.gone = true;
        m_mhdDue = true;  // reaped at the next turn
        return false;
    }
    AppendWsFrame(&socket.out, binary ? WS_BINARY : WS_TEXT, bytes.data(), bytes.size());
    Flush(socket);
    return true;
}

std::size_t CHttpServer::Queued(CWebSocketId id) const
{
    const auto found = m_sockets.find(id);
    return found == m_sockets.end() ? 0 : found->second->out.size();
}

void CHttpServer::Close(CWebSocketId id)
{
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end())
        return;
    StartClose(*found->second, WS_CLOSE_NORMAL, "");
    Flush(*found->second);
    m_mhdDue = true;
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

std::string CHttpServer::Header(MHD_Connection* connection, const char* name) const
{
    const char* value = m_api->MHD_lookup_connection_value(connection, MHD_HEADER_KIND_, name);
    return value != nullptr ? value : "";
}

int CHttpServer::Reply(MHD_Connection* connection, const CHttpReply& reply, const char* header, const char* value)
{
    MHD_Response* r = m_api->MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                              MHD_RESPMEM_MUST_COPY_);
    if (r == nullptr)
        return 0;
    m_api->MHD_add_response_header(r, "Content-Type", reply.type.c_str());
    m_api->MHD_add_response_header(r, "Cache-Control", reply.cache ? "max-age=300" : "no-store");
    m_api->MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    m_api->MHD_add_response_header(r, "X-Frame-Options", "DENY");
    m_api->MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (header != nullptr)
        m_api->MHD_add_response_header(r, header, value);
    const int queued = m_api->MHD_queue_response(connection, static_cast<unsigned int>(reply.status), r);
    m_api->MHD_destroy_response(r);
    return queued;
}

CHttpVerdict CHttpServer::Verdict(MHD_Connection* connection, const CHttpPeer& peer)
{
    const std::string authorization = Header(connection, "Authorization");
    if (peer.certificate.empty() && m_config.users != nullptr && !authorization.empty() && (peer.tls || peer.loopback)) {
        const auto passed = m_passed.find(authorization);
        if (passed != m_passed.end()) {
            CHttpVerdict v;
            v.user = passed->second;
            v.user.address = peer.address;
            return v;
        }
    }
    CHttpVerdict v = Authorize(peer, authorization, m_config.users, m_loopback);
    v.user.address = peer.address;
    if (v.status == 0 && m_config.users != nullptr && peer.certificate.empty() && !authorization.empty()) {
        if (m_passed.size() >= PASSED_MAX)
            m_passed.clear();
        m_passed[authorization] = v.user;
    }
    return v;
}

int CHttpServer::OnRequest(MHD_Connection* connection, const char* url, const char* method, void** state)
{
    const void* info = m_api->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD_);
    const auto peer = info != nullptr ? m_peers.find(*static_cast<const int*>(info)) : m_peers.end();
    if (peer == m_peers.end())
        return Reply(connection, CHttpReply::Status(500, "unknown connection\n"));
    const std::string verb = method;
    if (verb != "GET" && verb != "HEAD")
        return Reply(connection, CHttpReply::Status(405, "only GET here\n"), "Allow", "GET, HEAD");
    const std::string path = url;
    const bool upgrade = HasToken(Header(connection, "Upgrade"), "websocket");
    const std::string origin = Header(connection, "Origin");
    // A browser's page of another site may not use the browser's login here.
    // Browsers always send an Origin; a client without one brings no
    // browser's login to misuse.
    if (upgrade && !origin.empty() && !SameOrigin(origin, Header(connection, "Host"), peer->second.tls))
        return Reply(connection, CHttpReply::Status(403, "a WebSocket from another site\n"));
    const CHttpVerdict verdict = Verdict(connection, peer->second);
    if (verdict.status == 401)
        return Reply(connection, CHttpReply::Status(401, "who are you?\n"), "WWW-Authenticate",
                     "Basic realm=\"tqser\", charset=\"UTF-8\"");
    if (verdict.status != 0)
        return Reply(connection, CHttpReply::Status(verdict.status, verdict.why + "\n"));
    if (upgrade)
        return Upgrade(connection, path, peer->second, verdict.user, state);
    return Reply(connection, m_site.Get(path, verdict.user));
}

int CHttpServer::Upgrade(MHD_Connection* connection, const std::string& path, const CHttpPeer&, const CHttpUser& user,
                         void** state)
{
    std::string key;
    if (!FromBase64(Header(connection, "Sec-WebSocket-Key"), &key) || key.size() != 16 ||
        !HasToken(Header(connection, "Connection"), "upgrade"))
        return Reply(connection, CHttpReply::Status(400, "not a WebSocket handshake\n"));
    if (Header(connection, "Sec-WebSocket-Version") != "13")
        return Reply(connection, CHttpReply::Status(426, "WebSocket version 13 only\n"), "Sec-WebSocket-Version", "13");
    const CWebSocketId id = ++m_nextId;
    auto socket = std::make_unique<CSocket>(m_config.maxMessage);
    socket->id = id;
    m_sockets[id] = std::move(socket);
    if (!m_site.OpenSocket(path, user, id)) {
        m_sockets.erase(id);
        return Reply(connection, CHttpReply::NotFound());
    }
    MHD_Response* r = m_api->MHD_create_response_for_upgrade(UpgradeThunk, this);
    if (r == nullptr) {
        m_sockets[id]->gone = true;
        return 0;
    }
    m_api->MHD_add_response_header(r, "Upgrade", "websocket");
    m_api->MHD_add_response_header(r, "Sec-WebSocket-Accept",
                                   WsAcceptKey(Header(connection, "Sec-WebSocket-Key")).c_str());
    const int queued = m_api->MHD_queue_response(connection, 101, r);
    m_api->MHD_destroy_response(r);
    *state = AsState(id);
    return queued;
}

void CHttpServer::OnUpgrade(void* state, const char* extraIn, std::size_t extraSize, int fd,
                            MHD_UpgradeResponseHandle* urh)
{
    const auto found = m_sockets.find(OfState(state));
    if (found == m_sockets.end() || found->second->gone) {
        m_api->MHD_upgrade_action(urh, MHD_UPGRADE_ACTION_CLOSE_);
        return;
    }
    CSocket& socket = *found->second;
    socket.fd = fd;
    socket.urh = urh;
    // Frames the client sent right behind its request.
    if (extraSize > 0) {
        socket.decoder.Feed(extraIn, extraSize);
        Deliver(socket);
    }
    Flush(socket);
}

void CHttpServer::OnCompleted(void** state)
{
    // A WebSocket whose upgrade never came: its connection ended first.
    const auto found = m_sockets.find(OfState(*state));
    if (*state != nullptr && found != m_sockets.end() && found->second->fd < 0)
        found->second->gone = true;
}

void CHttpServer::OnConnection(MHD_Connection* connection, void** context, int what)
{
    // The socket the library holds, kept with the connection: at its close
    // the peer's record goes.
    if (what == MHD_CONNECTION_NOTIFY_STARTED_) {
        const void* info = m_api->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD_);
        *context = info != nullptr ? AsState(static_cast<CWebSocketId>(*static_cast<const int*>(info)) + 1) : nullptr;
    } else if (what == MHD_CONNECTION_NOTIFY_CLOSED_ && *context != nullptr) {
        m_peers.erase(static_cast<int>(OfState(*context) - 1));
    }
}

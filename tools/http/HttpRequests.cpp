// The HTTP library's callbacks: each request checked (method, Origin, who
// asks) and answered by the site, or upgraded to a WebSocket.
#include "http/HttpServer.h"

#include <cctype>
#include <cstdint>

#include "http/HttpConnections.h"

namespace {

const std::size_t PASSED_MAX = 64;

void UpgradeThunk(void* cls, MHD_Connection*, void* state, const char* extraIn, std::size_t extraSize, int fd,
                  MHD_UpgradeResponseHandle* urh)
{
    static_cast<CHttpServer*>(cls)->OnUpgrade(state, extraIn, extraSize, fd, urh);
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

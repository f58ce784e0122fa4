// The WebSockets once the library handed them over: the browser's frames
// to the site, the site's messages framed to it (a bounded queue), the close.
#include "http/HttpServer.h"

#include <cerrno>
#include <sys/socket.h>

#include "base/Report.h"
#include "http/HttpConnections.h"

namespace {

const long long CLOSE_MS = 2000;               // a WebSocket's close: its last frames' time

}  // namespace

// Reads at most one chunk per call and leaves the rest in the kernel for a later one. A hang-up or
// an error goes through recv as well, which tells data still to be read from the end.
void CHttpServer::StepSocket(CSocket& socket, short events)
{
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[READ_CHUNK];
        const ssize_t n = recv(socket.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            socket.gone = true;
            return;
        }
        // Once closing, bytes are still read but thrown away: the browser's end is noticed, and no
        // further message reaches the site.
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
    // The test of closing comes after each Next, so when the site calls Close from SocketMessage,
    // an event already decoded is dropped rather than delivered.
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
            // "No status" only stands for a close frame without a code and may not be sent itself,
            // so it is answered as a normal close; any other code is echoed.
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
    // Without a descriptor the frames stay in the queue, and a close that has begun cannot count
    // as finished here.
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
    // The socket is finished when its own close frame has been handed to the kernel; the browser's
    // answer is not waited for.
    if (socket.closing && socket.out.empty())
        socket.gone = true;
}

void CHttpServer::StartClose(CSocket& socket, int code, const std::string& reason)
{
    if (socket.closing)
        return;
    // The close frame goes behind the messages already queued, so those leave first. Setting
    // closing then makes Send refuse more, and a second StartClose changes neither the code nor
    // the deadline.
    socket.out += WsCloseFrame(code, reason);
    socket.closing = true;
    socket.closeEnd = tq::CDeadline::InMs(CLOSE_MS);
}

bool CHttpServer::Send(CWebSocketId id, const std::string& bytes, bool binary)
{
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end() || found->second->closing || found->second->gone)
        return false;
    CSocket& socket = *found->second;
    // With the default limit of 1048576, 1000000 bytes waiting and a message of 50000 make
    // 1050000, so the browser is dropped. The new frame's own header is not counted.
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

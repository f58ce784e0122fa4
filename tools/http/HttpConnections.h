#ifndef TQSER_TOOL_HTTPCONNECTIONS_H
#define TQSER_TOOL_HTTPCONNECTIONS_H

// What the web side keeps of a connection beside the HTTP library: a TLS
// client's link, a WebSocket; and the bounds its files share. The server's
// members by concern: HttpServer.cpp (the listeners, the loop's turns),
// HttpTlsLinks.cpp (TLS ended over a socket pair), HttpSockets.cpp (the
// WebSockets' frames), HttpRequests.cpp (the library's callbacks, the
// requests answered).

#include <cstddef>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Deadline.h"
#include "http/HttpServer.h"
#include "http/WebSocket.h"
#include "tls/TlsStream.h"

const char* const WHO = "http";
const long long HANDSHAKE_MS = 10000;          // a TLS handshake, as the bridge's
const std::size_t LINK_BUFFER = 64 * 1024;     // each way of a TLS connection
const std::size_t READ_CHUNK = 16 * 1024;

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

#endif

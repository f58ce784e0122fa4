#ifndef TQSER_TOOL_HTTPSERVER_H
#define TQSER_TOOL_HTTPSERVER_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Deadline.h"
#include "bridge/Cidr.h"
#include "bridge/Endpoint.h"
#include "http/HttpAccess.h"
#include "http/HttpSite.h"
#include "http/MhdApi.h"
#include "loop/Poller.h"
#include "tls/TlsStream.h"

struct CHttpConfig {
    std::vector<CEndpoint> listen;      // every one loopback, or TLS and a check of who comes
    const CTlsContext* tls = nullptr;   // TLS on every connection; not owned (SetTls at a reload)
    bool clientCertificates = false;    // `tls` asks every client for a certificate (--tls-ca)
    const CHttpUsers* users = nullptr;  // --http-users; not owned (SetUsers at a reload)
    std::vector<CCidr> allow;           // --allow; empty lets every address in
    std::size_t maxMessage = 64 * 1024;  // the largest message a browser may send
    std::size_t maxQueue = 1024 * 1024;  // what may wait for one browser; beyond, it is dropped
    std::size_t maxConnections = 64;
};

// --http's [HOST:]PORT (127.0.0.1 without a host; [::1]:PORT for IPv6; a
// name's every address): EXIT_OK, or EXIT_USAGE with `*error`.
int HttpListenEndpoints(const std::string& where, std::vector<CEndpoint>* out, std::string* error);

// The web side in the tool's one poll loop: listening sockets of its own,
// the HTTP library driven from outside (no thread of its own, no listener),
// TLS ended here and handed on as plaintext, WebSockets framed here.
class CHttpServer {
public:
    explicit CHttpServer(IHttpSite& site);
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Checks the plan, loads the library, listens (the config moved in: no
    // copy of its lists): EXIT_OK, or EXIT_USAGE
    // (a refused plan) or EXIT_FAILED with `*error`.
    int Start(CHttpConfig config, std::string* error);
    // The port of listen endpoint `i` (the kernel's choice when 0 was asked).
    int Port(std::size_t i) const;

    void AddTo(Poller& poller);
    void Handle(const Poller& poller);
    // Milliseconds until something is due, -1 when nothing is.
    int TimeoutMs() const;

    // A message to the browser of `id`: false when it is gone or closing,
    // or dropped now because it reads too slowly.
    bool Send(CWebSocketId id, const std::string& bytes, bool binary);
    // Bytes waiting for that browser.
    std::size_t Queued(CWebSocketId id) const;
    // A normal close; SocketClosed follows.
    void Close(CWebSocketId id);
    void SetTls(const CTlsContext* tls) { m_config.tls = tls; }
    void SetUsers(const CHttpUsers* users);
    // Everything closed, SocketClosed said for every open WebSocket.
    void Stop();

    // The library's callbacks, by way of the server.
    int OnRequest(MHD_Connection* connection, const char* url, const char* method, void** state);
    void OnUpgrade(void* state, const char* extraIn, std::size_t extraSize, int fd, MHD_UpgradeResponseHandle* urh);
    void OnCompleted(void** state);
    void OnConnection(MHD_Connection* connection, void** context, int what);

private:
    struct CTlsLink;
    struct CSocket;

    void Accept(int listener);
    void HandOn(int fd, const sockaddr_storage& addr, const CHttpPeer& peer);
    void StepLink(CTlsLink& link);
    void StepSocket(CSocket& socket, short events);
    void Deliver(CSocket& socket);
    void Flush(CSocket& socket);
    void StartClose(CSocket& socket, int code, const std::string& reason);
    void Reap();
    int Reply(MHD_Connection* connection, const CHttpReply& reply, const char* header = nullptr,
              const char* value = nullptr);
    int Upgrade(MHD_Connection* connection, const std::string& path, const CHttpPeer& peer, const CHttpUser& user,
                void** state);
    CHttpVerdict Verdict(MHD_Connection* connection, const CHttpPeer& peer);
    std::string Header(MHD_Connection* connection, const char* name) const;

    IHttpSite& m_site;
    CHttpConfig m_config;
    const CMhdApi* m_api = nullptr;
    MHD_Daemon* m_daemon = nullptr;
    int m_epollFd = -1;
    bool m_loopback = false;
    bool m_mhdDue = false;
    std::vector<int> m_listeners;
    std::vector<int> m_listenSlots;
    int m_epollSlot = -1;
    std::map<int, CHttpPeer> m_peers;  // by the socket the library holds
    std::vector<std::unique_ptr<CTlsLink>> m_links;
    std::map<CWebSocketId, std::unique_ptr<CSocket>> m_sockets;
    CWebSocketId m_nextId = 0;
    std::map<std::string, CHttpUser> m_passed;  // Authorization headers let in: crypt once, not per request
};

#endif

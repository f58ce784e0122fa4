#ifndef TQSER_TOOL_TLSSTREAM_H
#define TQSER_TOOL_TLSSTREAM_H

#include <cstddef>
#include <string>

#include "tls/TlsApi.h"

// What the peers of one side share: the certificate and key it shows, the
// authorities it checks the other's certificate against. Files are read
// when it is made; a new one is made to read them again, and the sessions
// of the old one go on.
class CTlsContext {
public:
    // A server's: `ca` non-empty asks every client for a certificate that
    // verifies against it. A client's: the server's certificate and name
    // verify against `ca` (the system's store without it); `cert`/`key`
    // when the server asks for one.
    static CTlsContext* Make(bool server, const std::string& cert, const std::string& key, const std::string& ca,
                             std::string* error);
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    const CTlsApi& Api() const { return *m_api; }
    ssl_ctx_st* Handle() const { return m_ctx; }
    bool Server() const { return m_server; }

private:
    CTlsContext(const CTlsApi* api, ssl_ctx_st* ctx, bool server) : m_api(api), m_ctx(ctx), m_server(server) {}
    const CTlsApi* m_api;
    ssl_ctx_st* m_ctx;
    bool m_server;
};

// One TLS connection over a non-blocking socket, stepped by the loop: the
// handshake and every read and write return at once, saying which event
// they wait for.
class CTlsStream {
public:
    enum class Step { Done, WantRead, WantWrite, Failed };

    // `host`: the server's name to verify (a client's side), "" for none.
    CTlsStream(const CTlsContext& context, int fd, const std::string& host);
    ~CTlsStream();
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    // One step of the handshake; after Failed, Why() says why.
    Step Handshake();
    bool Established() const { return m_established; }
    // Bytes read (> 0), 0 when none is there now (WantRead/WantWrite in
    // `*step`), -1 when the peer closed or the connection failed.
    int Read(unsigned char* buf, int size, Step* step);
    // Bytes the library holds, already decrypted: read them before the next wait.
    bool Pending() const;
    // Bytes taken (> 0), 0 when the connection takes none now, -1 failed.
    int Write(const unsigned char* data, int len, Step* step);
    const std::string& Why() const { return m_why; }
    // The peer's certificate's subject, "" when it showed none.
    std::string PeerSubject() const;

private:
    Step Result(int rc, const char* what);

    const CTlsApi& m_api;
    ssl_st* m_ssl;
    bool m_server;
    bool m_established = false;
    std::string m_why;
};

#endif

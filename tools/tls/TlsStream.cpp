/*
 * Runs TLS over a socket without blocking, through the table that TlsApi loads. CTlsContext::Make
 * builds the shared settings, and each CTlsStream takes its connection from such a context. The
 * caller repeats Handshake until Done and then uses Read and Write; each of these clears the error
 * state, makes one library call and lets Result turn a shortfall into a Step. A certificate
 * refused during the handshake is noted in a map shared by the connections, where PeerSubject
 * finds it.
 */
#include "tls/TlsStream.h"

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// The subject of a certificate the verification refused, by connection:
// the library keeps no peer certificate it refused, and a refusal is
// logged with it. One loop, one thread: no lock.
std::map<const ssl_st*, std::string>& Refused()
{
    static std::map<const ssl_st*, std::string> refused;
    return refused;
}
// The verify callback has no parameter for the table, so it finds it here; Make sets it before
// handing out a context.
const CTlsApi* g_api = nullptr;

// A null certificate gives "", and a subject too long for the buffer is cut.
std::string Subject(const CTlsApi& api, x509_st* cert)
{
    char buf[512] = "";
    if (cert != nullptr)
        api.X509_NAME_oneline(api.X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// The library's verdict stands; only the subject is noted.
int NoteRefused(int ok, void* store)
{
    if (ok == 0 && g_api != nullptr) {
        // The library keeps the connection in the store's extra data, under the index this call
        // returns.
        const auto* ssl = static_cast<const ssl_st*>(
            g_api->X509_STORE_CTX_get_ex_data(store, g_api->SSL_get_ex_data_X509_STORE_CTX_idx()));
        // Only the first refusal of a connection is kept.
        if (ssl != nullptr && Refused().count(ssl) == 0)
            Refused()[ssl] = Subject(*g_api, g_api->X509_STORE_CTX_get0_cert(store));
    }
    return ok;
}

}  // namespace

CTlsContext* CTlsContext::Make(bool server, const std::string& cert, const std::string& key, const std::string& ca,
                               std::string* error)
{
    const CTlsApi* api = TlsApi(error);
    if (api == nullptr)
        return nullptr;
    // Errors left by earlier calls would otherwise show up in this one's message.
    api->ERR_clear_error();
    ssl_ctx_st* ctx = api->SSL_CTX_new(server ? api->TLS_server_method() : api->TLS_client_method());
    if (ctx == nullptr) {
        *error = "cannot set up TLS: " + TlsError(*api);
        return nullptr;
    }
    // From here `made` owns `ctx`, so `fail` deletes `made` alone and the destructor frees the
    // context.
    CTlsContext* made = new CTlsContext(api, ctx, server);
    api->SSL_CTX_ctrl(ctx, TLS_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION_CODE, nullptr);
    api->SSL_CTX_ctrl(ctx, TLS_CTRL_MODE, TLS_MODE_ENABLE_PARTIAL_WRITE | TLS_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    const auto fail = [&](const std::string& what) {
        *error = what + ": " + TlsError(*api);
        delete made;
        return nullptr;
    };
    if (!cert.empty() && api->SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        return fail("cannot read the certificate '" + cert + "'");
    if (!key.empty() && api->SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), TLS_FILETYPE_PEM) != 1)
        return fail("cannot read the key '" + key + "'");
    if (!cert.empty() && !key.empty() && api->SSL_CTX_check_private_key(ctx) != 1)
        return fail("the key '" + key + "' is not the certificate's '" + cert + "'");
    if (!ca.empty() && api->SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
        return fail("cannot read the authorities '" + ca + "'");
    if (ca.empty() && !server)
        api->SSL_CTX_set_default_verify_paths(ctx);
    // A client verifies its server in every case: flags 1. A server with `ca` gets 1 | 2 = 3,
    // which also refuses a client that shows no certificate; without `ca` it asks for none.
    if (!server || !ca.empty())
        api->SSL_CTX_set_verify(ctx, TLS_VERIFY_PEER | (server ? TLS_VERIFY_FAIL_IF_NO_PEER_CERT : 0), NoteRefused);
    g_api = api;
    return made;
}

CTlsContext::~CTlsContext()
{
    m_api->SSL_CTX_free(m_ctx);
}

CTlsStream::CTlsStream(const CTlsContext& context, int fd, const std::string& host)
    : m_api(context.Api()), m_ssl(m_api.SSL_new(context.Handle())), m_server(context.Server())
{
    // The constructor cannot return an error; Handshake reports the null connection as Failed.
    if (m_ssl == nullptr)
        return;
    m_api.SSL_set_fd(m_ssl, fd);
    if (!host.empty()) {
        // The first call sends the name to the server, so that it can pick its certificate; the
        // second has the name checked against that certificate.
        m_api.SSL_ctrl(m_ssl, TLS_CTRL_SET_TLSEXT_HOSTNAME, TLS_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
        m_api.SSL_set1_host(m_ssl, host.c_str());
    }
}

CTlsStream::~CTlsStream()
{
    if (m_ssl == nullptr)
        return;
    // A close notify when the socket takes it now; never a wait.
    if (m_established)
        m_api.SSL_shutdown(m_ssl);
    // Must come before SSL_free: a later connection may get the same address and would inherit the
    // old subject.
    Refused().erase(m_ssl);
    m_api.SSL_free(m_ssl);
}

CTlsStream::Step CTlsStream::Result(int rc, const char* what)
{
    // SSL_get_error looks at the error queue, so it has to run before TlsError empties it.
    switch (m_api.SSL_get_error(m_ssl, rc)) {
    case TLS_ERROR_WANT_READ:
        return Step::WantRead;
    case TLS_ERROR_WANT_WRITE:
        return Step::WantWrite;
    // The peer ended the session with a close notify; for Read and Write this too becomes -1.
    case TLS_ERROR_ZERO_RETURN:
        m_why = "closed";
        return Step::Failed;
    case TLS_ERROR_SYSCALL: {
        const std::string library = TlsError(m_api);
        m_why = !library.empty() ? library : errno != 0 ? std::strerror(errno) : "the peer closed";
        return Step::Failed;
    }
    default: {
        const long verify = m_api.SSL_get_verify_result(m_ssl);
        const std::string library = TlsError(m_api);
        // The verify text is left out when the result is 0, and the brackets when the queue held
        // nothing.
        m_why = std::string(what) + " failed" + (verify != 0 ? std::string(": ") + m_api.X509_verify_cert_error_string(verify) : "") +
                (library.empty() ? "" : " (" + library + ")");
        return Step::Failed;
    }
    }
}

CTlsStream::Step CTlsStream::Handshake()
{
    if (m_ssl == nullptr) {
        m_why = "cannot set up TLS";
        return Step::Failed;
    }
    if (m_established)
        return Step::Done;
    m_api.ERR_clear_error();
    // Result reads errno after a system error; zeroing it keeps an older value from being
    // reported.
    errno = 0;
    const int rc = m_server ? m_api.SSL_accept(m_ssl) : m_api.SSL_connect(m_ssl);
    if (rc == 1) {
        m_established = true;
        return Step::Done;
    }
    return Result(rc, "the TLS handshake");
}

int CTlsStream::Read(unsigned char* buf, int size, Step* step)
{
    m_api.ERR_clear_error();
    errno = 0;
    const int n = m_api.SSL_read(m_ssl, buf, size);
    if (n > 0)
        return n;
    *step = Result(n, "a TLS read");
    // A read may also have to wait for WantWrite, so the caller must go by `*step` and not by the
    // direction.
    return *step == Step::Failed ? -1 : 0;
}

bool CTlsStream::Pending() const
{
    return m_ssl != nullptr && m_api.SSL_pending(m_ssl) > 0;
}

int CTlsStream::Write(const unsigned char* data, int len, Step* step)
{
    m_api.ERR_clear_error();
    errno = 0;
    // With partial writes on, n may be less than len: 300 of 1000 taken leaves 700 for the caller
    // to send. After a 0, the retry must start with the same bytes.
    const int n = m_api.SSL_write(m_ssl, data, len);
    if (n > 0)
        return n;
    *step = Result(n, "a TLS write");
    return *step == Step::Failed ? -1 : 0;
}

std::string CTlsStream::PeerSubject() const
{
    // This call hands over a reference, hence the X509_free below.
    x509_st* cert = m_ssl != nullptr ? m_api.SSL_get_peer_certificate(m_ssl) : nullptr;
    if (cert == nullptr) {
        const auto refused = Refused().find(m_ssl);
        return refused != Refused().end() ? refused->second : "";
    }
    const std::string subject = Subject(m_api, cert);
    m_api.X509_free(cert);
    return subject;
}

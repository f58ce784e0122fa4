#ifndef TQSER_TOOL_TLSAPI_H
#define TQSER_TOOL_TLSAPI_H

#include <string>

// The TLS library, loaded at the first use of a TLS option (as a service
// loads its optional libraries): the armhf tool starts on a board without
// it, and says what is missing only when TLS is asked for. Only the calls
// the tool makes, by their names in the library (OpenSSL 3, or 1.1).
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;
struct X509_name_st;

struct CTlsApi {
    const ssl_method_st* (*TLS_server_method)();
    const ssl_method_st* (*TLS_client_method)();
    ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st*);
    void (*SSL_CTX_free)(ssl_ctx_st*);
    long (*SSL_CTX_ctrl)(ssl_ctx_st*, int, long, void*);
    int (*SSL_CTX_use_certificate_chain_file)(ssl_ctx_st*, const char*);
    int (*SSL_CTX_use_PrivateKey_file)(ssl_ctx_st*, const char*, int);
    int (*SSL_CTX_check_private_key)(const ssl_ctx_st*);
    int (*SSL_CTX_load_verify_locations)(ssl_ctx_st*, const char*, const char*);
    int (*SSL_CTX_set_default_verify_paths)(ssl_ctx_st*);
    void (*SSL_CTX_set_verify)(ssl_ctx_st*, int, int (*)(int, void*));
    ssl_st* (*SSL_new)(ssl_ctx_st*);
    void (*SSL_free)(ssl_st*);
    int (*SSL_set_fd)(ssl_st*, int);
    long (*SSL_ctrl)(ssl_st*, int, long, void*);
    int (*SSL_set1_host)(ssl_st*, const char*);
    int (*SSL_accept)(ssl_st*);
    int (*SSL_connect)(ssl_st*);
    int (*SSL_read)(ssl_st*, void*, int);
    int (*SSL_write)(ssl_st*, const void*, int);
    int (*SSL_pending)(const ssl_st*);
    int (*SSL_get_error)(const ssl_st*, int);
    int (*SSL_shutdown)(ssl_st*);
    long (*SSL_get_verify_result)(const ssl_st*);
    x509_st* (*SSL_get_peer_certificate)(const ssl_st*);
    X509_name_st* (*X509_get_subject_name)(const x509_st*);
    char* (*X509_NAME_oneline)(const X509_name_st*, char*, int);
    void (*X509_free)(x509_st*);
    const char* (*X509_verify_cert_error_string)(long);
    x509_st* (*X509_STORE_CTX_get0_cert)(void*);
    void* (*X509_STORE_CTX_get_ex_data)(void*, int);
    int (*SSL_get_ex_data_X509_STORE_CTX_idx)();
    unsigned long (*ERR_get_error)();
    void (*ERR_error_string_n)(unsigned long, char*, std::size_t);
    void (*ERR_clear_error)();
};

// The library's calls, loaded once; null and `*error` (what to install)
// when it is not there.
const CTlsApi* TlsApi(std::string* error);

// The library's last error as text, the queue emptied: "" when none.
std::string TlsError(const CTlsApi& api);

// The library's constants the tool uses (stable across its versions).
enum : int {
    TLS_FILETYPE_PEM = 1,
    TLS_VERIFY_PEER = 0x01,
    TLS_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02,
    TLS_ERROR_SSL = 1,
    TLS_ERROR_WANT_READ = 2,
    TLS_ERROR_WANT_WRITE = 3,
    TLS_ERROR_SYSCALL = 5,
    TLS_ERROR_ZERO_RETURN = 6,
    TLS_CTRL_SET_TLSEXT_HOSTNAME = 55,
    TLS_CTRL_SET_MIN_PROTO_VERSION = 123,
    TLS_CTRL_MODE = 33,
    TLS_NAMETYPE_host_name = 0,
    TLS1_2_VERSION_CODE = 0x0303,
    // Writes may go in parts, and a retried write may come from another
    // place of the queue (it moves as bytes go).
    TLS_MODE_ENABLE_PARTIAL_WRITE = 0x01,
    TLS_MODE_ACCEPT_MOVING_WRITE_BUFFER = 0x02,
};

#endif

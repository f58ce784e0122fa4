/*
 * Opens the OpenSSL shared library at run time and fills one table of function pointers from it.
 * TlsApi tries the names in LIBRARIES in order and Load looks up each call by name. The outcome,
 * good or bad, stays in function statics for the rest of the process. TlsError works through that
 * table, so it needs a TlsApi call that succeeded first.
 */
#include "tls/TlsApi.h"

#include <dlfcn.h>

#include "base/LibraryCall.h"

namespace {

// Debian 12's library, then the one of older boards; the calls the tool
// makes exist in both (the peer certificate under two names).
const char* const LIBRARIES[] = {"libssl.so.3", "libssl.so.1.1"};

bool Load(void* lib, CTlsApi* api)
{
    bool ok = true;
// The lookup stands left of `&& ok`, so it still runs after an earlier miss; one miss is enough to
// make the result false.
#define TAKE(name) ok = TakeLibraryCall(lib, #name, &api->name) && ok
    TAKE(TLS_server_method);
    TAKE(TLS_client_method);
    TAKE(SSL_CTX_new);
    TAKE(SSL_CTX_free);
    TAKE(SSL_CTX_ctrl);
    TAKE(SSL_CTX_use_certificate_chain_file);
    TAKE(SSL_CTX_use_PrivateKey_file);
    TAKE(SSL_CTX_check_private_key);
    TAKE(SSL_CTX_load_verify_locations);
    TAKE(SSL_CTX_set_default_verify_paths);
    TAKE(SSL_CTX_set_verify);
    TAKE(SSL_new);
    TAKE(SSL_free);
    TAKE(SSL_set_fd);
    TAKE(SSL_ctrl);
    TAKE(SSL_set1_host);
    TAKE(SSL_accept);
    TAKE(SSL_connect);
    TAKE(SSL_read);
    TAKE(SSL_write);
    TAKE(SSL_pending);
    TAKE(SSL_get_error);
    TAKE(SSL_shutdown);
    TAKE(SSL_get_verify_result);
    TAKE(X509_get_subject_name);
    TAKE(X509_NAME_oneline);
    TAKE(X509_free);
    TAKE(X509_verify_cert_error_string);
    TAKE(X509_STORE_CTX_get0_cert);
    TAKE(X509_STORE_CTX_get_ex_data);
    TAKE(SSL_get_ex_data_X509_STORE_CTX_idx);
    TAKE(ERR_get_error);
    TAKE(ERR_error_string_n);
    TAKE(ERR_clear_error);
#undef TAKE
    // OpenSSL 3 names it SSL_get1_peer_certificate; 1.1 without the 1.
    if (!TakeLibraryCall(lib, "SSL_get1_peer_certificate", &api->SSL_get_peer_certificate))
        ok = TakeLibraryCall(lib, "SSL_get_peer_certificate", &api->SSL_get_peer_certificate) && ok;
    return ok;
}

}  // namespace

const CTlsApi* TlsApi(std::string* error)
{
    static CTlsApi api;
    static int state = 0;  // 0 not tried, 1 loaded, -1 missing
    static std::string why;
    if (state == 0) {
        // Set before the attempt, so a failure is final: later calls skip the loop and return the
        // kept message.
        state = -1;
        why = "TLS needs the OpenSSL library (the package libssl3):";
        for (const char* name : LIBRARIES) {
            // On success the handle is never closed, because the pointers in `api` lead into the
            // library.
            void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (lib != nullptr && Load(lib, &api)) {
                state = 1;
                break;
            }
            why += std::string(" ") + name + (lib != nullptr ? " lacks a call the tool makes;" : " is not installed;");
            if (lib != nullptr)
                dlclose(lib);
        }
        // Drops the semicolon after the last name, so the message ends "libssl.so.1.1 is not
        // installed".
        if (state < 0)
            why.pop_back();
    }
    if (state < 0) {
        *error = why;
        return nullptr;
    }
    return &api;
}

std::string TlsError(const CTlsApi& api)
{
    std::string text;
    // ERR_get_error removes the oldest entry each time and gives 0 once the queue is empty.
    for (unsigned long code = api.ERR_get_error(); code != 0; code = api.ERR_get_error()) {
        char buf[256];
        api.ERR_error_string_n(code, buf, sizeof buf);
        text = buf;  // the last is the most specific
    }
    return text;
}

#ifndef TQSER_TOOL_HTTPACCESS_H
#define TQSER_TOOL_HTTPACCESS_H

#include <string>
#include <sys/socket.h>
#include <vector>

// Who may use the web side, and as what.

// Whom a request or a WebSocket is for; `rw` may write to a line.
struct CHttpUser {
    std::string name;  // a users file's name, a certificate's subject, "" for a loopback server's anyone
    bool rw = false;
    std::string address;  // where the browser is, as the logs name it
};

// Why serving at the listen address is refused, or "" when it may serve:
// beyond loopback, only TLS, and only with a check of who comes (client
// certificates, or a users file).
std::string HttpAccessRefusal(bool loopback, bool tls, bool clientCertificates, bool usersFile);

// 127.0.0.0/8, ::1, and 127.x as an IPv4-mapped IPv6 address.
bool LoopbackAddress(const sockaddr_storage& addr);

// `origin` (a browser's Origin header) is the server's own as the request's
// Host header names it: http://HOST or https://HOST under TLS.
bool SameOrigin(const std::string& origin, const std::string& host, bool tls);

// One line of the users file: "name:crypt-hash:ro|rw".
struct CHttpUserEntry {
    std::string name;
    std::string hash;
    bool rw = false;
};

// The users file's text (blank lines and "#" lines skipped): "" or
// "FILE:LINE: what is wrong".
std::string ParseHttpUsers(const std::string& text, const std::string& file, std::vector<CHttpUserEntry>* out);

// The users of --http-users, checked with the C library's crypt(3)
// (yescrypt, sha512, ... as mkpasswd writes them), loaded at first use.
class CHttpUsers {
public:
    // Reads `file`: EXIT_OK, or EXIT_USAGE with `*error`.
    int Load(const std::string& file, std::string* error);
    void Set(std::vector<CHttpUserEntry> entries) { m_entries = std::move(entries); }
    // `name` with `password`: true and `*user`. A name nobody has costs as
    // much as a wrong password.
    bool Check(const std::string& name, const std::string& password, CHttpUser* user) const;

private:
    std::vector<CHttpUserEntry> m_entries;
};

// crypt(3) of `password` with the setting `hash`, loaded with dlopen: ""
// when the library or the method is missing (`*error` says which).
std::string CryptHash(const std::string& password, const std::string& hash, std::string* error);

// What one request brings to be let in.
struct CHttpPeer {
    bool tls = false;
    bool loopback = false;        // the client's address
    std::string certificate;      // a verified client certificate's subject, "" none
    std::string address;          // as the logs name it
};

// The verdict on a request: 0 let in as `user`; else the status to answer
// (401 asks for a password, 403 refuses) and `why`.
struct CHttpVerdict {
    int status = 0;
    CHttpUser user;
    std::string why;
};

// `authorization`: the request's Authorization header ("" none); `users`
// null without a users file; `loopbackServer`: the server listens on
// loopback only.
CHttpVerdict Authorize(const CHttpPeer& peer, const std::string& authorization, const CHttpUsers* users,
                       bool loopbackServer);

#endif

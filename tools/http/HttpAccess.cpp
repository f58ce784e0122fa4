#include "http/HttpAccess.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>

#include "base/LibraryCall.h"
#include "base/Report.h"
#include "http/WebSocket.h"

namespace {

// A setting crypt(3) knows on every board, for a name nobody has.
const char* const NOBODY_HASH = "$6$nobodynobody$";

bool LowerEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Equal texts, in a time that does not tell where they differ.
bool SameSecret(const std::string& a, const std::string& b)
{
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool NameText(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7F)
            return false;
    return true;
}

}  // namespace

std::string HttpAccessRefusal(bool loopback, bool tls, bool clientCertificates, bool usersFile)
{
    if (loopback)
        return "";
    if (!tls)
        return "serving HTTP beyond loopback needs TLS (--tls-cert and --tls-key): passwords and lines would "
               "cross the network in clear";
    if (!clientCertificates && !usersFile)
        return "serving HTTP beyond loopback needs --tls-ca (client certificates) or --http-users (passwords): "
               "anybody who reaches the port could use the lines";
    return "";
}

bool LoopbackAddress(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family != AF_INET6)
        return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

bool SameOrigin(const std::string& origin, const std::string& host, bool tls)
{
    return !host.empty() && LowerEquals(origin, (tls ? "https://" : "http://") + host);
}

std::string ParseHttpUsers(const std::string& text, const std::string& file, std::vector<CHttpUserEntry>* out)
{
    out->clear();
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        const std::size_t colon = line.find(':');
        const std::size_t last = line.rfind(':');
        if (colon == last)
            return where + "give a user as NAME:HASH:ro or NAME:HASH:rw";
        CHttpUserEntry e;
        e.name = line.substr(0, colon);
        e.hash = line.substr(colon + 1, last - colon - 1);
        const std::string role = line.substr(last + 1);
        if (!NameText(e.name))
            return where + "the name '" + e.name + "' is empty or holds a space or a control character";
        if (e.hash.size() < 3 || e.hash[0] != '$')
            return where + "the hash of '" + e.name + "' is not one mkpasswd writes ($y$..., $6$...)";
        if (role != "ro" && role != "rw")
            return where + "the access of '" + e.name + "' is '" + role + "', not ro or rw";
        e.rw = role == "rw";
        for (const CHttpUserEntry& seen : *out)
            if (seen.name == e.name)
                return where + "the name '" + e.name + "' is there twice";
        out->push_back(e);
    }
    return "";
}

int CHttpUsers::Load(const std::string& file, std::string* error)
{
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read the users file '" + file + "': " + std::strerror(errno);
        return EXIT_USAGE;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<CHttpUserEntry> entries;
    *error = ParseHttpUsers(text.str(), file, &entries);
    if (!error->empty())
        return EXIT_USAGE;
    m_entries = std::move(entries);
    return EXIT_OK;
}

bool CHttpUsers::Check(const std::string& name, const std::string& password, CHttpUser* user) const
{
    const CHttpUserEntry* found = nullptr;
    for (const CHttpUserEntry& e : m_entries)
        if (e.name == name)
            found = &e;
    std::string error;
    const std::string hash = found != nullptr ? found->hash : NOBODY_HASH;
    const std::string made = CryptHash(password, hash, &error);
    if (found == nullptr || made.empty() || !SameSecret(made, hash))
        return false;
    user->name = found->name;
    user->rw = found->rw;
    return true;
}

std::string CryptHash(const std::string& password, const std::string& hash, std::string* error)
{
    using CryptFn = char* (*)(const char*, const char*);
    static CryptFn crypt = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr || !TakeLibraryCall(lib, "crypt", &crypt))
            crypt = nullptr;
    }
    if (crypt == nullptr) {
        *error = "checking passwords needs the C library's crypt (the package libcrypt1)";
        return "";
    }
    const char* made = crypt(password.c_str(), hash.c_str());
    // A method the library lacks gives null or a text starting with '*'.
    if (made == nullptr || made[0] == '*') {
        *error = "the C library's crypt does not know the hash method of '" + hash.substr(0, 3) + "'";
        return "";
    }
    return made;
}

CHttpVerdict Authorize(const CHttpPeer& peer, const std::string& authorization, const CHttpUsers* users,
                       bool loopbackServer)
{
    CHttpVerdict v;
    if (!peer.certificate.empty()) {
        v.user = {peer.certificate, true, peer.address};
        return v;
    }
    if (users == nullptr) {
        if (loopbackServer && peer.loopback) {
            v.user.rw = true;
            return v;
        }
        v.status = 403;
        v.why = "nobody is let in here without a certificate";
        return v;
    }
    if (!peer.tls && !peer.loopback) {
        v.status = 403;
        v.why = "passwords only over TLS or loopback";
        return v;
    }
    v.status = 401;
    std::string pair;
    if (!LowerEquals(authorization.substr(0, 6), "basic ") || !FromBase64(authorization.substr(6), &pair) ||
        pair.find(':') == std::string::npos) {
        v.why = "no user given";
        return v;
    }
    const std::string name = pair.substr(0, pair.find(':'));
    if (!users->Check(name, pair.substr(pair.find(':') + 1), &v.user)) {
        v.why = "wrong user or password for '" + name + "'";
        return v;
    }
    v.status = 0;
    return v;
}

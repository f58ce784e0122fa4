/*
 * Turns the text of an address option into socket addresses, and a socket address back into text.
 * SplitHostPort cuts the text into the host and port that LookUpEndpoints takes, which tries the
 * host as a numeric address and asks the resolver only when it is none. Both word their errors
 * with the option's name, the first as its return value, the second through *error beside an exit
 * code. Nothing is kept between calls.
 */
#include "bridge/Endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "base/Args.h"
#include "base/Report.h"
#include "base/Resolve.h"

namespace {

// A numeric address of either family, as an endpoint at `port`.
bool Numeric(const std::string& host, long port, CEndpoint* out)
{
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        // The storage is larger than either family's address, so len has to record the size that
        // was really filled.
        std::memcpy(&out->addr, &v4, sizeof v4);
        out->len = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&out->addr, &v6, sizeof v6);
        out->len = sizeof v6;
        return true;
    }
    return false;
}

}  // namespace

std::string SplitHostPort(const std::string& where, const std::string& option, const char* defaultHost,
                          std::string* host, long* port)
{
    std::string portText;
    if (!where.empty() && where[0] == '[') {
        const std::size_t close = where.find(']');
        // In "[::1]:7000" close is 4: the host is the 3 characters from 1, and the port text
        // starts at 6. A bare "[::1]" fails this compare, as no colon follows the bracket.
        if (close == std::string::npos || where.compare(close, 2, "]:") != 0)
            return "give " + option + " as [IPV6]:PORT, not '" + where + "'";
        *host = where.substr(1, close - 1);
        portText = where.substr(close + 2);
    } else {
        // The last colon splits, so "::1:7000" gives the host "::1", whose own colons are caught
        // below and answered with the bracketed form.
        const std::size_t colon = where.rfind(':');
        if (colon == std::string::npos && defaultHost == nullptr)
            return "give " + option + " as HOST:PORT, not '" + where + "'";
        *host = colon == std::string::npos ? defaultHost : where.substr(0, colon);
        portText = colon == std::string::npos ? where : where.substr(colon + 1);
        if (host->find(':') != std::string::npos)
            return "put the IPv6 address of " + option + " in brackets: [" + *host + "]:" + portText;
        // ":7000" ends here even with a default host, which stands in only when the text has no
        // colon at all.
        if (host->empty())
            return "give " + option + " as HOST:PORT, not '" + where + "'";
    }
    if (!ParseNumber(portText, 1, 65535, port))
        return "port '" + portText + "' for " + option + " is not a network port (1 to 65535)";
    return "";
}

int LookUpEndpoints(const std::string& host, long port, const std::string& option, std::vector<CEndpoint>* out,
                    std::string* error)
{
    out->clear();
    CEndpoint one;
    if (Numeric(host, port, &one)) {
        out->push_back(one);
        return EXIT_OK;
    }
    if (!IsNameText(host)) {
        *error = "host '" + host + "' for " + option + " is not an address (10.0.0.2, [fd00::2]) nor a host name";
        return EXIT_USAGE;
    }
    // The root's dot names the same host; the hosts file does not know it.
    const std::string name = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    for (const addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
        // The length check keeps the copy below within the endpoint's storage.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof one.addr)
            continue;
        CEndpoint e;
        std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
        e.len = a->ai_addrlen;
        // The lookup was given no service, so the port is still to be filled in, in network byte
        // order.
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(static_cast<uint16_t>(port));
        out->push_back(e);
    }
    if (found != nullptr)
        freeaddrinfo(found);
    // Also reached with rc 0, when no answer was IPv4 or IPv6; there is then no resolver error to
    // quote.
    if (out->empty()) {
        *error = "cannot resolve host '" + host + "' for " + option + ": " + (rc != 0 ? gai_strerror(rc) : "no address");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

std::string EndpointName(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        char text[INET6_ADDRSTRLEN] = "?";
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + port;
    }
    // Any family other than AF_INET6 is read as IPv4.
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

#include "base/Resolve.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <map>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The names this run resolved, by the address the module was given: a
// message about the device names the host the user typed.
std::map<std::string, std::string>& NamesByAddress()
{
    static std::map<std::string, std::string> names;
    return names;
}

bool IsHostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

// A name with no IPv4 address may have others.
bool HasOtherAddress(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    freeaddrinfo(found);
    return true;
}

}  // namespace

bool IsNameText(const std::string& host)
{
    return !host.empty() && std::isalnum(static_cast<unsigned char>(host[0])) != 0 &&
           std::all_of(host.begin(), host.end(), IsHostChar) &&
           !std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsHostName(const std::string& text)
{
    // A fully qualified name may end in the root's dot (localhost., plc.local.).
    const std::string host = text.size() > 1 && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    if (strcasecmp(host.c_str(), "localhost") == 0)
        return true;
    // A last label of digits alone is an address with a mode letter
    // (u10.0.0.2), never a name: no top-level domain is numeric.
    const std::size_t dot = host.rfind('.');
    const std::string last = dot == std::string::npos ? "" : host.substr(dot + 1);
    return !host.empty() && std::isalpha(static_cast<unsigned char>(host[0])) != 0 && !last.empty() &&
           !std::all_of(last.begin(), last.end(), ::isdigit) && std::all_of(host.begin(), host.end(), IsHostChar);
}

bool ResolveIpv4(const std::string& host, std::string* address, std::string* error)
{
    // The root's dot names the same host; the hosts file does not know it.
    const std::string name = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = HasOtherAddress(name) ? "host '" + host + "' has no IPv4 address, only IPv6 ones, and the module's "
                                         "network devices speak IPv4"
                                       : "cannot resolve host '" + host + "' to an IPv4 address: " +
                                             (rc != 0 ? gai_strerror(rc) : "none");
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    *address = text;
    NamesByAddress()[text] = host;
    return true;
}

std::string HostShown(const std::string& address)
{
    const auto found = NamesByAddress().find(address);
    return found == NamesByAddress().end() ? address : found->second + " (" + address + ")";
}

#ifndef TQSER_TOOL_ENDPOINT_H
#define TQSER_TOOL_ENDPOINT_H

#include <string>
#include <sys/socket.h>
#include <vector>

// The TCP endpoints of the tool's own network side (--listen, --connect,
// the clients): IPv4 or IPv6. The module's network devices stay IPv4.
struct CEndpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// "[HOST]:PORT", "HOST:PORT" or, with `defaultHost`, "PORT" alone, for
// `option`: "" or what is wrong. An IPv6 address stands in brackets.
std::string SplitHostPort(const std::string& where, const std::string& option, const char* defaultHost,
                          std::string* host, long* port);

// The endpoints of `host` (an IPv4 or IPv6 address, or a name: each of its
// addresses, in the resolver's order) at `port`: EXIT_OK, or EXIT_USAGE
// and `*error` naming the host and `option`.
int LookUpEndpoints(const std::string& host, long port, const std::string& option, std::vector<CEndpoint>* out,
                    std::string* error);

// "10.0.0.2:51200", "[::1]:7000"; an IPv4 client of a dual-stack listener
// (::ffff:10.0.0.2) as plain IPv4.
std::string EndpointName(const sockaddr_storage& addr);

#endif

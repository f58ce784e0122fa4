#ifndef TQSER_TOOL_CIDR_H
#define TQSER_TOOL_CIDR_H

#include <string>
#include <sys/socket.h>
#include <vector>

// A network of --allow: A.B.C.D/BITS or an IPv6 prefix (fd00::/8); a bare
// address is the whole of its bits.
struct CCidr {
    int family = 0;           // AF_INET or AF_INET6
    unsigned char net[16]{};  // the address's bytes, network order
    int bits = 0;
};

// "10.0.0.0/8,192.168.1.7,::1/128" (empty: none): the error for --allow, or "".
std::string ParseAllowList(const std::string& text, std::vector<CCidr>* out);

// The client `addr` is in one of `allow` (an IPv4 client of a dual-stack
// listener, ::ffff:A.B.C.D, against the IPv4 networks); an empty list
// allows every address.
bool Allowed(const std::vector<CCidr>& allow, const sockaddr_storage& addr);

#endif

#ifndef TQSER_TOOL_CIDR_H
#define TQSER_TOOL_CIDR_H

#include <cstdint>
#include <string>
#include <vector>

// An IPv4 network, A.B.C.D/BITS (a bare address is /32), in host order.
struct CCidr {
    std::uint32_t net = 0;
    std::uint32_t mask = 0;
};

// "10.0.0.0/8,192.168.1.7" (empty: none): the error for --allow, or "".
std::string ParseAllowList(const std::string& text, std::vector<CCidr>* out);

// `addr` (network order, as sockaddr_in holds it) is in one of `allow`;
// an empty list allows every address.
bool Allowed(const std::vector<CCidr>& allow, std::uint32_t addr);

#endif

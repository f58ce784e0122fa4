#include "bridge/Cidr.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

// A prefix length: one or two digits, 0 to `max`.
bool ParseBits(const std::string& text, long max, long* bits)
{
    if (text.empty() || text.size() > 2)
        return false;
    long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > max)
        return false;
    *bits = value;
    return true;
}

bool ParseOne(const std::string& text, CCidr* out)
{
    const std::size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    long bits = 32;
    if (slash != std::string::npos && !ParseBits(text.substr(slash + 1), 32, &bits))
        return false;
    in_addr addr;
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
        return false;
    out->mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    out->net = ntohl(addr.s_addr) & out->mask;
    return true;
}

}  // namespace

std::string ParseAllowList(const std::string& text, std::vector<CCidr>* out)
{
    out->clear();
    if (text.empty())
        return "";
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        CCidr cidr;
        if (!ParseOne(item, &cidr))
            return "'" + item + "' for --allow is not an IPv4 network (A.B.C.D/BITS or A.B.C.D)";
        out->push_back(cidr);
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}

bool Allowed(const std::vector<CCidr>& allow, std::uint32_t addr)
{
    const std::uint32_t host = ntohl(addr);
    for (const CCidr& cidr : allow)
        if ((host & cidr.mask) == cidr.net)
            return true;
    return allow.empty();
}

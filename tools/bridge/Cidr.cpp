/*
 * Turns the --allow text into a list of networks and tests a client's address against it.
 * ParseAllowList splits the text at commas and has ParseOne fill each entry, whose bit count stays
 * between 0 and the family's width. Allowed relies on that range when it hands entries to
 * SamePrefix, which compares the leading bits alone, so host bits set in a network are ignored.
 */
#include "bridge/Cidr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>

namespace {

// A prefix length: up to three digits, 0 to `max`.
bool ParseBits(const std::string& text, int max, int* bits)
{
    // Three digits keep the value at 999 or less, so it cannot overflow; "0" passes, "08" and an
    // empty length do not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    int value = 0;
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
    out->family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const int all = out->family == AF_INET6 ? 128 : 32;
    out->bits = all;
    if (slash != std::string::npos && !ParseBits(text.substr(slash + 1), all, &out->bits))
        return false;
    return inet_pton(out->family, host.c_str(), out->net) == 1;
}

// The first `bits` bits of `a` and `b` are the same.
bool SamePrefix(const unsigned char* a, const unsigned char* b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    // A prefix of whole bytes ends here: with 128 bits, a[whole] would be a[16], past the address.
    if (rest == 0)
        return true;
    // For 12 bits, whole is 1 and rest 4: the mask is 0xF0, so 172.16 and 172.31 agree.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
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
        // An empty item, as after a trailing comma, fails here too; the networks before it stay in
        // `out`.
        if (!ParseOne(item, &cidr))
            return "'" + item + "' for --allow is not a network (A.B.C.D/BITS, A.B.C.D, an IPv6 prefix as fd00::/8)";
        out->push_back(cidr);
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}

bool Allowed(const std::vector<CCidr>& allow, const sockaddr_storage& addr)
{
    if (allow.empty())
        return true;
    int family = addr.ss_family;
    const unsigned char* bytes = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        bytes = v6.s6_addr;
        // A mapped client counts as IPv4 from here on: no IPv6 network matches it, not even ::/0.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            family = AF_INET;
            bytes = v6.s6_addr + 12;
        }
    } else {
        return false;
    }
    for (const CCidr& cidr : allow)
        if (cidr.family == family && SamePrefix(bytes, cidr.net, cidr.bits))
            return true;
    return false;
}
